/*
 * Times the preview of a single 24-megapixel frame, once from a FITS file and once from a camera
 * RAW. For each format one benchmark runs the loader's complete path, and two more time its parts:
 * reading the file into an image, and turning that image into a screen picture. The parts are put
 * together here from the same building blocks, so a change to the loader's own steps has to be
 * followed in these helpers. Both files are written on first use and shared by the benchmarks.
 */
#include <benchmark/benchmark.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/stacking/StackPreview.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/image/RawDecoder.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/util/RegularFile.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

constexpr std::int64_t frameWidth = 6000;
constexpr std::int64_t frameHeight = 4000;

/// One 24 MP FITS frame and one 24 MP camera RAW, written once.
struct Frames {
    // Must stay ahead of the two paths, as members are initialised in order of declaration and
    // both paths are built from it.
    test::TempDir dir{"velnor-preview-bench"};
    std::filesystem::path fits = dir / "frame.fits";
    std::filesystem::path raw = dir / "frame.dng";

    Frames() {
        std::vector<std::uint16_t> samples(static_cast<std::size_t>(frameWidth * frameHeight));
        // Values run from 900 to 1599; sample 1 gets 900 + 219 = 1119. Since 7919 and 700 share no
        // factor, each run of 700 samples holds every value once.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(900 + (i * 7919) % 700);
        test::FitsFileWriter::writeUInt16(fits, frameWidth, frameHeight, samples, {});
        test::DngSpec spec;
        spec.width = frameWidth;
        spec.height = frameHeight;
        // A diagonal ramp from 0.02 to 0.02499 that starts again every 500 steps of x + y.
        spec.mosaic = test::neutralMosaic(
            spec, [](std::int64_t x, std::int64_t y, int) { return 0.02 + 0.00001 * static_cast<double>((x + y) % 500); });
        test::writeDng(raw, spec);
    }
};

const Frames& frames() {
    static const Frames made;
    return made;
}

/// Reduction, stretch and screen conversion of a loaded frame.
void stretchToScreen(ImageBuffer image) {
    // The image comes by value because the stretch overwrites its pixels. When the caller keeps
    // its frame for the next pass, that copy is part of the measured time.
    const auto factor = StackPreviewLoader::reductionFactor(image.width, image.height);
    if (factor > 1) image = image.downsampled(factor);
    StackPreviewLoader::displayStretch(image.pixels);
    auto picture =
        DisplayImage::displayImage(image.pixels, image.width, image.height, DisplayColorSpace::sRGB, Parallelism::half);
    benchmark::DoNotOptimize(picture.bytes.data());
}

ImageBuffer readFITS() {
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return loader.load(frames().fits, CancellationToken::none);
}

ImageBuffer readRAW() {
    // The decoder gets only a view of these bytes, so the string has to live until development is
    // done.
    const std::string bytes = readWholeRegularFile(frames().raw, "frame");
    RawDecoder decoder;
    auto reduced = decoder.developReduced(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // An empty result stops the benchmark with an exception, as there is no image to take from it.
    if (!reduced) throw std::runtime_error("the RAW frame did not develop");
    return std::move(reduced->image);
}

void BM_FramePreviewFITS24MP(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(StackPreviewLoader::load(frames().fits, CancellationToken::none));
}
BENCHMARK(BM_FramePreviewFITS24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePreviewFITS24MPReading(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(readFITS());
}
BENCHMARK(BM_FramePreviewFITS24MPReading)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePreviewFITS24MPStretching(benchmark::State& state) {
    // Read once before the loop, so file access stays out of the stretching time.
    const ImageBuffer loaded = readFITS();
    for (auto _ : state) stretchToScreen(loaded);
}
BENCHMARK(BM_FramePreviewFITS24MPStretching)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePreviewRAW24MP(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(StackPreviewLoader::load(frames().raw, CancellationToken::none));
}
BENCHMARK(BM_FramePreviewRAW24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePreviewRAW24MPReading(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(readRAW());
}
BENCHMARK(BM_FramePreviewRAW24MPReading)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePreviewRAW24MPStretching(benchmark::State& state) {
    // Starts from the image at the size developReduced returns, so compare this time with the FITS
    // one only with both sizes in mind.
    const ImageBuffer developed = readRAW();
    for (auto _ : state) stretchToScreen(developed);
}
BENCHMARK(BM_FramePreviewRAW24MPStretching)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor::app
