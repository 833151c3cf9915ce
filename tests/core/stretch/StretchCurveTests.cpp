/*
 * Checks the stretch from its single-value curves up to whole rendered images and the automatic
 * black level. Curves are small types with a value method, so they can be nested in wrappers,
 * sampled into a lookup table or handed to the pixel kernel. The kernel tests recompute gains,
 * offsets, colour grip and contrast by hand on tiny images, or compare two renders of one seeded
 * image. Exact comparisons are used where a setting must have no effect at all, and tolerances
 * where rounding is expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/stretch/CurveTable.hpp"
#include "core/stretch/Stretch.hpp"
#include "core/stretch/StretchCurve.hpp"
#include "core/stretch/StretchEvaluation.hpp"

namespace velnor {
namespace {

struct Identity {
    double value(double x) const { return x; }
};
// Reaches only 0.4 at x = 1, so it has no half-value point between 0 and 1.
struct Dim {
    double value(double x) const { return 0.4 * x; }
};
// Agrees with the identity only at 0 and 1, so a blend or wrapper that picks the wrong branch
// shows up in between.
struct Square {
    double value(double x) const { return x * x; }
};

TEST(ContrastCurve, LeavesLevelsAloneWhereItShould) {
    struct Case {
        double x, pivot, slope;
    };
    // In turn: slope 1, x at or below 0, x at or above 1, and a pivot at or above 1. Each must
    // return x itself, hence the exact comparison.
    for (const Case& c : {Case{0.3, 0.2, 1.0}, Case{0.0, 0.2, 1.5}, Case{-0.1, 0.2, 1.5}, Case{1.0, 0.2, 1.5},
                          Case{1.3, 0.2, 0.7}, Case{0.5, 1.0, 1.5}, Case{0.5, 1.2, 1.5}}) {
        EXPECT_EQ(Stretch::contrastCurve(c.x, c.pivot, c.slope), c.x) << c.x << " " << c.pivot << " " << c.slope;
    }
}

TEST(ContrastCurve, NegativePivotActsAsZero) {
    for (double x : {0.1, 0.5, 0.9}) {
        // With the pivot at 0 only the upper branch is left: x = 0.5 gives 1 - 0.5^1.6, about
        // 0.67.
        EXPECT_DOUBLE_EQ(Stretch::contrastCurve(x, -0.2, 1.6), 1 - std::pow(1 - x, 1.6));
        EXPECT_DOUBLE_EQ(Stretch::contrastCurve(x, -0.2, 1.6), Stretch::contrastCurve(x, 0.0, 1.6));
    }
}

TEST(ContrastCurve, KeepsThePivotAndIsMonotone) {
    for (double slope : {0.5, 0.8, 1.3, 2.0}) {
        EXPECT_NEAR(Stretch::contrastCurve(0.15, 0.15, slope), 0.15, 1e-15);
        // Starting at 0 with a strict comparison also requires the first output to be positive.
        double previous = 0;
        for (int i = 1; i < 1000; ++i) {
            const double y = Stretch::contrastCurve(i / 1000.0, 0.15, slope);
            ASSERT_GT(y, previous);
            previous = y;
        }
    }
    // Slopes above 1 darken below the pivot and brighten above it.
    EXPECT_LT(Stretch::contrastCurve(0.1, 0.15, 1.5), 0.1);
    EXPECT_GT(Stretch::contrastCurve(0.5, 0.15, 1.5), 0.5);
}

TEST(Curves, IdentitiesAndEnds) {
    // A strength of 0 must give the identity, also for inputs outside 0 to 1.
    const NormalizedAsinh none(0, 1);
    for (double x : {-0.5, 0.0, 0.3, 1.0, 2.0}) {
        EXPECT_EQ(none.value(x), x);
        EXPECT_EQ((IdentityBlend<Square>{0.0, {}}.value(x)), x);
        EXPECT_EQ((OutputBlackPoint<Square>{0.0, {}}.value(x)), x * x);
        EXPECT_EQ((IdentityBlend<Square>{1.0, {}}.value(x)), x * x);
        // A blend amount that is not a number counts as 1, the full curve.
        EXPECT_EQ((IdentityBlend<Square>{std::numeric_limits<double>::quiet_NaN(), {}}.value(x)), x * x);
        // Even with a black point of 0 negative inputs are cut to 0, so this is not a plain
        // identity.
        EXPECT_EQ((HMSTransfer<Identity>{0.0, {}}.value(x)), x < 0 ? 0.0 : x);
    }
    // A quarter of the way from x = 0.5 to the curve's 0.25, which is 0.4375.
    EXPECT_DOUBLE_EQ((IdentityBlend<Square>{0.25, {}}.value(0.5)), 0.5 + 0.25 * (0.25 - 0.5));
    for (double d : {0.5, 10.0, 1000.0, 1e6}) {
        const NormalizedAsinh curve(d, 1);
        EXPECT_NEAR(curve.value(0), 0, 1e-15);
        EXPECT_NEAR(curve.value(1), 1, 1e-15);
        // Starts below 0 so that the value at x = 0 passes the strict comparison.
        double previous = -1;
        for (int i = 0; i <= 1000; ++i) {
            const double y = curve.value(i / 1000.0);
            ASSERT_GT(y, previous) << d;
            previous = y;
        }
    }
}

TEST(Curves, BlackPointAndBlackLevel) {
    const HMSTransfer<Identity> transfer{0.2, {}};
    // (0.6 - 0.2) / (1 - 0.2) = 0.5: the range above the black point is widened to fill 0 to 1.
    EXPECT_DOUBLE_EQ(transfer.value(0.6), 0.5);
    EXPECT_EQ(transfer.value(0.1), 0.0);
    EXPECT_EQ(transfer.value(std::numeric_limits<double>::quiet_NaN()), 0.0);
    const OutputBlackPoint<Identity> level{0.2, {}};
    EXPECT_DOUBLE_EQ(level.value(0.6), 0.5);
    EXPECT_EQ(level.value(0.1), 0.0);
    EXPECT_DOUBLE_EQ(level.value(1.0), 1.0);
}

TEST(CurveTable, ScaleIsTheHalfValuePoint) {
    EXPECT_NEAR(CurveTable<Identity>(Identity{}).scale, 0.5, 1e-12);
    // The curve never reaches 0.5 in range, so the scale falls back to 1.
    EXPECT_EQ(CurveTable<Dim>(Dim{}).scale, 1.0);
    const NormalizedAsinh asinh(300, 1);
    const CurveTable<NormalizedAsinh> table(asinh);
    EXPECT_NEAR(asinh.value(table.scale), 0.5, 1e-12);
}

TEST(CurveTable, ExactAtTheEndsAndAtTheSamples) {
    const NormalizedAsinh asinh(500, 1);
    const CurveTable<NormalizedAsinh> table(asinh);
    // 16384 intervals need one more sample, so that both ends are stored.
    ASSERT_EQ(table.samples.size(), 16385u);
    // Values at the ends and outside the range must match the curve bit for bit, without
    // interpolation error.
    for (double x : {0.0, 1.0, -0.25, 1.5, 3.0}) EXPECT_EQ(table.value(x), asinh.value(x)) << x;
    for (int i : {1, 7, 100, 8192, 16000, 16383}) {
        // Inverts the table's spacing to find the x of sample i. Sample 16384 lands on x = 1, and
        // a small scale crowds samples near black: with scale 0.01, sample 8192 lies at x = 0.01 /
        // 1.02, about 0.0098.
        const double t = (static_cast<double>(i) / 16384) / (table.scale + 1);
        const double x = table.scale * t / (1 - t);
        EXPECT_NEAR(table.value(x), table.samples[i], 1e-9) << i;
    }
    const std::vector<float> preview = table.previewTable();
    ASSERT_EQ(preview.size(), table.samples.size());
    EXPECT_EQ(preview[9000], static_cast<float>(table.samples[9000]));
}

TEST(CurveTable, InterpolationStaysCloseToTheCurve) {
    for (double d : {5.0, 200.0, 20000.0}) {
        const NormalizedAsinh asinh(d, 1);
        const CurveTable<NormalizedAsinh> table(asinh);
        double worst = 0;
        for (int i = 1; i < 20000; ++i) {
            // Cubing crowds the probes near 0, where the asinh is steepest: i = 2000 probes x =
            // 0.001.
            const double x = std::pow(i / 20000.0, 3);
            worst = std::max(worst, std::abs(table.value(x) - asinh.value(x)));
        }
        EXPECT_LT(worst, 1e-4) << d;
    }
}

// The fixed seed gives the renders under comparison the same input. The range starts slightly
// below 0 so that negative samples are exercised too.
ImageBuffer randomImage(std::int64_t w, std::int64_t h, std::uint32_t seed) {
    ImageBuffer image(w, h);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.01f, 0.4f);
    for (float& v : image.pixels) v = uniform(random);
    return image;
}

TEST(StretchKernel, BlackPixelsStayBlackEvenWithoutGrip) {
    ImageBuffer image(2, 1, {0.0f, 0.0f, 0.0f, 0.01f, 0.02f, 0.03f});
    const NormalizedAsinh curve(100, 1);
    // Offsets larger than the second pixel's values: its gained channels are all 0.
    const auto out = Stretch::applyStretch(image, {1, 1, 1}, {0.05, 0.05, 0.05}, 0.0, LuminanceWeights::rec709, curve,
                                           1.3, 0.1, Parallelism::full, true);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(StretchKernel, FullGripKeepsColourRatios) {
    ImageBuffer image(1, 1, {0.02f, 0.01f, 0.005f});
    const NormalizedAsinh curve(50, 1);
    // The gain is applied before the offset is subtracted: red becomes 1.2 · 0.02 - 0.001 = 0.023.
    // All channels are then multiplied by one factor, the curve's lift of the luminance, which
    // keeps red to green at 2.3.
    const auto out = Stretch::applyStretch(image, {1.2, 1, 0.9}, {0.001, 0, 0}, 1.0, LuminanceWeights::rec709, curve,
                                           1.0, 0.0, Parallelism::single, false);
    const double r = 1.2 * 0.02f - 0.001, g = 0.01f, b = 0.9 * 0.005f;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double k = curve.value(y) / y;
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(k * r));
    EXPECT_FLOAT_EQ(out[1], static_cast<float>(k * g));
    EXPECT_FLOAT_EQ(out[2], static_cast<float>(k * b));
}

TEST(StretchKernel, ZeroGripStretchesChannelsSeparately) {
    ImageBuffer image(1, 1, {0.02f, 0.01f, 0.005f});
    const NormalizedAsinh curve(50, 1);
    // With grip 0 each channel goes through the curve by itself, so the colour ratios are not
    // kept.
    const auto out = Stretch::applyStretch(image, {1, 1, 1}, {0, 0, 0}, 0.0, LuminanceWeights::rec709, curve, 1.0,
                                           0.0, Parallelism::single, false);
    EXPECT_FLOAT_EQ(out[0], static_cast<float>(curve.value(0.02f)));
    EXPECT_FLOAT_EQ(out[1], static_cast<float>(curve.value(0.01f)));
    EXPECT_FLOAT_EQ(out[2], static_cast<float>(curve.value(0.005f)));
}

TEST(StretchKernel, PivotOnlyMattersWithContrast) {
    const ImageBuffer image = randomImage(50, 20, 5);
    const NormalizedAsinh curve(80, 1);
    auto render = [&](double contrast, double pivot) {
        return Stretch::applyStretch(image, {1, 1, 1}, {0, 0, 0}, 0.6, LuminanceWeights::rec709, curve, contrast,
                                     pivot, Parallelism::full, true);
    };
    // A contrast of 1 leaves levels alone, so moving the pivot must not change a single sample.
    EXPECT_EQ(render(1.0, 0.1), render(1.0, 0.7));
    EXPECT_NE(render(1.5, 0.1), render(1.5, 0.7));
}

TEST(StretchKernel, HighlightShoulderBoundsTheOutput) {
    const ImageBuffer image = randomImage(40, 30, 9);
    // The brightest inputs, near 0.4, become about 2.4 after the gain of 6. The last argument of
    // the two calls below decides whether the result is held to 1.
    const NormalizedAsinh curve(40, 1);
    // Large gains push many pixels past the curve's range.
    const auto loose = Stretch::applyStretch(image, {6, 6, 6}, {0, 0, 0}, 0.5, LuminanceWeights::rec709, curve, 1.2,
                                             0.2, Parallelism::full, false);
    const auto bound = Stretch::applyStretch(image, {6, 6, 6}, {0, 0, 0}, 0.5, LuminanceWeights::rec709, curve, 1.2,
                                             0.2, Parallelism::full, true);
    EXPECT_GT(*std::max_element(loose.begin(), loose.end()), 1.0f);
    EXPECT_LE(*std::max_element(bound.begin(), bound.end()), 1.0f);
    EXPECT_GE(*std::min_element(loose.begin(), loose.end()), 0.0f);
    EXPECT_GE(*std::min_element(bound.begin(), bound.end()), 0.0f);
}

TEST(StretchKernel, NonNumbersCountAsZeroAndParallelismDoesNotChangeTheResult) {
    ImageBuffer image = randomImage(37, 301, 11);
    // Index 5 is one channel of pixel 1, while 3000 to 3002 are all three channels of pixel 1000.
    // One bad channel and a fully bad pixel are both covered.
    image.pixels[5] = std::numeric_limits<float>::quiet_NaN();
    image.pixels[3000] = std::numeric_limits<float>::quiet_NaN();
    image.pixels[3001] = std::numeric_limits<float>::quiet_NaN();
    image.pixels[3002] = std::numeric_limits<float>::quiet_NaN();
    const NormalizedAsinh curve(60, 1);
    std::vector<std::vector<float>> results;
    for (Parallelism p : {Parallelism::single, Parallelism::half, Parallelism::full})
        results.push_back(Stretch::applyStretch(image, {1, 1, 1}, {0, 0, 0}, 0.5, LuminanceWeights::rec709, curve, 1.4,
                                                0.1, p, true));
    // Exact equality: the number of workers may change the speed but not one bit of the output.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    for (float v : results[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(results[0][3000], 0.0f);
}

TEST(StretchKernel, PreconditionsOnGainsAndOffsets) {
    const ImageBuffer image(2, 2);
    // Two gains for three channels must be rejected with an exception before anything is rendered.
    EXPECT_THROW(Stretch::applyStretch(image, {1, 1}, {0, 0, 0}, 1, LuminanceWeights::rec709, Identity{}, 1, 0,
                                       Parallelism::single, false),
                 PreconditionError);
}

TEST(AutoBlackLevel, Cases) {
    EXPECT_EQ(Stretch::autoBlackLevel({}), 0.0);
    // Two samples do not make up one RGB pixel, so this counts as empty.
    EXPECT_EQ(Stretch::autoBlackLevel({0.3f, 0.3f}), 0.0);

    const std::size_t n = 100000;  // threshold: 10 pixels
    std::vector<float> bright(n * 3, 0.8f);
    // A bright frame would allow a higher level, but the result is capped.
    EXPECT_EQ(Stretch::autoBlackLevel(bright), Stretch::blackLevelMaximum);

    std::vector<float> level(n * 3, 0.3f);
    for (std::size_t i = 0; i < n; ++i) level[i * 3 + 1] = 0.1f;  // the brightest channel decides
    // 0.3 · 65535 is about 19660.5, so the pixels fall in bin 19660 and the level is 19659 /
    // 65535, one bin below them.
    const double bin = std::floor(0.3f * 65535.0f);
    EXPECT_DOUBLE_EQ(Stretch::autoBlackLevel(level), (bin - 1) / 65535.0);

    // Eleven black pixels exceed the threshold at bin 0.
    for (std::size_t i = 0; i < 11; ++i) level[i * 3] = level[i * 3 + 1] = level[i * 3 + 2] = 0.0f;
    // More than 10 pixels in bin 0 leave nothing that can be cut, so the level stays at 0.
    EXPECT_EQ(Stretch::autoBlackLevel(level), 0.0);
    // Ten do not: the level comes from the next populated bin.
    level[30] = level[31] = level[32] = 0.3f;
    EXPECT_DOUBLE_EQ(Stretch::autoBlackLevel(level), (bin - 1) / 65535.0);
}

// The level as the finished picture shows it: after the level, at most 0.01 %
// of the pixels round to black at 8 bits, and the sky keeps half its brightness.
TEST(VisibleAutoBlackLevel, ClipsTheEightBitPictureAndSparesTheSky) {
    EXPECT_EQ(Stretch::visibleAutoBlackLevel({}), 0.0);
    struct Case {
        const char* name;
        float sky, spread;    // brightest channels spread evenly over sky ± spread
        std::size_t zeros;    // pixels black before any level
        double expected;      // the level, or -1 where only the promises are checked
    };
    const std::size_t n = 100000;
    // The smooth sky is bound by its brightness: keeping half of 0.25 allows a level of at most
    // 0.125 / 0.875, about 0.143. The noisy sky is bound by clipping, as its darkest peaks start
    // at 0.05. Eleven zeros exceed the 10 pixels allowed, which forces the level to 0.
    for (const Case& c : {Case{"smooth sky", 0.25f, 0.002f, 0, -1}, Case{"noisy sky", 0.15f, 0.1f, 0, -1},
                          Case{"black border", 0.2f, 0.05f, 11, 0.0}}) {
        std::vector<float> picture(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const float peak = i < c.zeros ? 0.0f : c.sky + c.spread * (2.0f * static_cast<float>(i) / n - 1.0f);
            // Red and blue stay below the peak, so green is the brightest channel and can be used
            // alone when counting black pixels.
            picture[i * 3] = peak * 0.5f;
            picture[i * 3 + 1] = peak;
            picture[i * 3 + 2] = peak * 0.8f;
        }
        const double level = Stretch::visibleAutoBlackLevel(picture);
        if (c.expected >= 0) {
            EXPECT_EQ(level, c.expected) << c.name;
        }
        // Counts pixels that round to 0 at 8 bits once the level is subtracted and the rest is
        // rescaled; a value below 0.5 / 255 does so.
        std::size_t black = 0;
        for (std::size_t i = 0; i < n; ++i)
            black += (picture[i * 3 + 1] - level) / (1 - level) < 0.5 / 255 ? 1 : 0;
        EXPECT_LE(black, c.zeros > 0 ? c.zeros : n / 10000) << c.name;
        // The small slack allows for rounding of the level itself.
        EXPECT_GE((c.sky - level) / (1 - level), c.sky / 2 - 1e-4) << c.name;
        EXPECT_GE(level, c.expected >= 0 ? c.expected : c.sky / 4) << c.name << ": the level still darkens";
    }
}

TEST(StretchEvaluation, Presets) {
    // Export and tile use the exact curve and differ only in parallelism; the proxy trades
    // exactness for the table.
    EXPECT_EQ(StretchEvaluation::export_, (StretchEvaluation{StretchEvaluation::Curve::exact, Parallelism::full}));
    EXPECT_EQ(StretchEvaluation::tile, (StretchEvaluation{StretchEvaluation::Curve::exact, Parallelism::half}));
    EXPECT_EQ(StretchEvaluation::proxy, (StretchEvaluation{StretchEvaluation::Curve::table, Parallelism::half}));
}

}  // namespace
}  // namespace velnor
