// What a lane of the second pass really holds for a mono frame, against the
// bytes a pixel the run reckons it at when it sizes its lanes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/StackingPipelineRun.hpp"
#include "core/stars/Aligner.hpp"
#include "core/stars/PackedFrame.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// A "Vm…:" figure of /proc/self/status in bytes; nothing when unreadable.
std::optional<std::int64_t> statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
    return std::nullopt;
}

// Sets the peak of the resident set back to what is resident now.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// A mono 16-bit FITS light of `width` × `height` pixels with a gentle ramp.
fs::path monoLight(const fs::path& folder, const std::string& name, std::int64_t width, std::int64_t height) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(1000 + i % 4096);
    const fs::path path = folder / name;
    test::FitsFileWriter::writeUInt16(path, width, height, samples, {});
    return path;
}

// A lane's work on a mono frame in the second pass: loaded as its plane,
// warped onto the canvas, packed for the store.
void prepareMonoFrame(const ImageLoader& loader, const Aligner& aligner, const fs::path& url) {
    ImageLoader::Frame loaded = loader.loadFrame(url, CancellationToken::none);
    ASSERT_TRUE(loaded.grey());
    const std::int64_t width = loaded.width, height = loaded.height;
    const SimilarityTransform shifted{0.99985, 0.0175, 3.5, -2.25};
    Samples plane = aligner.warpPlane(loaded.plane, width, height, shifted, PixelSize{width, height},
                                      CancellationToken::none);
    loaded = ImageLoader::Frame();
    const PackedFrame packed = PackedFrame::pack(plane, width, height, 1);
    plane = Samples();
    EXPECT_GT(packed.bytes(), 0);
}

// The lane's peak over what was resident before stays within
// `greyLaneBytesPerPixel` a pixel (and a little for the threads' own memory,
// under a byte a pixel of a frame this large), and is not far below it: the
// reckoning is neither short, which would let the lanes pass their budget,
// nor loose.
TEST(StackingPipelineLaneMemory, AMonoLaneHoldsWhatItIsReckonedAt) {
    if (test::addressSanitizer) GTEST_SKIP() << "the address sanitizer holds freed memory";
    test::TempDir folder("velnor-lane-memory");
    constexpr std::int64_t width = 4000, height = 3000, pixels = width * height;
    const fs::path small = monoLight(folder.path(), "small.fits", 64, 48);
    const fs::path large = monoLight(folder.path(), "large.fits", width, height);
    const ImageLoader loader = ImageLoader::borrowingMasters(nullptr, nullptr, std::nullopt);
    const Aligner aligner(2.0, 40, {0.9, 1.1}, 100.0);
    // The threads, tables and heaps a first frame sets up are not the lane's.
    prepareMonoFrame(loader, aligner, small);
    giveBackFreedHeap();

    if (!resetPeak() || !statusBytes("VmHWM")) GTEST_SKIP() << "the peak resident set cannot be read or reset here";
    const std::int64_t before = *statusBytes("VmRSS");
    prepareMonoFrame(loader, aligner, large);
    const std::int64_t held = *statusBytes("VmHWM") - before;

    // Each worker thread's stack, heap and slice of file samples: a few megabytes however large the frame.
    constexpr std::int64_t threadsOwn = std::int64_t{8} << 20;
    EXPECT_LE(held, pixels * greyLaneBytesPerPixel + threadsOwn) << held / pixels << " bytes a pixel";
    EXPECT_GT(held, pixels * (greyLaneBytesPerPixel - 2)) << held / pixels << " bytes a pixel";
}

}  // namespace
}  // namespace velnor
