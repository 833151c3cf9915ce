/*
 * Checks the flat stretch from pixel statistics to rendered output. Collection yields sorted,
 * gained channel samples and a sky reference; the solver turns these into offsets, a black point
 * and a curve factor, and the resulting solution supplies the curve that rendering applies.
 * Several solver tests bypass collection with hand-built statistics, so their medians and
 * percentiles can be worked out by hand. The remaining tests cover collection, cancellation and
 * the sampling and percentile helpers.
 */
#include "core/stretch/FlatStretch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/core/stretch/StretchTestImages.hpp"

namespace velnor {
namespace {

/// Statistics whose three channels carry the same ascending samples and whose sky
/// reference is grey at `sky`.
Stretch::FlatStats greyStats(const std::vector<double>& samples, double sky) {
    // With three equal sky levels the neutral offsets vanish, because the weights sum to 1. The
    // luminance samples then equal the given samples, which lets tests state medians directly.
    Stretch::FlatStats stats;
    stats.gains = {1, 1, 1};
    stats.measuredGains = {1, 1, 1};
    stats.sortedChannels = {samples, samples, samples};
    stats.skyReference.levels = {sky, sky, sky};
    stats.balanceTrim = {1, 1, 1};
    return stats;
}

std::vector<double> ramp(double from, double to, int count) {
    std::vector<double> values;
    // Both ends are included, so count must be at least 2; a count of 1 would divide zero by zero.
    for (int i = 0; i < count; ++i) values.push_back(from + (to - from) * i / (count - 1));
    return values;
}

TEST(FlatStretch, NeutralOffsetsWorkedExample) {
    // An offset is the channel's level minus the weighted luminance of all three: 0.2126 × 0.2 +
    // 0.7152 × 0.1 + 0.0722 × 0.3 = 0.1357, so red gets 0.2 − 0.1357 = 0.0643.
    const auto offsets = Stretch::neutralOffsets({0.2, 0.1, 0.3}, LuminanceWeights::rec709);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_NEAR(offsets[0], 0.0643, 1e-12);
    EXPECT_NEAR(offsets[1], -0.0357, 1e-12);
    EXPECT_NEAR(offsets[2], 0.1643, 1e-12);
}

// The expected black point is a fraction of the sky median, not an absolute level.
struct SolveCase {
    double skyTarget;
    double blackPoint;
    double expectedTarget;
    double expectedRelativeBlack;
};

class FlatSolveTargets : public ::testing::TestWithParam<SolveCase> {};

TEST_P(FlatSolveTargets, SkyMedianLandsOnTheClampedTarget) {
    const SolveCase c = GetParam();
    const auto stats = greyStats(ramp(0.01, 0.05, 1001), 0.02);
    const auto solution = Stretch::solveFlat(stats, c.skyTarget, 0.7, c.blackPoint, LuminanceWeights::rec709);
    const double median = 0.03;  // the ramp's middle sample
    // For a requested 1.2 the fraction is held at 0.95, giving 0.95 × 0.03 = 0.0285, so the black
    // point stays below the median.
    EXPECT_NEAR(solution.blackPoint, c.expectedRelativeBlack * median, 1e-12);
    EXPECT_NEAR(solution.curve().value(median), c.expectedTarget, 1e-9);
    EXPECT_GT(solution.d, 0);
    EXPECT_EQ(solution.knee, 1);
    EXPECT_EQ(solution.blackLevel, 0);
    EXPECT_EQ(solution.contrast, 1);
    EXPECT_EQ(solution.strength, 1);
    EXPECT_DOUBLE_EQ(solution.grip, 0.7);
}

// The sky target is held to 0.05–0.6 and the relative black point to 0–0.95. A NaN target takes
// the lower limit, 0.05.
INSTANTIATE_TEST_SUITE_P(Clamps, FlatSolveTargets,
                         ::testing::Values(SolveCase{0.25, 0, 0.25, 0}, SolveCase{0.8, 0, 0.6, 0},
                                           SolveCase{0.01, 0, 0.05, 0},
                                           SolveCase{std::numeric_limits<double>::quiet_NaN(), 0, 0.05, 0},
                                           SolveCase{0.25, 0.5, 0.25, 0.5}, SolveCase{0.25, 1.2, 0.25, 0.95},
                                           SolveCase{0.25, -1, 0.25, 0}));

TEST(FlatStretch, SkyAlreadyAboveTheTargetGivesNoStretch) {
    // The median here is 0.7, already brighter than the 0.3 target. The solver answers with factor
    // 0, which makes the curve the identity instead of darkening the sky.
    const auto stats = greyStats(ramp(0.5, 0.9, 101), 0.5);
    const auto solution = Stretch::solveFlat(stats, 0.3, 1, 0, LuminanceWeights::rec709);
    EXPECT_EQ(solution.d, 0);
    EXPECT_EQ(solution.curve().value(0.42), 0.42);
}

TEST(FlatStretch, ZeroSkyMedianSearchesToTheUpperBound) {
    // A median of 0 gives the search nothing to lift to 0.6, so it has to end at a huge finite
    // factor instead of looping or reporting 0.
    const auto stats = greyStats(std::vector<double>(200, 0.0), 0.0);
    const auto solution = Stretch::solveFlat(stats, 0.6, 1, 0, LuminanceWeights::rec709);
    EXPECT_GT(solution.d, 0.99e12);
}

TEST(FlatStretch, SolutionFieldsFromTheStatistics) {
    // The 25th percentile of 401 samples is element 100, which is 0.1 × 100 / 400 = 0.025.
    auto stats = greyStats(ramp(0.0, 0.1, 401), 0.02);
    // The samples count as already gained: the dark sky expected below stays at 0.025 and is not
    // scaled by these gains again.
    stats.gains = {1.1, 1.0, 0.8};
    stats.skyReference.levels = {0.03, 0.02, 0.025};
    const LuminanceWeights weights{0.3, 0.6, 0.1};
    const auto solution = Stretch::solveFlat(stats, 0.2, std::numeric_limits<double>::quiet_NaN(), 0, weights);
    EXPECT_EQ(solution.gains, stats.gains);
    EXPECT_EQ(solution.offsets, Stretch::neutralOffsets(stats.skyReference.levels, weights));
    // A NaN grip becomes 0, so it can't spread into the rendered pixels.
    EXPECT_EQ(solution.grip, 0);
    EXPECT_EQ(solution.weights, weights);
    EXPECT_NEAR(solution.neutralSkyLuminance, 0.3 * 0.03 + 0.6 * 0.02 + 0.1 * 0.025, 1e-15);
    // Dark sky: the 25th percentile of the luminance samples after the offsets.
    const double offsetLum = 0.3 * solution.offsets[0] + 0.6 * solution.offsets[1] + 0.1 * solution.offsets[2];
    EXPECT_NEAR(solution.darkSkyLuminance, 0.025 - offsetLum, 1e-12);
    EXPECT_NEAR(solution.skyDisplayLevel(), solution.curve().value(solution.darkSkyLuminance), 0);
}

TEST(FlatStretch, StarLayerVariant) {
    const auto stats = greyStats(ramp(0.01, 0.05, 1001), 0.02);
    // The black point comes out as 0.3 × 0.03 = 0.009, and black level and contrast are set by
    // hand. All three are away from their neutral values, so the star layer's resets can be
    // observed.
    auto solution = Stretch::solveFlat(stats, 0.25, 0.5, 0.3, LuminanceWeights::rec709);
    solution.blackLevel = 0.05;
    solution.contrast = 1.4;
    struct Case {
        double starStretch, strength;
    };
    // Star stretch is clamped to 0–1 and becomes the strength; NaN counts as 0.
    for (const Case& c : {Case{1.5, 1}, Case{-1, 0}, Case{0.4, 0.4}, Case{std::numeric_limits<double>::quiet_NaN(), 0}}) {
        const auto layer = solution.forStarLayer(c.starStretch);
        EXPECT_EQ(layer.strength, c.strength);
        EXPECT_EQ(layer.offsets, (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(layer.blackPoint, 0);
        EXPECT_EQ(layer.blackLevel, 0);
        EXPECT_EQ(layer.contrast, 1);
        EXPECT_EQ(layer.d, solution.d);
        EXPECT_EQ(layer.gains, solution.gains);
        EXPECT_EQ(layer.grip, solution.grip);
    }
    // Strength 0: gains only, the curve is the identity.
    const auto plain = solution.forStarLayer(-1);
    EXPECT_EQ(plain.curve().value(0.3), 0.3);
}

TEST(FlatStretch, NeutralSkyDisplayLevelIncludesTheContrast) {
    // The neutral sky at 0.035 lies above the dark sky, the 25th percentile 0.01 + 0.04 × 0.25 =
    // 0.02. Contrast pivots on the dark sky's display level, so raising it must brighten the
    // neutral sky.
    const auto stats = greyStats(ramp(0.01, 0.05, 1001), 0.035);
    auto solution = Stretch::solveFlat(stats, 0.2, 1, 0, LuminanceWeights::rec709);
    const double plain = solution.neutralSkyDisplayLevel();
    EXPECT_NEAR(plain, solution.curve().value(solution.neutralSkyLuminance), 1e-15);
    solution.contrast = 1.5;
    EXPECT_NEAR(solution.neutralSkyDisplayLevel(),
                Stretch::contrastCurve(plain, solution.skyDisplayLevel(), 1.5), 1e-15);
    EXPECT_GT(solution.neutralSkyDisplayLevel(), plain);  // the neutral sky lies above the dark sky
}

TEST(FlatStretch, CollectsOnAStarFreeSkyAndHitsTheTarget) {
    const ImageBuffer image = test::starFreeSky();
    const auto stats = Stretch::collectFlatStats(image, nullptr, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->measuredGains, (std::vector<double>{1, 1, 1}));  // no stars: neutral gains
    ASSERT_EQ(stats->sortedChannels.size(), 3u);
    // Below four million pixels the sampling step is 1, so each of the 307,200 pixels contributes
    // a sample.
    EXPECT_EQ(stats->sortedChannels[0].size(), 640u * 480u);
    EXPECT_TRUE(std::is_sorted(stats->sortedChannels[2].begin(), stats->sortedChannels[2].end()));

    const auto solution = Stretch::solveFlat(*stats, 0.25, 0.6, 0.2, LuminanceWeights::rec709);
    // The sky median after offsets (the luminance samples' median) lands on the target.
    const auto& ch = stats->sortedChannels;
    std::vector<double> lum;
    const auto& o = solution.offsets;
    // Values of equal rank are combined, not the values of one pixel. The channels are sorted and
    // the weights positive, so lum comes out ascending and its middle element is the median
    // without another sort.
    for (std::size_t i = 0; i < ch[0].size(); ++i)
        lum.push_back(0.2126 * (ch[0][i] - o[0]) + 0.7152 * (ch[1][i] - o[1]) + 0.0722 * (ch[2][i] - o[2]));
    const double median = lum[(lum.size() - 1) / 2];
    EXPECT_NEAR(solution.curve().value(median), 0.25, 1e-9);

    const auto exact = Stretch::applyFlat(image, solution, StretchEvaluation::export_, true);
    const auto proxy = Stretch::applyFlat(image, solution, StretchEvaluation::proxy, true);
    ASSERT_EQ(exact.size(), image.pixels.size());
    double worst = 0;
    // The proxy evaluation may deviate from the export by at most 1e-3 in any channel value.
    for (std::size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::abs(double(exact[i]) - proxy[i]));
    EXPECT_LE(worst, 1e-3);

    // The grey sky comes out neutral: the offsets balance the channels at the sky reference.
    double sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < exact.size(); i += 3)
        for (int c = 0; c < 3; ++c) sum[c] += exact[i + c];
    EXPECT_NEAR(sum[0] / sum[1], 1.0, 0.15);
    EXPECT_NEAR(sum[2] / sum[1], 1.0, 0.15);
}

TEST(FlatStretch, TooFewLitPixelsGiveNoStatistics) {
    ImageBuffer image(10, 10);
    for (float& v : image.pixels) v = 0.02f;
    // Exactly 100 lit pixels are enough. Blackening one leaves 99, and both collection and the
    // image overload of the solver then return an empty optional.
    EXPECT_TRUE(Stretch::collectFlatStats(image, nullptr, {1, 1, 1}).has_value());
    image.pixels[0] = image.pixels[1] = image.pixels[2] = 0.0f;  // 99 lit pixels
    EXPECT_FALSE(Stretch::collectFlatStats(image, nullptr, {1, 1, 1}).has_value());
    EXPECT_FALSE(Stretch::solveFlat(image, 0.25, 1, 0, LuminanceWeights::rec709, nullptr, {1, 1, 1}).has_value());
}

TEST(FlatStretch, BalanceTrimMultipliesTheGains) {
    ImageBuffer image(20, 20);
    for (float& v : image.pixels) v = 0.02f;
    // A uniform image has no stars to measure, so the gains equal the trim alone.
    const auto stats = Stretch::collectFlatStats(image, nullptr, {1.2, 1, 0.7});
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->gains, (std::vector<double>{1.2, 1, 0.7}));
    EXPECT_EQ(stats->balanceTrim, (std::vector<double>{1.2, 1, 0.7}));
    // The product is formed in double from the float pixel, and the stored samples already carry
    // the gain.
    EXPECT_DOUBLE_EQ(stats->sortedChannels[0][0], 1.2 * 0.02f);
}

TEST(FlatStretch, CollectingHonoursCancellation) {
    const ImageBuffer image = test::starFreeSky(64, 48);
    CancellationSource source;
    // Cancelling before the call shows that the token is honoured by throwing; an empty optional
    // would look like too little light.
    source.cancel();
    EXPECT_THROW(Stretch::collectFlatStats(image, nullptr, {1, 1, 1}, source.token()), CancellationError);
}

TEST(StretchSampling, StrideAboveTwoMillionPixels) {
    // The step is the pixel count divided by two million, rounded down, and at least 1: 3,999,999
    // still gives 1, while 24,000,000 gives 12.
    EXPECT_EQ(Stretch::detail::samplingStep(4'000'000), 2);
    EXPECT_EQ(Stretch::detail::samplingStep(3'999'999), 1);
    EXPECT_EQ(Stretch::detail::samplingStep(1'999'999), 1);
    EXPECT_EQ(Stretch::detail::samplingStep(24'000'000), 12);
}

TEST(StretchSampling, PercentileTruncatesTheIndex) {
    // The index is p / 100 × (n − 1), cut to an integer without interpolation; p outside 0–100
    // lands on the first or last element.
    const std::vector<double> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Stretch::detail::percentile(values, 50), 5);   // index 4.5 -> 4
    EXPECT_EQ(Stretch::detail::percentile(values, 25), 3);   // index 2.25 -> 2
    EXPECT_EQ(Stretch::detail::percentile(values, 100), 10);
    EXPECT_EQ(Stretch::detail::percentile(values, 150), 10);
    EXPECT_EQ(Stretch::detail::percentile(values, -5), 1);
}

TEST(StretchSampling, SelectedPercentileIsTheSortedOne) {
    std::vector<double> shuffled;
    // 389 and 1001 share no factor, so this visits each of 0 to 1000 once in scrambled order. The
    // extra 3.0 duplicates 21 / 7.
    for (int i = 0; i < 1001; ++i) shuffled.push_back(static_cast<double>((i * 389) % 1001) / 7.0);
    shuffled.push_back(3.0);  // a tie
    std::vector<double> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end());
    for (const double p : {0.0, 25.0, 50.0, 99.95, 100.0, 150.0, -5.0, std::nan("")}) {
        // A fresh copy for each p keeps any reordering by one selection from helping the next.
        std::vector<double> values = shuffled;
        EXPECT_EQ(Stretch::detail::selectPercentile(values, p), Stretch::detail::percentile(sorted, p)) << p;
    }
    std::vector<double> none;
    // Empty input yields 0, so no element is read.
    EXPECT_EQ(Stretch::detail::selectPercentile(none, 50), 0);
}

}  // namespace
}  // namespace velnor
