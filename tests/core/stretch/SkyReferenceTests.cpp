/*
 * Checks how a sky level per channel is measured from the darkest 32 × 32 pixel blocks of an
 * image, and when the caller's fallback levels are returned instead. The images are built so that
 * a chosen condition decides: the number of blocks, their spread over the quadrants, their colour
 * agreement or empty pixels at the edge. One helper supplies the same gains, weights and fallback
 * to nearly all cases, so results differ only through the image.
 */
#include "core/stretch/SkyReference.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velnor {
namespace {

const std::vector<double> unitGains{1, 1, 1};
// Three different levels that no grey image here can produce, so a match proves the fallback was
// returned.
const std::vector<double> fallback{0.1, 0.2, 0.3};

ImageBuffer grey(std::int64_t w, std::int64_t h, float v) {
    ImageBuffer image(w, h);
    std::fill(image.pixels.begin(), image.pixels.end(), v);
    return image;
}

SkyReference measure(const ImageBuffer& image) {
    return SkyReference::measure(image, unitGains, LuminanceWeights::rec709, fallback);
}

TEST(SkyReference, TooFewBlocksFallBack) {
    // No full 32-pixel block fits a width of 31. The second size gives 140 blocks, one short of
    // the minimum.
    for (auto [w, h] : {std::pair{31, 400}, std::pair{32 * 140, 32}}) {
        const auto result = measure(grey(w, h, 0.5f));
        EXPECT_EQ(result.source, SkyReference::Source::frameMedian);
        EXPECT_EQ(result.levels, fallback);
        EXPECT_EQ(result.blocksUsed, 0);
        EXPECT_EQ(result.blocksConsidered, 0);
        EXPECT_EQ(result.quadrantsCovered, 0);
        EXPECT_TRUE(std::isnan(result.colorSpread));
    }
}

TEST(SkyReference, UniformGreyIsAccepted) {
    // 12 × 12 blocks: D = 8, the first eight blocks of the top row (two quadrants).
    const auto result = measure(grey(32 * 12, 32 * 12, 0.25f));
    EXPECT_EQ(result.source, SkyReference::Source::darkRegions);
    // 0.25 is exact in both float and double, so the levels can be compared without a tolerance.
    EXPECT_EQ(result.levels, (std::vector<double>{0.25, 0.25, 0.25}));
    EXPECT_EQ(result.blocksConsidered, 8);
    EXPECT_EQ(result.blocksUsed, 8);
    EXPECT_EQ(result.colorSpread, 0.0);
    EXPECT_EQ(result.quadrantsCovered, 2);
    // With gains the levels follow.
    const auto gained = SkyReference::measure(grey(32 * 12, 32 * 12, 0.25f), {2, 1, 0.5}, LuminanceWeights::rec709, fallback);
    EXPECT_EQ(gained.levels, (std::vector<double>{0.5, 0.25, 0.125}));
}

// Five percent of 140 blocks is 7, while 141 blocks give 7.05, which rounds up to the 8 blocks
// expected here.
TEST(SkyReference, DarkRegionTestRunsFrom141Blocks) {
    EXPECT_EQ(measure(grey(32 * 140, 32, 0.25f)).blocksConsidered, 0);
    EXPECT_EQ(measure(grey(32 * 141, 32, 0.25f)).blocksConsidered, 8);
}

TEST(SkyReference, DarkBlocksInOneQuadrantFallBack) {
    ImageBuffer image = grey(32 * 12, 32 * 12, 0.5f);
    // The darkest 5 % (8 of 144 blocks) all in the top-left quadrant.
    for (std::int64_t y = 0; y < 64; ++y)
        for (std::int64_t x = 0; x < 128; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] = 0.1f;
    const auto result = measure(image);
    EXPECT_EQ(result.source, SkyReference::Source::frameMedian);
    EXPECT_EQ(result.levels, fallback);
    EXPECT_EQ(result.quadrantsCovered, 1);
    // The counts still describe the dark blocks even though their levels were rejected.
    EXPECT_EQ(result.blocksUsed, 8);
    EXPECT_EQ(result.blocksConsidered, 8);
}

TEST(SkyReference, ColourSpreadAboveFivePercentFallsBack) {
    ImageBuffer image = grey(32 * 12, 32 * 12, 0.5f);
    // Eight dark blocks over all quadrants whose red/green ratios run from 1 to 2.4.
    for (int k = 0; k < 8; ++k) {
        // Block columns 0, 3, 6, 9 and rows 0, 7 put two blocks in each quadrant, so coverage
        // cannot cause the fallback.
        const std::int64_t bx = (k % 4) * 3, by = (k / 4) * 7;
        for (std::int64_t y = by * 32; y < by * 32 + 32; ++y)
            for (std::int64_t x = bx * 32; x < bx * 32 + 32; ++x) {
                float* p = image.pixels.data() + image.index(x, y);
                // Even the reddest block, k = 7 with 0.24, 0.1, 0.1, has a luminance near 0.13 and
                // stays darker than the 0.5 background.
                p[0] = 0.1f * (1.0f + 0.2f * float(k));
                p[1] = p[2] = 0.1f;
            }
    }
    const auto result = measure(image);
    EXPECT_EQ(result.source, SkyReference::Source::frameMedian);
    EXPECT_EQ(result.levels, fallback);
    EXPECT_EQ(result.quadrantsCovered, 4);
    EXPECT_GT(result.colorSpread, 0.05);
}

TEST(SkyReference, BlocksTouchingAnEmptyBorderAreLeftOut) {
    // Without the outer ring 12 × 12 = 144 blocks remain, still enough for the minimum of 141.
    ImageBuffer image = grey(32 * 14, 32 * 14, 0.4f);
    // A zero border of 10 pixels: the outer ring of blocks is dropped even though
    // most of each holds data; a dark (0.05) value inside them would otherwise win.
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x) {
            const bool border = x < 10 || y < 10 || x >= image.width - 10 || y >= image.height - 10;
            const bool ring = x < 32 || y < 32 || x >= image.width - 32 || y >= image.height - 32;
            for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] = border ? 0.0f : ring ? 0.05f : 0.4f;
        }
    const auto result = measure(image);
    EXPECT_EQ(result.source, SkyReference::Source::darkRegions);
    EXPECT_NEAR(result.levels[1], 0.4, 1e-6);
}

TEST(SkyReference, RobustSigmaAndSourceText) {
    EXPECT_TRUE(std::isnan(SkyReference::robustSigma({}, 0)));
    // The deviations from the centre 2 are 1, 0 and 2; their median, 1, is scaled by 1.4826.
    EXPECT_DOUBLE_EQ(SkyReference::robustSigma({1, 2, 4}, 2), 1.4826 * 1);
    EXPECT_EQ(SkyReference::sourceFromString("frameMedian"), SkyReference::Source::frameMedian);
    EXPECT_EQ(SkyReference::sourceFromString("darkRegions"), SkyReference::Source::darkRegions);
    EXPECT_EQ(SkyReference::sourceFromString("median"), std::nullopt);
    EXPECT_EQ(SkyReference::toString(SkyReference::Source::darkRegions), "darkRegions");
}

}  // namespace
}  // namespace velnor
