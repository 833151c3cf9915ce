// Image loading and the developed-frame calibration: camera RAW development,
// picture decoding, the camera RAW masters and the synthetic flat.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/image/TIFFWriter.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/RGBCalibration.hpp"
#include "core/stacking/SyntheticFlat.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace velnor;

// Builds a grey test frame that darkens towards its corners. Each pixel centre's distance from the
// middle is divided by half the diagonal, so r is about 0 in the middle and nearly 1 at a corner,
// and all three channels get 0.3 * (1 - 0.2 r²): 0.3 in the middle, about 0.24 in the corners.
ImageBuffer vignetted(std::int64_t w, std::int64_t h) {
    ImageBuffer frame(w, h);
    // For 4000 × 3000 the diagonal is 5000, so half is 2500.
    const double half = std::hypot(static_cast<double>(w), static_cast<double>(h)) / 2.0;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // The 0.5 moves from the pixel's index to its centre, which keeps the falloff
            // symmetric about the middle of the frame.
            const double r = std::hypot(x + 0.5 - w / 2.0, y + 0.5 - h / 2.0) / half;
            for (int c = 0; c < 3; ++c) frame.pixels[frame.index(x, y) + c] = static_cast<float>(0.3 * (1 - 0.2 * r * r));
        }
    return frame;
}

// Whole load of a 12 MP DNG: file read, development (demosaic, colour), copy out.
void BM_LoadDng4000x3000(benchmark::State& state) {
    test::TempDir dir;
    test::DngSpec spec;
    spec.width = 4000;
    spec.height = 3000;
    // The sine and cosine product stays within -1 and 1, so the scene's values run from 0.1 to
    // 0.3. The third argument is ignored, so the pattern depends on position alone.
    spec.mosaic = test::neutralMosaic(spec, [](std::int64_t x, std::int64_t y, int) {
        return 0.2 + 0.1 * std::sin(x * 0.01) * std::cos(y * 0.013);
    });
    // Written once before the loop, so that only loading is timed.
    test::writeDng(dir / "frame.dng", spec);
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (auto _ : state) {
        ImageBuffer image = loader.load(dir / "frame.dng", CancellationToken::none);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    // Items are pixels, 12 million for each load.
    state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

// The system's own master read back (I/O bound).
void BM_LoadMasterTiff4000x3000(benchmark::State& state) {
    test::TempDir dir;
    // The frame is built and written before the loop; the timed part only reads it back.
    TIFFWriter().writeLinear32F(vignetted(4000, 3000), dir / "master.tif");
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (auto _ : state) {
        ImageBuffer image = loader.load(dir / "master.tif", CancellationToken::none);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    // Twelve bytes a pixel are three 32-bit floats, so each load counts as 144 MB of samples,
    // whatever the size of the file on disk.
    state.SetBytesProcessed(state.iterations() * 4000 * 3000 * 12);
}

// A 16-bit sRGB picture with its ICC profile, converted through Little CMS.
void BM_LoadSixteenBitTiff4000x3000(benchmark::State& state) {
    test::TempDir dir;
    TIFFWriter().writeStretched(vignetted(4000, 3000).pixels, 4000, 3000, dir / "picture.tif", PictureType::tiff);
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (auto _ : state) {
        ImageBuffer image = loader.load(dir / "picture.tif", CancellationToken::none);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

void BM_RGBCalibrationApply6000x4000(benchmark::State& state) {
    // The ull suffix makes the product unsigned 64-bit: 72 million samples, one for each channel
    // of each pixel. Both masters and the frame must have this length to match the 6000 × 4000
    // size set below.
    const std::size_t n = 6000ull * 4000 * 3;
    RGBCalibration masters;
    masters.width = 6000;
    masters.height = 4000;
    masters.subtrahend = Samples(n, 0.01f);
    masters.flat = Samples(n, 0.9f);
    // Allocated and filled outside the loop, so the timing covers apply alone.
    ImageBuffer frame(6000, 4000, Samples(n, 0.3f));
    for (auto _ : state) {
        masters.apply(frame);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}

void BM_SyntheticFlatMeasure6000x4000(benchmark::State& state) {
    const ImageBuffer frame = vignetted(6000, 4000);
    // The measured result is a temporary that lives until the end of the full expression, so the
    // pointer to its medians is still valid when DoNotOptimize takes it.
    for (auto _ : state) benchmark::DoNotOptimize(SyntheticFlat::measure(frame).medians.data());
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}

void BM_SyntheticFlatFitSixtyFrames(benchmark::State& state) {
    // One small frame is measured once and its grid copied sixty times. The loop therefore times
    // the fit over sixty equal grids, without the measuring.
    std::vector<SyntheticFlat::Grid> grids(60, SyntheticFlat::measure(vignetted(600, 400)));
    for (auto _ : state) benchmark::DoNotOptimize(SyntheticFlat::fit(grids));
}

void BM_SyntheticFlatPixels6000x4000(benchmark::State& state) {
    SyntheticFlat::Model model;
    model.width = 6000;
    model.height = 4000;
    // One set of three coefficients for each channel, all equal, with only the first of each set
    // non-zero.
    model.coefficients = {{-0.2, 0, 0}, {-0.2, 0, 0}, {-0.2, 0, 0}};
    for (auto _ : state) benchmark::DoNotOptimize(SyntheticFlat::flatPixels(model).data());
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}

}  // namespace

// These benchmarks take no arguments: the frame sizes are fixed in the functions and repeated in
// their names, so a changed size needs both edited.
BENCHMARK(BM_LoadDng4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMasterTiff4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSixteenBitTiff4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBCalibrationApply6000x4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntheticFlatMeasure6000x4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntheticFlatFitSixtyFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntheticFlatPixels6000x4000)->Unit(benchmark::kMillisecond);
