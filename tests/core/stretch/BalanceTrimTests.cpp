/*
 * Checks that stored stretch statistics can be carried over to a new per-channel balance trim from
 * the statistics alone, with no image at hand. Hand-made flat, GHS and contrast statistics,
 * recorded at trim {1, 1, 1}, go through Stretch::rescaled with another trim, and the results are
 * compared with values worked out from the ratio of new trim to recorded trim. Measured values
 * such as medians have to stay put, while values that depend on the gains have to follow.
 * Statistics with fewer than three channels have to throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/stretch/BalanceTrim.hpp"

using namespace velnor;

namespace {

// Only the levels matter to the arithmetic; the other fields hold arbitrary values so that a test
// can see them carried over untouched.
SkyReference skyOf(std::vector<double> levels) {
    SkyReference sky;
    sky.levels = std::move(levels);
    sky.source = SkyReference::Source::darkRegions;
    sky.blocksUsed = 17;
    sky.blocksConsidered = 40;
    sky.colorSpread = 0.03;
    sky.quadrantsCovered = 4;
    return sky;
}

Stretch::FlatStats flatStats() {
    Stretch::FlatStats s;
    s.gains = {1.2, 1.0, 1.4};
    s.measuredGains = {1.2, 1.0, 1.4};
    s.sortedChannels = {{0.01, 0.02, 0.5}, {0.011, 0.03, 0.6}, {0.012, 0.04, 0.7}};
    s.skyReference = skyOf({0.02, 0.025, 0.018});
    // The trim these statistics belong to. Rescaling works from the ratio to this value, so it has
    // to agree with the gains above.
    s.balanceTrim = {1, 1, 1};
    return s;
}

Stretch::GHSStats ghsStats() {
    Stretch::GHSStats s;
    s.gains = {1.2, 1.0, 1.4};
    s.weights = LuminanceWeights::rec709;
    s.skyReference = skyOf({0.02, 0.025, 0.018});
    // Derived from the same levels and weights rather than typed in, so the unchanged-trim test
    // starts from a consistent set.
    s.offsets = Stretch::neutralOffsets(s.skyReference.levels, s.weights);
    s.anchors = {0.03, 0.02, 0.005, 0.018};
    s.baseAnchors = Stretch::GHSAnchors{0.04, 0.03, 0.006, 0.025};
    s.balanceTrim = {1, 1, 1};
    return s;
}

Stretch::ContrastStats contrastStats() {
    Stretch::ContrastStats s;
    s.black = {0.015, 0.02, 0.013};
    s.gain = {1.2, 1.0, 1.4};
    s.span = 0.4;
    s.xMed = 0.06;
    s.xDark = 0.05;
    s.median = {0.02, 0.025, 0.018};
    s.sigma = {0.001, 0.0008, 0.0012};
    s.shadowSigma = 2.8;
    s.balanceTrim = {1, 1, 1};
    return s;
}

}  // namespace

TEST(BalanceTrim, SameTrimReturnsStatisticsUnchanged) {
    // Exact equality: an unchanged trim must not bring in even a rounding difference.
    EXPECT_EQ(Stretch::rescaled(flatStats(), {1, 1, 1}), flatStats());
    EXPECT_EQ(Stretch::rescaled(ghsStats(), {1, 1, 1}), ghsStats());
    EXPECT_EQ(Stretch::rescaled(contrastStats(), {1, 1, 1}), contrastStats());
}

TEST(BalanceTrim, DoublingRedScalesOnlyRedOfTheFlatStatistics) {
    const auto before = flatStats();
    const auto after = Stretch::rescaled(before, {2, 1, 1});
    // Doubling is exact in binary floating point, so these vectors can be compared without a
    // tolerance.
    EXPECT_EQ(after.gains, (std::vector<double>{2.4, 1.0, 1.4}));
    EXPECT_EQ(after.measuredGains, before.measuredGains);
    EXPECT_EQ(after.sortedChannels[0], (std::vector<double>{0.02, 0.04, 1.0}));
    EXPECT_EQ(after.sortedChannels[1], before.sortedChannels[1]);
    EXPECT_EQ(after.sortedChannels[2], before.sortedChannels[2]);
    EXPECT_EQ(after.skyReference.levels, (std::vector<double>{0.04, 0.025, 0.018}));
    EXPECT_EQ(after.skyReference.source, before.skyReference.source);
    EXPECT_EQ(after.skyReference.blocksUsed, 17);
    EXPECT_EQ(after.skyReference.quadrantsCovered, 4);
    EXPECT_EQ(after.balanceTrim, (std::vector<double>{2, 1, 1}));
}

TEST(BalanceTrim, GHSRescaleReDerivesOffsetsAndScalesAnchorsByTheSkyLuminance) {
    const auto before = ghsStats();
    const auto after = Stretch::rescaled(before, {1.5, 1, 0.5});
    const std::vector<double> levels{0.03, 0.025, 0.009};
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(after.skyReference.levels[c], levels[c]);
    EXPECT_EQ(after.offsets, Stretch::neutralOffsets(after.skyReference.levels, before.weights));
    // Anchors are luminances, so they move with the weighted sky level and not with a single
    // channel: 0.0249078 / 0.0234316 is about 1.063, which takes the sky anchor from 0.03 to about
    // 0.0319.
    const double k = (0.2126 * 0.03 + 0.7152 * 0.025 + 0.0722 * 0.009) / (0.2126 * 0.02 + 0.7152 * 0.025 + 0.0722 * 0.018);
    EXPECT_NEAR(after.anchors.sky, 0.03 * k, 1e-15);
    EXPECT_NEAR(after.anchors.darkSky, 0.018 * k, 1e-15);
    ASSERT_TRUE(after.baseAnchors);
    EXPECT_NEAR(after.baseAnchors->low, 0.006 * k, 1e-15);
    EXPECT_DOUBLE_EQ(after.gains[0], 1.8);
    EXPECT_DOUBLE_EQ(after.gains[2], 0.7);
    EXPECT_EQ(after.weights, before.weights);

    // And back again: gains and anchors return (up to rounding).
    const auto back = Stretch::rescaled(after, {1, 1, 1});
    // The way back works only because the first rescale recorded its own trim: red goes 1.8 * (1 /
    // 1.5) = 1.2.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.gains[c], before.gains[c], 1e-12);
    EXPECT_NEAR(back.anchors.sky, before.anchors.sky, 1e-15);
    EXPECT_NEAR(back.baseAnchors->flank, before.baseAnchors->flank, 1e-15);
    EXPECT_EQ(back.balanceTrim, before.balanceTrim);
}

TEST(BalanceTrim, GHSWithoutSkyLuminanceKeepsItsAnchors) {
    auto stats = ghsStats();
    // With a sky luminance of 0 the ratio of new to old would be 0 / 0, so the anchors have to
    // stay as they are while the gains still follow the trim.
    stats.skyReference.levels = {0, 0, 0};
    stats.offsets = {0, 0, 0};
    auto after = Stretch::rescaled(stats, {2, 1, 1});
    EXPECT_EQ(after.anchors, stats.anchors);
    EXPECT_EQ(after.baseAnchors, stats.baseAnchors);
    EXPECT_DOUBLE_EQ(after.gains[0], 2.4);

    stats.skyReference.levels = {0.02, 0, 0};  // red only: luminance moves with the trim
    after = Stretch::rescaled(stats, {2, 1, 1});
    EXPECT_DOUBLE_EQ(after.anchors.sky, 0.06);
    EXPECT_EQ(after.skyReference.levels, (std::vector<double>{0.04, 0, 0}));
    EXPECT_NE(after.offsets, stats.offsets);
}

TEST(BalanceTrim, ContrastBlackPointsFollowTheNewGainsAndNeverGoNegative) {
    const auto before = contrastStats();
    const auto after = Stretch::rescaled(before, {2, 1, 0.5});
    const std::vector<double> g{2.4, 1.0, 0.7};
    // One shared distance below the medians, measured after the gains: 2.8 * 0.001143 is about
    // 0.0032. Dividing it by each gain gives the distance in raw channel units, so red's black
    // point is 0.02 - 0.0032 / 2.4, about 0.0187.
    const double s = 2.8 * (0.2126 * g[0] * 0.001 + 0.7152 * g[1] * 0.0008 + 0.0722 * g[2] * 0.0012);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(after.gain[c], g[c]);
        EXPECT_DOUBLE_EQ(after.black[c], std::max(0.0, before.median[c] - s / g[c]));
    }
    // The span is a luminance, so it grows by the weighted trim: 0.4252 + 0.7152 + 0.0361 =
    // 1.1765, giving about 0.4706.
    EXPECT_DOUBLE_EQ(after.span, 0.4 * (0.2126 * 2 + 0.7152 + 0.0722 * 0.5));
    EXPECT_EQ(after.xMed, before.xMed);
    EXPECT_EQ(after.median, before.median);

    auto noisy = before;
    // Noise this large puts the shared distance at about 1.86, far above every median, so all
    // three black points would be negative without the floor at 0.
    noisy.sigma = {0.5, 0.5, 0.5};
    const auto clipped = Stretch::rescaled(noisy, {2, 1, 1});
    EXPECT_EQ(clipped.black, (std::vector<double>{0, 0, 0}));
}

TEST(BalanceTrim, ShortStatisticsAreRefused) {
    auto ghs = ghsStats();
    // Two levels cannot serve three channels; the call has to throw instead of reading past the
    // end.
    ghs.skyReference.levels = {0.02, 0.025};
    EXPECT_THROW(Stretch::rescaled(ghs, {2, 1, 1}), PreconditionError);
    auto contrast = contrastStats();
    contrast.sigma = {0.001};
    EXPECT_THROW(Stretch::rescaled(contrast, {2, 1, 1}), PreconditionError);
}
