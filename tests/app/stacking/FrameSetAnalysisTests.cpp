/*
 * Pins down the helpers that turn a folder of frames into a proposed stack: listing files, naming
 * the package, guessing the kind of frame, summarising values, warning about odd frames, and
 * choosing the camera and the reference light. Most cases are plain values passed straight to a
 * function. Only the listing and the reference light touch the disk, and they do so in a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/stacking/FrameSetAnalysis.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using namespace FrameSetAnalysis;

// Byte order compares character by character, so IMG_10 comes before IMG_9 because '1' is less
// than '9'. Files in a subfolder or behind a linked folder are not picked up.
TEST(FrameSetAnalysisTest, FrameFilesListsOneFolderInByteOrder) {
    test::TempDir dir;
    const fs::path lights = dir / "M31" / "lights";
    fs::create_directories(lights / "sub");
    fs::create_directories(dir / "elsewhere");
    for (const char* name : {"IMG_9.fits", "IMG_10.fits", ".DS_Store"}) test::writeFile(lights / name, "x");
    test::writeFile(dir / "elsewhere" / "IMG_0.fits", "x");
    fs::create_directory_symlink(dir / "elsewhere", lights / "linked");
    test::writeFile(lights / "sub" / "IMG_1.fits", "x");

    EXPECT_EQ(frameFiles(lights), (std::vector<fs::path>{lights / "IMG_10.fits", lights / "IMG_9.fits"}));
    // A missing folder and a path that is a file both give an empty list rather than an error.
    EXPECT_TRUE(frameFiles(dir / "absent").empty());
    EXPECT_TRUE(frameFiles(lights / "IMG_9.fits").empty());
}

// A last folder named after a frame kind is dropped first, whatever its case, and the extension
// then goes on the folder above: /data/M31/lights becomes /data/M31, then /data/M31.velnor. For
// /lights only the root is left, which has no name to use, so "project" stands in.
TEST(FrameSetAnalysisTest, ProposedPackageSitsBesideTheObjectFolder) {
    const fs::path expected = "/data/M31.velnor";
    EXPECT_EQ(proposedPackageURL("/data/M31/lights"), expected);
    EXPECT_EQ(proposedPackageURL("/data/M31/Darks"), expected);
    EXPECT_EQ(proposedPackageURL("/data/M31"), expected);
    EXPECT_EQ(proposedPackageURL("/data/M31/"), expected);
    EXPECT_EQ(proposedPackageURL("/lights"), fs::path("/project.velnor"));
}

// The whole name has to match, ignoring case. "Light Frames" and "light_1" merely begin with a
// kind and give nothing.
TEST(FrameSetAnalysisTest, KindFromFolderName) {
    const std::vector<std::pair<std::string, std::optional<FrameKind>>> cases = {
        {"Lights", FrameKind::light}, {"LIGHTS", FrameKind::light}, {"light", FrameKind::light},
        {"Light Frames", std::nullopt}, {"light_1", std::nullopt},  {"Offsets", FrameKind::bias},
        {"biases", FrameKind::bias},   {"DARK", FrameKind::dark},    {"flats", FrameKind::flat},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(FrameKinds::inferred(name), kind) << name;
}

TEST(FrameSetAnalysisTest, DominantMedianMostCommon) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values are rounded to two decimals before counting, so 1.004 and 1.0 make two votes for 1.0
    // against one for 2.0.
    EXPECT_EQ(dominant(std::vector<double>{1.004, 1.0, 2.0}), 1.0);
    // On a tie the smaller value wins, whatever the input order.
    EXPECT_EQ(dominant(std::vector<double>{2.0, 1.0}), 1.0);
    // 0.125 is exact in binary, so this settles that a half rounds up here and not to the even
    // digit.
    EXPECT_EQ(dominant(std::vector<double>{0.125}), 0.13);
    EXPECT_EQ(dominant(std::vector<double>{}), std::nullopt);
    // NaN entries are left out before counting; otherwise two of them would outvote the single
    // 5.0.
    EXPECT_EQ(dominant(std::vector<double>{nan, 5.0, nan}), 5.0);
    // With an even count the middle two are averaged: 1, 2, 3, 10 gives (2 + 3) / 2.
    EXPECT_EQ(median(std::vector<double>{3, 1, 2, 10}), 2.5);
    EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2.0);
    EXPECT_EQ(median(std::vector<double>{}), std::nullopt);
    EXPECT_EQ(median(std::vector<double>{nan, 4, 2}), 3.0);
    EXPECT_EQ(mostCommon(std::vector<std::string>{"B", "A"}), "A");
    EXPECT_EQ(mostCommon(std::vector<std::string>{"B", "A", "B"}), "B");
    EXPECT_EQ(mostCommon(std::vector<std::string>{}), std::nullopt);
}

// The file need not exist, since warning() and camera() are tested on the row's fields alone.
// Passing no metadata stands for a frame whose header gave nothing.
StackFrame frame(const std::string& name, FrameKind kind, std::optional<FrameMetadata> metadata) {
    StackFrame row;
    row.url = fs::path("/night") / name;
    row.kind = kind;
    row.metadata = std::move(metadata);
    return row;
}

FrameMetadata meta(std::optional<double> exposure, std::optional<double> gain, std::optional<double> temperature,
                   bool iso = false) {
    FrameMetadata m;
    m.exposureSeconds = exposure;
    m.gain = gain;
    m.temperatureC = temperature;
    m.gainIsISO = iso;
    return m;
}

TEST(FrameSetAnalysisTest, MismatchWarnings) {
    FrameMetadata stack = meta(60, 100, -10);
    // Exposure, gain and temperature all agree with the set, so only the axes can cause the
    // warning.
    stack.axes = 3;
    struct Case {
        StackFrame row;
        std::optional<std::string> expected;
    };
    // Judged against 60 s, gain 100 and -10 °C. A dark at -6.9 is 3.1 degrees off and warns, while
    // -7.0 is exactly 3 off and passes. The light at 20 °C and the flat of 1 s pass because those
    // values are not compared for their kinds. A frame without metadata can still warn through its
    // file name.
    const std::vector<Case> cases = {
        {frame("a.fits", FrameKind::light, meta(60, std::nullopt, std::nullopt)), std::nullopt},
        {frame("b.fits", FrameKind::light, meta(64, std::nullopt, std::nullopt)),
         "Exposure 64 s, most lights are 60 s"},
        {frame("c.fits", FrameKind::dark, meta(60, 100, -6.9)), "Sensor -7 \u00B0C, most lights are -10 \u00B0C"},
        {frame("d.fits", FrameKind::dark, meta(60, 100, -7.0)), std::nullopt},
        {frame("e.fits", FrameKind::light, meta(60, 100, 20)), std::nullopt},
        {frame("f.fits", FrameKind::flat, meta(1, 100, std::nullopt)), std::nullopt},
        {frame("g.fits", FrameKind::flat, meta(1, 800, std::nullopt, true)), "ISO 800, most lights are ISO 100"},
        {frame("failed_0001.fits", FrameKind::light, std::nullopt), "The camera marked this frame as failed"},
        {frame("h.fits", FrameKind::light, std::nullopt), std::nullopt},
        {frame("i.fits", FrameKind::light, stack), "Not a single image (3 axes), likely another tool's stack"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(warning(c.row, 60.0, 100.0, -10.0), c.expected) << c.row.url;
    // 60 s against 63 s is within tolerance, while 60 s against 64 s below is not.
    EXPECT_EQ(warning(frame("k.fits", FrameKind::light, meta(60, std::nullopt, std::nullopt)), 63.0, std::nullopt,
                      std::nullopt),
              std::nullopt);
    EXPECT_EQ(warning(frame("k.fits", FrameKind::light, meta(60, std::nullopt, std::nullopt)), 64.0, std::nullopt,
                      std::nullopt),
              "Exposure 60 s, most lights are 64 s");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An exposure that is not a number must warn, not slip through a comparison that is false for
    // NaN.
    EXPECT_TRUE(warning(frame("j.fits", FrameKind::light, meta(nan, 100, std::nullopt)), 60.0, 100.0, -10.0));
    // Both gains are 0, where a ratio would be 0/0; equal zeros have to count as a match.
    EXPECT_EQ(warning(frame("z.fits", FrameKind::dark, meta(60, 0, std::nullopt)), std::nullopt, 0.0, std::nullopt),
              std::nullopt);
}

TEST(FrameSetAnalysisTest, CameraTakesKnownModelsOnly) {
    auto withModel = [](const char* model) {
        FrameMetadata m;
        m.cameraModel = model;
        return frame("x.fits", FrameKind::light, m);
    };
    // The unknown model leads by three to two, yet only known models are counted. The first two
    // agree once spaces and case are ignored.
    const std::vector<StackFrame> frames = {withModel(" ilce-7m3\t"), withModel("ILCE-7M3"), withModel("Mystery Cam"),
                                            withModel("Mystery Cam"), withModel("Mystery Cam")};
    EXPECT_EQ(camera(frames), "ILCE-7M3");
    EXPECT_EQ(cameraSensor(frames), "a7iii");
    const std::vector<StackFrame> unknown = {withModel("Mystery Cam")};
    EXPECT_EQ(camera(unknown), std::nullopt);
    EXPECT_EQ(cameraSensor(unknown), std::nullopt);
}

TEST(FrameSetAnalysisTest, ReferenceLightIsTheFirstIncludedLightPresentOnDisk) {
    test::TempDir dir;
    std::vector<StackFrame> frames;
    for (int i = 0; i < 4; ++i) {
        StackFrame row;
        row.url = dir / ("L" + std::to_string(i) + ".fits");
        test::writeFile(row.url, "x");
        row.quality = FrameQuality{};
        // The counts rise along the list, so choosing by stars would pick a later row than the one
        // expected.
        row.quality->starCount = std::vector<std::int64_t>{10, 30, 50, 50}[static_cast<std::size_t>(i)];
        frames.push_back(row);
    }
    // Row 0 is no longer a light and must be passed over. The others keep the default kind, which
    // counts as a light.
    frames[0].kind = FrameKind::dark;
    // The star counts play no part: the first light in list order is the reference.
    EXPECT_EQ(referenceLight(frames)->url, frames[1].url);
    frames[1].included = false;
    EXPECT_EQ(referenceLight(frames)->url, frames[2].url);
    fs::remove(frames[2].url);
    EXPECT_EQ(referenceLight(frames)->url, frames[3].url);
    // L3 is still on disk, so the flag alone rules it out, and no candidate is left.
    frames[3].missing = true;
    EXPECT_EQ(referenceLight(frames), std::nullopt);
}

}  // namespace
}  // namespace velnor::app
