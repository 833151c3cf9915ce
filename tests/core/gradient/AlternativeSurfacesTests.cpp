/*
 * Tests two alternatives in the gradient remover: a thin-plate surface in place of a polynomial,
 * and one gradient shape shared by the channels in place of a free fit for each. The first tests
 * call the knot layout and the fitting functions directly with small inputs that can be worked by
 * hand. The later ones run the whole removal on synthetic skies with a known gradient, then check
 * how flat each channel became and what the log line reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/gradient/GradientRemover.hpp"
#include "tests/core/gradient/GradientTestImages.hpp"

using namespace velnor;
using GR = GradientRemover;
using test::LogLines;

namespace {

// The width divides evenly, 1920 / 96 = 20, but 1280 / 96 is 13.3, so the 14th row of boxes is
// only 32 px high. The 280 boxes expected in the log lines are 20 × 14.
constexpr std::int64_t kW = 1920, kH = 1280;  // 20 × 14 boxes of 96

// Structure masking is off so that the gradient itself is not masked out as structure and the box
// count stays at the full grid.
GR removerWith(GR::Surface surface, GR::ColorFreedom freedom = GR::ColorFreedom::perChannel()) {
    GR r(96, 1.5, 4, 2, freedom);
    r.surface = surface;
    r.masksStructure = false;
    return r;
}

// Largest minus smallest value of each channel over a sparse set of live pixels.
std::array<double, 3> channelRanges(const ImageBuffer& image) {
    std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
    // The steps 29 and 31 share no factor with the 96 px box size, so the samples fall at varying
    // places inside the boxes instead of repeating one position.
    for (std::int64_t y = 3; y < image.height; y += 29)
        for (std::int64_t x = 3; x < image.width; x += 31)
            for (int c = 0; c < 3; ++c) {
                const float* p = image.pixels.data() + image.index(x, y);
                // Written as a negated comparison so that a NaN luminance is skipped too.
                if (!(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] > 0)) continue;  // uncovered
                const double v = p[c];
                lo[c] = std::min(lo[c], v);
                hi[c] = std::max(hi[c], v);
            }
    return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

}  // namespace

TEST(ThinPlate, KnotLattice) {
    const auto corners = GR::thinPlateKnots(4, 4);
    EXPECT_EQ(corners, (std::vector<GR::Knot>{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}));
    const auto knots = GR::thinPlateKnots(40, 27);
    // Ten by seven cells have 11 × 8 = 88 corners. Knots run along u first, 2 / 10 = 0.2 apart, so
    // knot 1 is at u = -0.8 and knot 11 starts the second row.
    EXPECT_EQ(knots.size(), 88u);  // kc = 10, kr = 7
    EXPECT_EQ(knots[1], (GR::Knot{-0.8, -1}));
    EXPECT_DOUBLE_EQ(knots[11].v, -1 + 2.0 / 7);
    // Even a grid with no rows gets at least one cell each way, hence the four corners.
    EXPECT_EQ(GR::thinPlateKnots(1, 0).size(), 4u);
}

TEST(ThinPlate, RidgeIsRelativeToTheMaskedDiagonal) {
    // Two coefficients, ridge on the second only: A = [[3, 3], [3, 5]], b = [6, 10] (z = 1 + x).
    const GR::Rows rows{{1, 0}, {1, 1}, {1, 2}};
    const std::vector<double> z{1, 2, 3};
    const auto plain = GR::fitLinearRidged(rows, z, std::nullopt, {false, false}, 7);
    EXPECT_NEAR(plain[0], 1, 1e-12);
    EXPECT_NEAR(plain[1], 1, 1e-12);
    // lambda 1 adds 5 (the mean masked diagonal) to A[1][1]: [[3, 3], [3, 10]] x = [6, 8].
    const auto ridged = GR::fitLinearRidged(rows, z, std::nullopt, {false, true}, 1);
    // The determinant is 3 · 10 - 3 · 3 = 21, giving (60 - 24) / 21 = 12/7 and (24 - 18) / 21 =
    // 2/7.
    EXPECT_NEAR(ridged[0], 12.0 / 7, 1e-12);
    EXPECT_NEAR(ridged[1], 2.0 / 7, 1e-12);
    // The ridge is scaled by the data: doubling every row's weight gives the same answer.
    const auto weighted = GR::fitLinearRidged(rows, z, std::vector<double>{2, 2, 2}, {false, true}, 1);
    // Doubling the weights doubles the matrix, the right side and the mean diagonal, so the ridge
    // becomes 10 and the factor of 2 cancels.
    EXPECT_NEAR(weighted[1], 2.0 / 7, 1e-12);
}

TEST(ThinPlate, LargeSmoothingTendsToTheRobustPlane) {
    std::vector<double> us, vs, z;
    for (double u = -0.95; u < 1; u += 0.1)
        for (double v = -0.9; v < 1; v += 0.2) {
            us.push_back(u);
            vs.push_back(v);
            z.push_back(0.1 + 0.02 * u - 0.01 * v + 0.005 * std::sin(3 * u) * std::cos(2 * v));
        }
    const auto knots = GR::thinPlateKnots(20, 10);
    const auto stiff = GR::fitThinPlate(us, vs, z, knots, 1e9, 1.0, 1e-6);
    const auto loose = GR::fitThinPlate(us, vs, z, knots, 1e-6, 1.0, 1e-6);
    double stiffWeights = 0, looseWeights = 0;
    // The first three coefficients are the plane (constant, u slope, v slope); the knot weights
    // that bend the surface start at index 3.
    for (std::size_t j = 3; j < stiff.size(); ++j) {
        stiffWeights += std::abs(stiff[j]);
        looseWeights += std::abs(loose[j]);
    }
    EXPECT_LT(stiffWeights, 1e-9);
    EXPECT_GT(looseWeights, 1e-4);
    // The sine ripple has a least-squares slope of its own along u, about 0.0024, so the fitted
    // slope need not be exactly 0.02 and the tolerance has to leave room for that.
    EXPECT_NEAR(stiff[1], 0.02, 3e-3);
    EXPECT_NEAR(stiff[2], -0.01, 3e-3);
}

TEST(ThinPlate, ReproducesASmoothSurfaceAndKeepsUncoveredPixels) {
    auto sky = [](double u, double v) {
        const double shape = 0.5 * std::sin(1.5 * u) * std::cos(v) + 0.3 * u * v * v + 0.2 * std::exp(-u * u - v * v);
        return std::array<double, 3>{0.05 + 0.02 * shape, 0.06 + 0.015 * shape, 0.07 + 0.01 * shape};
    };
    auto image = test::skyImage(kW, kH, sky);
    // Red at -0.3 with green and blue at 0 gives a luminance of about -0.06, which marks this
    // corner as uncovered. It must neither pull on the fit nor be changed by it.
    for (std::int64_t y = 0; y < 10; ++y)
        for (std::int64_t x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c)
                image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] = c == 0 ? -0.3f : 0.0f;
    LogLines log;
    const auto result = removerWith(GR::Surface::thinPlate(1e-6))
                            .remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none)
                            .image;
    ASSERT_EQ(log.lines.size(), 1u);
    std::array<double, 3> pedestal{};
    // A return of 3 proves that the fixed text up to the last pedestal matched as well. The 30
    // knots are 6 × 5, and a smoothing of 1e-6 prints as 0.000.
    EXPECT_EQ(std::sscanf(log.lines[0].c_str(),
                          "Gradient removed, thin-plate (280 sky boxes, 30 knots, smoothing 0.000, pedestal %lf/%lf/%lf)",
                          &pedestal[0], &pedestal[1], &pedestal[2]),
              3)
        << log.lines[0];
    // At the frame centre the shape is 0.2, so red, for example, should be near 0.05 + 0.02 · 0.2
    // = 0.054.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pedestal[c], sky(0, 0)[c], 0.01);
    // The corrected sky is flat to 4 % of the span it had, out to the frame edges beyond the outermost
    // box centres; a stiff (plane-only) surface is not.
    const auto before = channelRanges(image);
    const auto ranges = channelRanges(result);
    for (int c = 0; c < 3; ++c) EXPECT_LT(ranges[c], 0.04 * before[c]) << c;
    const auto stiff = removerWith(GR::Surface::thinPlate(1e9)).remove(image, {});
    EXPECT_GT(channelRanges(stiff)[0], 0.2 * before[0]);
    for (std::int64_t y = 0; y < 10; ++y)
        for (std::int64_t x = 0; x < 10; ++x) EXPECT_EQ(result.pixels[static_cast<std::size_t>(image.index(x, y))], -0.3f);
    for (float v : result.pixels) ASSERT_TRUE(v >= 0 || v == -0.3f);

    // The token reports cancellation from the start, so the removal must throw, and no success
    // line may have been logged by then.
    CancellationToken cancelled([] { return true; });
    LogLines none;
    EXPECT_THROW(removerWith(GR::Surface::thinPlate(1e-4)).remove(image, {}, {}, std::nullopt, none.sink(), cancelled),
                 CancellationError);
    EXPECT_TRUE(none.lines.empty());
}

TEST(SharedShape, ChannelsLoseOneShapeInTheirOwnProportion) {
    auto shape = [](double u, double v) { return 0.01 * u + 0.008 * v * v - 0.004 * u * v; };
    // Red and green carry the shape at strengths 1 and 0.6, blue carries none.
    auto sky = [&](double u, double v) {
        const double h = shape(u, v);
        return std::array<double, 3>{0.05 + h, 0.06 + 0.6 * h, 0.07};
    };
    const auto image = test::skyImage(kW, kH, sky, 5e-5);
    LogLines log;
    const auto result = removerWith(GR::Surface::polynomial(), GR::ColorFreedom::sharedShape(false))
                            .remove(image, {}, {}, std::nullopt, log.sink(), CancellationToken::none)
                            .image;
    ASSERT_EQ(log.lines.size(), 1u);
    double scale[3];
    char tail[64] = {0};
    ASSERT_EQ(std::sscanf(log.lines[0].c_str(),
                          "Gradient removed, shared shape (280 sky boxes, channel scale %lf/%lf/%lf%63[^\n]", &scale[0],
                          &scale[1], &scale[2], tail),
              4)
        << log.lines[0];
    EXPECT_STREQ(tail, ")");
    // The scales are relative to the shape's strength in luminance, 0.2126 + 0.7152 · 0.6 = 0.642.
    // Red therefore comes to about 1.558, green to 0.935, and blue, which has no gradient, to 0.
    const double lumStrength = 0.2126 + 0.7152 * 0.6;
    EXPECT_NEAR(scale[0], 1 / lumStrength, 0.002);
    EXPECT_NEAR(scale[1], 0.6 / lumStrength, 0.002);
    EXPECT_NEAR(scale[2], 0.0, 0.002);
    const auto ranges = channelRanges(result);
    for (int c = 0; c < 3; ++c) EXPECT_LT(ranges[c], 6e-4) << c;  // noise ±5e-5 over a spread of ~2e-2
}

TEST(SharedShape, OwnPlanesTakeOffEachChannelsTilt) {
    // Red tilts along v and blue along u, on top of a common bowl shape. One shared shape with a
    // scale per channel cannot follow both tilts, so a clear remainder must stay unless each
    // channel also has its own plane.
    auto sky = [](double u, double v) {
        const double h = 0.004 * u * u + 0.003 * v * v;
        return std::array<double, 3>{0.05 + h + 0.002 * v, 0.06 + 0.8 * h, 0.07 + 0.5 * h - 0.0015 * u};
    };
    const auto image = test::skyImage(kW, kH, sky);
    LogLines planeLog, shapeLog;
    const auto withPlanes = removerWith(GR::Surface::polynomial(), GR::ColorFreedom::sharedShape(true))
                                .remove(image, {}, {}, std::nullopt, planeLog.sink(), CancellationToken::none);
    const auto shapeOnly = removerWith(GR::Surface::polynomial(), GR::ColorFreedom::sharedShape(false))
                               .remove(image, {}, {}, std::nullopt, shapeLog.sink(), CancellationToken::none);
    ASSERT_EQ(planeLog.lines.size(), 1u);
    EXPECT_NE(planeLog.lines[0].find(", own plane per channel)"), std::string::npos) << planeLog.lines[0];
    EXPECT_EQ(shapeLog.lines[0].find("own plane"), std::string::npos);
    const auto planeRanges = channelRanges(withPlanes.image);
    const auto shapeRanges = channelRanges(shapeOnly.image);
    for (int c = 0; c < 3; ++c) EXPECT_LT(planeRanges[c], 2e-4) << c;
    EXPECT_GT(std::max(shapeRanges[0], shapeRanges[2]), 1e-3);
}
