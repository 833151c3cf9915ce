/*
 * Writes stretched previews to a temporary folder and checks them by reading the TIFF back or
 * comparing file bytes. Most cases start from one synthetic star field and one helper with fixed
 * settings, so only the mode, black point and cosmetics vary. One case rebuilds the writer's whole
 * chain by hand, which ties its constants and step order to this code. Frames without usable
 * statistics and an unwritable destination are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/image/ColorProfiles.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/stars/StarDetector.hpp"
#include "core/stretch/Cosmetics.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/StretchedPreviewWriter.hpp"
#include "tests/core/stretch/StretchTestImages.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;

namespace {

// A sky with a few bright, slightly blue stars.
ImageBuffer starField() {
    ImageBuffer image = test::starFreeSky(200, 150);
    // Each row holds x, y and the green peak. Red gets 0.8 and blue 1.3 times that peak.
    const double stars[][3] = {{40, 30, 0.8}, {120, 70, 0.5}, {160, 120, 0.3}, {70, 110, 0.6}};
    for (const auto& s : stars) {
        for (std::int64_t y = 0; y < image.height; ++y)
            for (std::int64_t x = 0; x < image.width; ++x) {
                const double g = s[2] * std::exp(-((x - s[0]) * (x - s[0]) + (y - s[1]) * (y - s[1])) / (2 * 1.8 * 1.8));
                image.pixels[image.index(x, y)] += static_cast<float>(0.8 * g);
                image.pixels[image.index(x, y) + 1] += static_cast<float>(g);
                image.pixels[image.index(x, y) + 2] += static_cast<float>(1.3 * g);
            }
    }
    return image;
}

// The cosmetics flag switches two writer options together, and smooth is the strength of the
// chroma smoothing, where 0 is the default.
void writePreview(const ImageBuffer& image, const std::filesystem::path& url, StretchMode mode, double blackPoint,
                  bool cosmetics = false, std::int64_t smooth = 0) {
    StretchedPreviewWriter().writeStretchedPreview(image, url, 2.8, 99.95, 0.15, mode, 0.3, blackPoint,
                                                   LuminanceWeights::rec709, cosmetics, cosmetics, smooth);
}

class StretchedPreview : public ::testing::TestWithParam<StretchMode> {};

}  // namespace

// The file name does not choose the format: the TIFF goes to exactly the given path, with no
// second file under a corrected extension.
TEST_P(StretchedPreview, JpegNameStillGetsASixteenBitTIFF) {
    test::TempDir dir;
    const auto url = dir / "x.jpg";
    writePreview(starField(), url, GetParam(), 0);
    ASSERT_TRUE(TIFFReader::isTIFF(url));
    const auto back = TIFFReader::read(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bitsPerSample, 16);
    EXPECT_FALSE(back->isFloat);
    EXPECT_EQ(back->image.width, 200);
    EXPECT_EQ(back->image.height, 150);
    EXPECT_EQ(back->iccProfile, ColorProfiles::sRGB());
    // A stretched picture: the sky is lifted well above its linear level.
    double sky = 0;
    // Row 140 at the left edge is far from the four stars, so the average holds sky only. Its
    // linear green level is about 0.025.
    for (std::int64_t x = 0; x < 20; ++x) sky += back->image.pixels[back->image.index(x, 140) + 1];
    EXPECT_GT(sky / 20, 0.06);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tiff"));
}

INSTANTIATE_TEST_SUITE_P(Modes, StretchedPreview,
                         ::testing::Values(StretchMode::contrast, StretchMode::flat, StretchMode::ghs));

TEST(StretchedPreviewBlackPoint, UsedByFlatIgnoredByGHS) {
    test::TempDir dir;
    const ImageBuffer image = starField();
    writePreview(image, dir / "g1.tiff", StretchMode::ghs, 0);
    writePreview(image, dir / "g2.tiff", StretchMode::ghs, 0.5);
    // Identical bytes show that the black point has no influence on this writer's ghs path, even
    // though honorsBlackPoint is true for that mode.
    EXPECT_EQ(test::readFile(dir / "g1.tiff"), test::readFile(dir / "g2.tiff"));
    writePreview(image, dir / "f1.tiff", StretchMode::flat, 0);
    writePreview(image, dir / "f2.tiff", StretchMode::flat, 0.5);
    EXPECT_NE(test::readFile(dir / "f1.tiff"), test::readFile(dir / "f2.tiff"));
}

TEST(StretchedPreviewCosmetics, FollowTheStretchInOrder) {
    test::TempDir dir;
    const ImageBuffer image = starField();
    writePreview(image, dir / "full.tiff", StretchMode::flat, 0.1, true, 3);

    const auto stats = Stretch::collectFlatStats(image, nullptr, {1, 1, 1});
    ASSERT_TRUE(stats);
    // The target 0.15 and the 0.3 must match the values in writePreview, and 0.1 the black point
    // passed above, or the files differ.
    const auto solution = Stretch::solveFlat(*stats, 0.15, 0.3, 0.1, LuminanceWeights::rec709);
    std::vector<float> expected = Stretch::applyFlat(image, solution, StretchEvaluation::export_, true);
    // Stars are detected on the linear image, not on the stretched samples that the cosmetics
    // change.
    const auto stars = StarDetector(4.0, 1500, 2, 1'000'000, false).detect(image);
    ASSERT_FALSE(stars.empty());
    // The order matters, as each step works on the samples the previous one left behind: defringe,
    // dehalo, then chroma smoothing.
    Cosmetics::defringe(expected, 200, 150, stars, 24, 1.5f);
    Cosmetics::dehalo(expected, 200, 150, stars, 32, 0.7f);
    Cosmetics::smoothChroma(expected, 200, 150, 3);
    TIFFWriter().writeStretched(expected, 200, 150, dir / "expected.tiff", PictureType::tiff);
    EXPECT_EQ(test::readFile(dir / "full.tiff"), test::readFile(dir / "expected.tiff"));

    writePreview(image, dir / "pure.tiff", StretchMode::flat, 0.1);
    EXPECT_NE(test::readFile(dir / "full.tiff"), test::readFile(dir / "pure.tiff"));
}

TEST(StretchedPreviewNoStatistics, WritesTheLinearSamples) {
    test::TempDir dir;
    // Every pixel has a luminance at or below 0, so no family can measure it.
    ImageBuffer image(20, 10);
    // Blue stays 0, so the luminance is 0.2126 · 0.3 - 0.7152 · 0.1, about -0.008.
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = 0.3f;
        image.pixels[i + 1] = -0.1f;
    }
    for (const StretchMode mode : allStretchModes) {
        writePreview(image, dir / "dark.tiff", mode, 0);
        const auto back = TIFFReader::read(dir / "dark.tiff");
        ASSERT_TRUE(back);
        // The sample comes back as its 16-bit rounding, with no stretch applied.
        EXPECT_FLOAT_EQ(back->image.pixels[0], quantize16(0.3f) / 65535.0f) << toString(mode);
        // A negative sample cannot be stored in 16 unsigned bits and is written as 0.
        EXPECT_EQ(back->image.pixels[1], 0.0f);
    }
}

TEST(StretchedPreviewFailure, MissingFolderFails) {
    test::TempDir dir;
    try {
        // The writer does not create the missing parent folder; it reports the failure by
        // throwing.
        writePreview(starField(), dir / "missing" / "x.tiff", StretchMode::contrast, 0);
        // Reached only if no exception was thrown, which would mean the failure went unreported.
        FAIL();
    } catch (const TIFFWriteError& error) {
        EXPECT_STREQ(error.what(), "Failed to create TIFF destination");
    }
}
