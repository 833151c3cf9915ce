/*
 * Tests the contrast stretch from both ends. Hand-made statistics first pin down the curve: the
 * clamped sky target, the display level of the dark sky, and the rendering of single pixels whose
 * result can be worked out on paper. Synthetic star-free skies then go through
 * collectContrastStats, whose black points, noise and normalised levels must fit together so that
 * the same curve takes the measured median onto the target. autoStretch is held to the same result
 * as collecting and applying in two steps.
 */
#include "core/stretch/ContrastStretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velnor {
namespace {

// xMed and xDark are luminances above black divided by the span, so they lie on the 0 to 1 input
// axis of the curve. The remaining values are fixed, which lets the pixel tests below invert them
// by hand.
Stretch::ContrastStats handStats(double xMed, double xDark) {
    Stretch::ContrastStats stats;
    stats.black = {0.01, 0.012, 0.008};
    stats.gain = {1.2, 1.0, 0.9};
    stats.span = 0.5;
    stats.xMed = xMed;
    stats.xDark = xDark;
    stats.median = {0.02, 0.022, 0.018};
    stats.sigma = {0.001, 0.001, 0.001};
    stats.shadowSigma = 2.8;
    stats.balanceTrim = {1, 1, 1};
    return stats;
}

TEST(ContrastStretch, MidtoneSkyLevelClamps) {
    // The target is held between 0.02 and 0.45. NaN must come out as the lower limit, although
    // comparisons with NaN are false and a plain clamp could let it through.
    EXPECT_EQ(Stretch::midtoneSkyLevel(0.01), 0.02);
    EXPECT_EQ(Stretch::midtoneSkyLevel(0.6), 0.45);
    EXPECT_EQ(Stretch::midtoneSkyLevel(0.2), 0.2);
    EXPECT_EQ(Stretch::midtoneSkyLevel(std::numeric_limits<double>::quiet_NaN()), 0.02);
}

TEST(ContrastStretch, WorkedMidtonesExample) {
    // xMed 0.1 and sky target 0.25: balance 0.25 and MTF(0.1) = 0.25.
    EXPECT_NEAR(Stretch::darkSkyDisplayLevel(handStats(0.1, 0.1), 0.25), 0.25, 1e-15);
}

TEST(ContrastStretch, DarkSkyAtTheMedianReachesTheClampedTarget) {
    // The outer targets 0.01 and 0.7 lie beyond the clamp, so they must land on 0.02 and 0.45.
    for (double target : {0.01, 0.1, 0.3, 0.7}) {
        for (double x : {0.02, 0.2, 0.5}) {
            EXPECT_NEAR(Stretch::darkSkyDisplayLevel(handStats(x, x), target), Stretch::midtoneSkyLevel(target), 1e-12)
                << target << " " << x;
        }
    }
    // An input of 1 is a fixed point of the curve whatever the balance.
    EXPECT_EQ(Stretch::darkSkyDisplayLevel(handStats(0.1, 1.0), 0.25), 1.0);
    EXPECT_LT(Stretch::darkSkyDisplayLevel(handStats(0.1, 0.05), 0.25), 0.25);
}

// Builds an image one pixel high, with pixel i at floats 3i to 3i + 2 in the output as well.
ImageBuffer onePixelRow(const std::vector<std::array<float, 3>>& pixels) {
    ImageBuffer image(static_cast<std::int64_t>(pixels.size()), 1);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        for (int c = 0; c < 3; ++c) image.pixels[i * 3 + c] = pixels[i][c];
    return image;
}

TEST(ContrastStretch, RenderMapsTheMedianOntoTheTarget) {
    const auto stats = handStats(0.04, 0.03);
    // A grey pixel (after gains) whose luminance above black is xMed * span.
    const double v = 0.04 * 0.5;
    // Runs the stretch backwards: black + v / gain in each channel becomes v = 0.02 once black is
    // subtracted and the gain applied. Divided by the span of 0.5 that is 0.04, exactly xMed, so
    // the luminance has to reach the target of 0.2.
    const ImageBuffer image = onePixelRow({{static_cast<float>(0.01 + v / 1.2), static_cast<float>(0.012 + v),
                                            static_cast<float>(0.008 + v / 0.9)}});
    const auto out = Stretch::applyContrast(image, stats, 0.2, 1.0, StretchEvaluation::export_, false);
    const double lum = 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2];
    EXPECT_NEAR(lum, 0.2, 1e-6);
    EXPECT_NEAR(out[0], out[1], 1e-6);
    EXPECT_NEAR(out[2], out[1], 1e-6);
}

TEST(ContrastStretch, SpanAndBlackEdges) {
    const auto stats = handStats(0.04, 0.03);
    const ImageBuffer image = onePixelRow({
        {0.01f + 0.9f, 0.012f + 0.5f, 0.008f + 0.1f},  // luminance above black beyond the span
        {0.005f, 0.011f, 0.0f},                          // below black everywhere
    });
    const auto out = Stretch::applyContrast(image, stats, 0.2, 1.0, StretchEvaluation::export_, false);
    // The normalised pixel is (2.16, 1.0, 0.18) with luminance of about 1.187. Dividing by that
    // luminance keeps the hue but leaves red near 1.82, which is why the unbounded call may exceed
    // 1 and only the bounded one below is limited.
    const double r = 1.2 * 0.9f / 0.5, g = 0.5f / 0.5, b = 0.9 * 0.1f / 0.5;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // Guards the premise: at or below 1 the pixel would not exercise the limit at all.
    ASSERT_GT(y, 1);
    EXPECT_NEAR(out[0], r / y, 1e-6);  // hue kept, luminance exactly 1
    EXPECT_NEAR(out[1], g / y, 1e-6);
    EXPECT_NEAR(out[2], b / y, 1e-6);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], 0.0f);
    const auto bound = Stretch::applyContrast(image, stats, 0.2, 1.0, StretchEvaluation::export_, true);
    for (float v : bound) EXPECT_LE(v, 1.0f);
}

TEST(ContrastStretch, OutputContrastPivotsOnTheDarkSky) {
    const auto stats = handStats(0.04, 0.03);
    // With xMed 0.04 and target 0.2 the balance is 1/7, and the dark sky at 0.03 shows at about
    // 0.157. Contrast turns around this level, so it must not move when the contrast changes.
    const double pivot = Stretch::darkSkyDisplayLevel(stats, 0.2);
    const double v = 0.03 * 0.5;  // a grey pixel at the dark sky keeps its level under any contrast
    const ImageBuffer image = onePixelRow({{static_cast<float>(0.01 + v / 1.2), static_cast<float>(0.012 + v),
                                            static_cast<float>(0.008 + v / 0.9)},
                                           {0.3f, 0.3f, 0.3f}});
    const auto flat = Stretch::applyContrast(image, stats, 0.2, 1.0, StretchEvaluation::export_, false);
    const auto steep = Stretch::applyContrast(image, stats, 0.2, 1.6, StretchEvaluation::export_, false);
    EXPECT_NEAR(0.2126 * steep[0] + 0.7152 * steep[1] + 0.0722 * steep[2], pivot, 1e-5);
    EXPECT_GT(steep[4], flat[4]);  // brighter than the pivot: brightened
}

}  // namespace
}  // namespace velnor

#include "tests/core/stretch/StretchTestImages.hpp"

namespace velnor {
namespace {

TEST(ContrastCollect, StarFreeSkyStatistics) {
    const ImageBuffer image = test::starFreeSky();
    const auto stats = Stretch::collectContrastStats(image, 2.8, 99.95, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    // With a neutral trim the gains stay at 1, so the sky colour is evened out by the black points
    // alone.
    EXPECT_EQ(stats->gain, (std::vector<double>{1, 1, 1}));
    EXPECT_NEAR(stats->median[1], 0.025, 0.001);
    EXPECT_NEAR(stats->sigma[1], 0.001, 0.0002);  // the noise of the frame
    // The black level is neutral: every channel's median lies the same distance above it.
    const double above = stats->gain[0] * (stats->median[0] - stats->black[0]);
    EXPECT_NEAR(stats->gain[1] * (stats->median[1] - stats->black[1]), above, 1e-12);
    EXPECT_NEAR(stats->gain[2] * (stats->median[2] - stats->black[2]), above, 1e-12);
    // The shared distance is the luminance-weighted noise times the shadow factor; if each sigma
    // were 0.001 it would be 0.0028.
    EXPECT_NEAR(above, 2.8 * (0.2126 * stats->sigma[0] + 0.7152 * stats->sigma[1] + 0.0722 * stats->sigma[2]), 1e-12);
    EXPECT_GT(stats->xDark, 1e-6);
    EXPECT_LT(stats->xDark, stats->xMed);
    EXPECT_LT(stats->xMed, 0.99);
    // The contrast curve takes the median onto the target: the dark-sky level at xMed is the target.
    auto atMedian = *stats;
    // Moving xDark onto xMed makes darkSkyDisplayLevel evaluate the curve at the median. The
    // original is kept in stats for the comparison below.
    atMedian.xDark = atMedian.xMed;
    EXPECT_NEAR(Stretch::darkSkyDisplayLevel(atMedian, 0.25), 0.25, 1e-12);
    EXPECT_LT(Stretch::darkSkyDisplayLevel(*stats, 0.25), 0.25);
}

TEST(ContrastCollect, BlackNeverBelowZero) {
    ImageBuffer image = test::starFreeSky(100, 80, 0.02, 0.025, 0.0, 0.004);
    // Clears blue, so its median is 0 while the noise of red and green still gives a positive
    // shared distance. Blue's black point would then fall below zero without the floor.
    for (std::size_t i = 2; i < image.pixels.size(); i += 3) image.pixels[i] = 0.0f;
    const auto stats = Stretch::collectContrastStats(image, 2.8, 99.95, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->black[2], 0.0);
    EXPECT_GT(stats->black[1], 0.0);
}

TEST(ContrastCollect, NoLightNoStatistics) {
    const ImageBuffer zeros(30, 20);
    // A frame without light gives an empty result instead of a zero span to divide by, and
    // autoStretch then hands back the input pixels.
    EXPECT_FALSE(Stretch::collectContrastStats(zeros, 2.8, 99.95, {1, 1, 1}).has_value());
    EXPECT_EQ(Stretch::autoStretch(zeros, 2.8, 99.95, 0.2, 1.2, nullptr, {1, 1, 1}, true), zeros.pixels);
}

TEST(ContrastCollect, AutoStretchUsesTheStatisticsImage) {
    const ImageBuffer image = test::starFreeSky(120, 90);
    // Its sky levels differ from those of the rendered image, so statistics taken from the wrong
    // image would show up in the comparison.
    const ImageBuffer other = test::starFreeSky(120, 90, 0.04, 0.05, 0.03);
    const auto stats = Stretch::collectContrastStats(other, 2.8, 99.95, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(Stretch::autoStretch(image, 2.8, 99.95, 0.2, 1.2, &other, {1, 1, 1}, true),
              Stretch::applyContrast(image, *stats, 0.2, 1.2, StretchEvaluation::export_, true));
}

TEST(ContrastCollect, HonoursCancellation) {
    const ImageBuffer image = test::starFreeSky(64, 48);
    // Cancelled before the call starts; collection must throw, not return the empty result that
    // stands for a frame without light.
    CancellationSource source;
    source.cancel();
    EXPECT_THROW(Stretch::collectContrastStats(image, 2.8, 99.95, {1, 1, 1}, source.token()), CancellationError);
}

}  // namespace
}  // namespace velnor
