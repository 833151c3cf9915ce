/*
 * Checks the GHS stretch from its single curve up to the rendered image. Percentile anchors are
 * taken from sorted luminance; a first pass lifts the sky anchor to 0.1, a reset subtracts a black
 * point and rescales, and a second pass carries the sky to the requested target. The tests follow
 * that order: curve, anchors, basis of the first pass, solver, chain, then collection and
 * rendering. Solver tests rebuild the basis from the same anchors and compare it with the
 * solution, so a change to the anchors or the reset shows up in both places.
 */
#include "core/stretch/GHS.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velnor {
namespace {

using Stretch::GHSAnchors;
using Stretch::GHSCurve;

TEST(GHSCurve, NonPositiveFactorIsTheIdentity) {
    for (double d : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        const GHSCurve curve(d, 3, 0.2, 0.9);
        for (double x : {0.0, 0.1, 0.5, 1.0}) {
            // The raw curve is the signed distance from the symmetry point, while the normalised
            // value returns x itself: at 0.5 raw gives 0.3 and value gives 0.5.
            EXPECT_EQ(curve.raw(x), x - 0.2);
            EXPECT_DOUBLE_EQ(curve.value(x), x);
        }
    }
}

TEST(GHSCurve, PointSymmetricBelowTheSymmetryPoint) {
    const GHSCurve curve(40, 3, 0.1, 0.8);
    // The raw curve is odd around sp = 0.1, so raw(0.02) equals −raw(0.18). The mirrored points
    // stay below the protection point 0.8, where the straight line would break the symmetry.
    for (double x : {0.0, 0.02, 0.05, 0.09}) EXPECT_NEAR(curve.raw(x), -curve.raw(2 * 0.1 - x), 1e-15) << x;
}

TEST(GHSCurve, StraightLineAboveTheProtectionPoint) {
    const double d = 25, b = 8, sp = 0.05, hp = 0.6;
    const GHSCurve curve(d, b, sp, hp);
    // Here q = 1 + 25 × 8 × 0.55 = 111, and the slope is 111 to the power −1.125, about 0.005.
    // Above hp the curve keeps this slope.
    const double q = 1 + d * b * (hp - sp);
    const double slope = std::pow(q, -(b + 1) / b);
    for (double x : {0.7, 0.85, 1.0}) EXPECT_NEAR(curve.raw(x) - curve.raw(hp), (x - hp) * slope, 1e-14);
    // The slope just below hp matches (the line continues the curve smoothly).
    const double h = 1e-7;
    // The one-sided difference stays below hp, so it measures the curved part and not the line
    // itself. The looser tolerance absorbs rounding from dividing by 1e-7.
    EXPECT_NEAR((curve.raw(hp) - curve.raw(hp - h)) / h, slope, 1e-5);
}

TEST(GHSCurve, NormalisedAndMonotone) {
    for (double b : {3.0, 8.0}) {
        const GHSCurve curve(120, b, 0.03, 0.9);
        EXPECT_NEAR(curve.value(0), 0, 1e-15);
        EXPECT_NEAR(curve.value(1), 1, 1e-15);
        // Starting below 0 lets the first sample, which is 0, pass the strict comparison.
        double previous = -1;
        for (int i = 0; i <= 2000; ++i) {
            const double y = curve.value(i / 2000.0);
            // Strict growth matters: two input levels that map to one output would lose their
            // tonal separation.
            ASSERT_GT(y, previous);
            previous = y;
        }
    }
}

TEST(GHSCurve, SolveDHitsItsTarget) {
    struct Case {
        double x, target, b, sp, hp;
    };
    for (const Case& c : {Case{0.02, 0.1, 8, 0.015, 0.95}, Case{0.004, 0.25, 3, 0.001, 0.9},
                          Case{0.3, 0.35, 3, 0.2, 0.9}}) {
        // Only d is searched for; shape, symmetry point and protection point are carried into the
        // returned curve unchanged.
        const GHSCurve curve = GHSCurve::solveD(c.x, c.target, c.b, c.sp, c.hp);
        EXPECT_GT(curve.d(), 0);
        EXPECT_EQ(curve.b(), c.b);
        EXPECT_EQ(curve.sp(), c.sp);
        EXPECT_EQ(curve.hp(), c.hp);
        EXPECT_NEAR(curve.value(c.x), c.target, 1e-9);
    }
    // No solution is sought when x lies outside the open range 0 to 1, or is already at or above
    // the target, as 0.2 and 0.5 are here. Factor 0 then gives the identity.
    for (double x : {0.0, -0.1, 1.0, 0.2, 0.5}) EXPECT_EQ(GHSCurve::solveD(x, 0.2, 3, 0.1, 0.9).d(), 0) << x;
}

TEST(GHSAnchors, PercentilesAndBlackPoint) {
    std::vector<double> sorted;
    // Element i holds i / 10000, so each anchor value reveals its percentile: sky is the 50th,
    // dark sky the 25th, flank the 15th and low the 0.01st.
    for (int i = 0; i < 10001; ++i) sorted.push_back(i / 10000.0);
    const GHSAnchors anchors = GHSAnchors::fromSorted(sorted);
    EXPECT_DOUBLE_EQ(anchors.sky, 0.5);
    EXPECT_DOUBLE_EQ(anchors.flank, 0.15);
    EXPECT_DOUBLE_EQ(anchors.low, 0.0001);
    EXPECT_DOUBLE_EQ(anchors.darkSky, 0.25);

    // Each anchor becomes (a − 0.2) / 0.8, floored at 0. Sky turns into 0.375, while flank at 0.15
    // lies below the black point and ends at 0.
    const GHSAnchors reset = anchors.withBlackPoint(0.2);
    EXPECT_DOUBLE_EQ(reset.sky, 0.3 / 0.8);
    EXPECT_DOUBLE_EQ(reset.flank, 0.0);
    EXPECT_DOUBLE_EQ(reset.low, 0.0);
    EXPECT_DOUBLE_EQ(reset.darkSky, 0.05 / 0.8);
    // With a single sample all four percentiles fall on the same element.
    EXPECT_EQ(GHSAnchors::fromSorted({0.7}), (GHSAnchors{0.7, 0.7, 0.7, 0.7}));
}

TEST(GHSBasis, FirstPassLiftsTheSkyToATenth) {
    // The brace order is sky, flank, low, dark sky, which is not ascending; in ordinary data low
    // is smallest, then flank, dark sky and sky.
    const GHSAnchors anchors{0.02, 0.015, 0.005, 0.017};
    const auto basis = Stretch::ghsBasis(anchors);
    EXPECT_NEAR(basis.pass1.value(0.02), 0.1, 1e-9);
    EXPECT_EQ(basis.pass1.b(), 8);
    EXPECT_EQ(basis.pass1.hp(), 0.95);
    EXPECT_EQ(basis.pass1.sp(), 0.015);
    // The reset's black point is the low anchor seen through the first pass, not the input level
    // 0.005. Sky and flank are then rescaled by the same reset, so the second pass can be solved
    // directly in its own input range.
    EXPECT_DOUBLE_EQ(basis.blackPoint, basis.pass1.value(0.005));
    EXPECT_NEAR(basis.sky, (0.1 - basis.blackPoint) / (1 - basis.blackPoint), 1e-9);
    EXPECT_DOUBLE_EQ(basis.flank, (basis.pass1.value(0.015) - basis.blackPoint) / (1 - basis.blackPoint));
}

TEST(GHSBasis, BrightSkyGetsAnIdentityFirstPass) {
    // A sky of 0.15 already exceeds the first pass's goal of 0.1, so that pass does nothing. The
    // reset still applies: the low anchor 0.02 is the black point and sky becomes 0.13 / 0.98,
    // about 0.133.
    const GHSAnchors anchors{0.15, 0.1, 0.02, 0.12};
    const auto basis = Stretch::ghsBasis(anchors);
    EXPECT_EQ(basis.pass1.d(), 0);
    for (double x : {0.0, 0.3, 0.9}) EXPECT_DOUBLE_EQ(basis.pass1.value(x), x);
    EXPECT_DOUBLE_EQ(basis.blackPoint, 0.02);
    EXPECT_DOUBLE_EQ(basis.sky, (0.15 - 0.02) / 0.98);
}

// The base anchors are optional, so one set of numbers serves tests with and without dust
// contrast.
Stretch::GHSStats handStats(std::optional<GHSAnchors> base = std::nullopt) {
    Stretch::GHSStats stats;
    stats.gains = {1.1, 1, 0.9};
    stats.offsets = {0.001, 0, -0.002};
    stats.weights = LuminanceWeights::rec709;
    stats.anchors = GHSAnchors{0.02, 0.015, 0.004, 0.017};
    stats.baseAnchors = base;
    stats.skyReference.levels = {0.021, 0.02, 0.019};
    stats.balanceTrim = {1, 1, 1};
    return stats;
}

struct GHSSolveCase {
    double skyTarget, blackPoint, expectedTarget, expectedFraction;
    bool tightAnchors = false;  // low anchor close to the sky: a dim sky after the first pass
};

class GHSSolveTargets : public ::testing::TestWithParam<GHSSolveCase> {};

TEST_P(GHSSolveTargets, SecondPassMapsTheSkyBasisOntoTheClampedTarget) {
    const auto c = GetParam();
    auto stats = handStats();
    // The second pass can only brighten. With low at 0.0194, just under the sky at 0.02, the reset
    // leaves a sky dim enough to be lifted even to the smallest target, 0.05.
    if (c.tightAnchors) stats.anchors = GHSAnchors{0.02, 0.0196, 0.0194, 0.0198};
    const auto solution = Stretch::solveGHS(stats, c.skyTarget, 0.5, c.blackPoint, 0);
    // The black point is a fraction of the sky anchor: a requested 0.4 gives 0.4 × 0.02 = 0.008.
    const double bp = c.expectedFraction * stats.anchors.sky;
    EXPECT_DOUBLE_EQ(solution.blackPoint, bp);
    const auto basis = Stretch::ghsBasis(stats.anchors.withBlackPoint(bp));
    EXPECT_EQ(solution.chain.pass1, basis.pass1);
    EXPECT_EQ(solution.chain.blackPoint, basis.blackPoint);
    EXPECT_EQ(solution.chain.pass2.b(), 3);
    EXPECT_EQ(solution.chain.pass2.hp(), 0.9);
    EXPECT_EQ(solution.chain.pass2.sp(), basis.flank);
    // Without this precondition the second pass would be the identity, and the target check below
    // would fail for a reason unrelated to clamping.
    ASSERT_LT(basis.sky, c.expectedTarget);
    EXPECT_NEAR(solution.chain.pass2.value(basis.sky), c.expectedTarget, 1e-9);
    // The whole curve takes the sky anchor to the target.
    EXPECT_NEAR(solution.curve().value(stats.anchors.sky), c.expectedTarget, 1e-9);
}

// The sky target is held to 0.05–0.35, a narrower range than in the flat stretch, and the black
// point fraction to 0–0.95.
INSTANTIATE_TEST_SUITE_P(Clamps, GHSSolveTargets,
                         ::testing::Values(GHSSolveCase{0.2, 0, 0.2, 0}, GHSSolveCase{0.5, 0, 0.35, 0},
                                           GHSSolveCase{0.01, 0, 0.05, 0, true}, GHSSolveCase{0.2, 0.4, 0.2, 0.4},
                                           GHSSolveCase{0.2, 1.2, 0.2, 0.95}, GHSSolveCase{0.2, -1, 0.2, 0}));

TEST(GHSSolve, SolutionFields) {
    const auto stats = handStats();
    for (double grip : {-0.5, 0.3, 1.7, std::numeric_limits<double>::quiet_NaN()}) {
        const auto solution = Stretch::solveGHS(stats, 0.2, grip, 0, 0);
        // NaN needs its own branch, since std::clamp hands a NaN straight back.
        EXPECT_EQ(solution.grip, std::isnan(grip) ? 0 : std::clamp(grip, 0.0, 1.0));
        EXPECT_EQ(solution.gains, stats.gains);
        EXPECT_EQ(solution.offsets, stats.offsets);
        EXPECT_EQ(solution.blackLevel, 0);
        EXPECT_EQ(solution.contrast, 1);
        // Without base anchors the dark sky is taken from the stats' own anchors.
        EXPECT_EQ(solution.darkSkyLuminance, 0.017);
        EXPECT_NEAR(solution.neutralSkyLuminance, 0.2126 * 0.021 + 0.7152 * 0.02 + 0.0722 * 0.019, 1e-15);
    }
}

TEST(GHSSolve, DustContrastBlendsTowardsTheBaseAnchors) {
    const GHSAnchors base{0.03, 0.022, 0.006, 0.026};
    const auto withBase = handStats(base);
    const auto without = handStats();

    // Without base anchors dust contrast changes nothing.
    EXPECT_EQ(Stretch::solveGHS(without, 0.2, 1, 0, 0.5), Stretch::solveGHS(without, 0.2, 1, 0, 0));

    const auto half = Stretch::solveGHS(withBase, 0.2, 1, 0, 0.5);
    // Halfway between the two sets, anchor by anchor: sky (0.02 + 0.03) / 2 = 0.025, flank (0.015
    // + 0.022) / 2 = 0.0185.
    const GHSAnchors blended{0.025, 0.0185, 0.005, 0.0215};
    const auto basis = Stretch::ghsBasis(blended);
    // The tolerance is relative because d is a search result whose size depends on the anchors;
    // blending may also round differently from the literals above.
    EXPECT_NEAR(half.chain.pass1.d(), basis.pass1.d(), basis.pass1.d() * 1e-12);
    EXPECT_NEAR(half.chain.blackPoint, basis.blackPoint, 1e-12);

    // Dust contrast is clamped to 0–1: 3 acts as 1 and uses the base anchors exactly, −1 acts as 0
    // and uses the image's own.
    const auto full = Stretch::solveGHS(withBase, 0.2, 1, 0, 3);
    EXPECT_EQ(full.chain.pass1, Stretch::ghsBasis(base).pass1);
    const auto none = Stretch::solveGHS(withBase, 0.2, 1, 0, -1);
    EXPECT_EQ(none.chain.pass1, Stretch::ghsBasis(withBase.anchors).pass1);

    // The dark sky comes from the base anchors whenever they are present.
    for (const auto* s : {&half, &full, &none}) EXPECT_EQ(s->darkSkyLuminance, base.darkSky);
}

TEST(GHSSolve, TableAndExactCurvesAgree) {
    const auto solution = Stretch::solveGHS(handStats(), 0.2, 1, 0.3, 0);
    const auto exact = solution.curve();
    const auto table = solution.tableCurve();
    double worst = 0;
    for (int i = 0; i <= 5000; ++i) {
        // Squaring crowds the samples towards 0, where the curve climbs fastest and a table is
        // most likely to stray.
        const double x = std::pow(i / 5000.0, 2);
        worst = std::max(worst, std::abs(exact.value(x) - table.value(x)));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(solution.skyDisplayLevel(), exact.value(solution.darkSkyLuminance));
}

TEST(GHSSolve, OneTableOfTheChainFollowsTheCurveThroughItsBend) {
    // The table reads both passes and the reset between them, so it is checked
    // densely, where the reset bends the chain and around the sky, for solutions
    // with and without a black point and with the low anchor close to the sky.
    // A table whose bend fell inside an interval would miss by 3e-4 there.
    struct Case {
        double skyTarget, blackPoint;
        GHSAnchors anchors;
    };
    // In the third case the black point is 0.9 × 0.02 = 0.018, above flank, low and dark sky,
    // which all drop to 0. The first pass then leaves the sky at 0.1, already over the 0.05
    // target.
    const Case cases[] = {{0.2, 0, {0.02, 0.015, 0.004, 0.017}},
                          {0.35, 0.3, {0.02, 0.015, 0.004, 0.017}},
                          {0.05, 0.9, {0.02, 0.015, 0.004, 0.017}},
                          {0.2, 0.1, {0.02, 0.0196, 0.0194, 0.0198}}};
    for (const Case& c : cases) {
        auto stats = handStats();
        stats.anchors = c.anchors;
        const auto solution = Stretch::solveGHS(stats, c.skyTarget, 0.5, c.blackPoint, 0);
        const auto exact = solution.curve();
        const auto table = solution.tableCurve();
        double worst = 0;
        for (int i = 0; i <= 200000; ++i) {
            const double x = 0.1 * i / 200000.0;  // the dark levels, where the curve is steepest
            worst = std::max(worst, std::abs(exact.value(x) - table.value(x)));
        }
        for (int i = 0; i <= 20000; ++i) {
            const double x = 0.1 + 0.9 * i / 20000.0;
            worst = std::max(worst, std::abs(exact.value(x) - table.value(x)));
        }
        // This limit is far below the 3e-4 that a misplaced bend would cause, so such a table
        // can't pass.
        EXPECT_LT(worst, 1e-5) << c.skyTarget << " " << c.blackPoint;
        // Below the input black point both give the curve's exact value at 0.
        EXPECT_EQ(table.value(solution.blackPoint * 0.5), exact.value(solution.blackPoint * 0.5));
    }
}

TEST(GHSChain, ResetsBetweenThePasses) {
    const GHSCurve pass(30, 3, 0.02, 0.9);
    const Stretch::GHSChainOf<GHSCurve> chain{pass, 0.1, pass};
    const double y = pass.value(0.05);
    // The second pass receives the first pass's output after the reset, here (y − 0.1) / (1 −
    // 0.1).
    EXPECT_DOUBLE_EQ(chain.value(0.05), pass.value((y - 0.1) / 0.9));
    EXPECT_EQ(chain.value(0.0), 0.0);  // below the black point the inner level is 0
}

}  // namespace
}  // namespace velnor

#include "tests/core/stretch/StretchTestImages.hpp"

namespace velnor {
namespace {

TEST(GHSCollect, StarFreeSkyHitsTheTargetAndTableMatchesExact) {
    const ImageBuffer image = test::starFreeSky();
    const auto stats = Stretch::collectGHSStats(image, nullptr, LuminanceWeights::rec709, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    // Base anchors exist only when a second image is supplied; here the pointer is null.
    EXPECT_FALSE(stats->baseAnchors.has_value());
    EXPECT_EQ(stats->gains, (std::vector<double>{1, 1, 1}));
    EXPECT_LT(stats->anchors.low, stats->anchors.flank);
    EXPECT_LT(stats->anchors.flank, stats->anchors.darkSky);
    EXPECT_LT(stats->anchors.darkSky, stats->anchors.sky);

    const auto solution = Stretch::solveGHS(*stats, 0.22, 0.5, 0.3, 0);
    // The basis is rebuilt with the solution's absolute black point, not the requested fraction
    // 0.3, because withBlackPoint works in input levels.
    const auto basis = Stretch::ghsBasis(stats->anchors.withBlackPoint(solution.blackPoint));
    EXPECT_NEAR(solution.chain.pass2.value(basis.sky), 0.22, 1e-9);

    const auto exact = Stretch::applyGHS(image, solution, StretchEvaluation::export_, true);
    const auto proxy = Stretch::applyGHS(image, solution, StretchEvaluation::proxy, true);
    ASSERT_EQ(exact.size(), image.pixels.size());
    double worst = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) worst = std::max(worst, std::abs(double(exact[i]) - proxy[i]));
    EXPECT_LE(worst, 1e-3);
}

TEST(GHSCollect, BaseAnchorsFromTheSecondImage) {
    const ImageBuffer image = test::starFreeSky(200, 150);
    const ImageBuffer brighter = test::starFreeSky(200, 150, 0.03, 0.035, 0.028);
    const auto stats = Stretch::collectGHSStats(image, &brighter, LuminanceWeights::rec709, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    ASSERT_TRUE(stats->baseAnchors.has_value());
    EXPECT_GT(stats->baseAnchors->sky, stats->anchors.sky);

    ImageBuffer dark(200, 150);  // no light at all in the second image
    // The first image has enough light by itself, so an empty result shows that a supplied second
    // image must be usable too.
    const auto without = Stretch::collectGHSStats(image, &dark, LuminanceWeights::rec709, {1, 1, 1});
    // The flat statistics come from the second image, which has none.
    EXPECT_FALSE(without.has_value());
}

TEST(GHSCollect, TooFewSamplesGiveNothing) {
    // One pixel is too little for statistics, although it is lit.
    ImageBuffer single(1, 1, {0.1f, 0.1f, 0.1f});
    EXPECT_FALSE(Stretch::collectGHSStats(single, nullptr, LuminanceWeights::rec709, {1, 1, 1}).has_value());
    // The one-shot stretch then hands back the pixels unchanged.
    EXPECT_EQ(Stretch::ghsStretch(single, 0.2, 1, 0, 0, 1, 0, nullptr, LuminanceWeights::rec709, {1, 1, 1}, true),
              single.pixels);
}

TEST(GHSCollect, OneShotMatchesTheSteps) {
    const ImageBuffer image = test::starFreeSky(160, 120);
    const auto stats = Stretch::collectGHSStats(image, nullptr, LuminanceWeights::rec709, {1, 1, 1});
    ASSERT_TRUE(stats.has_value());
    // The one-shot call takes sky target, grip, black point, black level, contrast and dust
    // contrast in that order. The solver takes only the first three and dust contrast, so the
    // other two are set on the solution before rendering.
    auto solution = Stretch::solveGHS(*stats, 0.2, 0.7, 0.1, 0);
    solution.blackLevel = 0.02;
    solution.contrast = 1.3;
    EXPECT_EQ(Stretch::ghsStretch(image, 0.2, 0.7, 0.1, 0.02, 1.3, 0, nullptr, LuminanceWeights::rec709, {1, 1, 1},
                                  true),
              Stretch::applyGHS(image, solution, StretchEvaluation::export_, true));
}

TEST(GHSCollect, HonoursCancellation) {
    const ImageBuffer image = test::starFreeSky(64, 48);
    CancellationSource source;
    // The token is already cancelled when collection starts, so the exception must come from
    // collection and not depend on timing.
    source.cancel();
    EXPECT_THROW(Stretch::collectGHSStats(image, nullptr, LuminanceWeights::rec709, {1, 1, 1}, source.token()),
                 CancellationError);
}

}  // namespace
}  // namespace velnor
