/*
 * Checks the fitting maths behind the gradient removal on small inputs whose answers can be worked
 * out by hand. The cases follow the way the pieces build on one another: polynomial terms and
 * their value, the edge terms, the linear solver, the quantile regression and last the colour-cast
 * fit. A fit takes one row of terms and one level per point, and its coefficients come back in the
 * order that `terms` uses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/gradient/GradientRemover.hpp"

using namespace velnor;
using GR = GradientRemover;

namespace {

// The ASSERT leaves just this helper, not the calling test, but it keeps the loop from indexing
// past `want`. A tolerance of 0 demands exact equality.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "index " << i;
}

}  // namespace

TEST(GradientBasis, TermsAndPolynomialValues) {
    expectNear(GR::terms(0.5, -0.5, 2), {1, 0.5, -0.5, 0.25, -0.25, 0.25}, 0);
    EXPECT_EQ(GR::terms(0.3, 0.7, 0), std::vector<double>{1});
    for (int d = 0; d <= 6; ++d) EXPECT_EQ(GR::terms(0.1, 0.2, d).size(), static_cast<std::size_t>((d + 1) * (d + 2) / 2));
    // Degree-3 terms in order: u³, u²v, uv², v³.
    expectNear(GR::terms(2, 3, 3), {1, 2, 3, 4, 6, 9, 8, 12, 18, 27}, 0);

    const double u = 0.3, v = -0.6;
    EXPECT_EQ(GR::evalPoly(std::vector<double>{}, u, v), 0.0);
    EXPECT_EQ(GR::evalPoly(std::vector<double>{2}, u, v), 2.0);
    // A coefficient list may stop in the middle of a degree: four values reach u², and the missing
    // uv and v² count as 0.
    EXPECT_DOUBLE_EQ(GR::evalPoly(std::vector<double>{1, 2, 3, 4}, u, v), 1 + 2 * u + 3 * v + 4 * u * u);
    EXPECT_DOUBLE_EQ(GR::evalPoly(std::vector<double>{1, 2, 3, 4, 5, 6, 7}, u, v),
                     1 + 2 * u + 3 * v + 4 * u * u + 5 * u * v + 6 * v * v + 7 * u * u * u);
}

TEST(GradientBasis, BoundaryTermsActOnlyNearTheEdges) {
    // A ramp is the squared distance past 0.75 towards an edge, and 0 before it: 0.9 gives 0.15² =
    // 0.0225, −0.95 gives 0.2² = 0.04, and the corner entry is their product, 0.0009.
    expectNear(GR::boundaryTerms(0.9, -0.95), {0, 0, 0.0009, 0, 0.0225, 0, 0, 0.04}, 1e-15);
    const std::vector<double> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(GR::evalBoundary(eight, 0.5, -0.75), 0.0);
    // Seven coefficients give 0 even in a corner where the ramps act: unlike evalPoly, this takes
    // no partial list.
    EXPECT_EQ(GR::evalBoundary(std::vector<double>{1, 2, 3, 4, 5, 6, 7}, 0.95, 0.95), 0.0);
    // (−0.9, 0.8): lu = 0.0225, rv = 0.0025.
    EXPECT_DOUBLE_EQ(GR::evalBoundary(eight, -0.9, 0.8), 2 * 0.0225 * 0.0025 + 6 * 0.0225 + 7 * 0.0025);
}

TEST(SolveNormal, SolvesPivotsAndFallsBackOnSingularSystems) {
    // The second row is half the first, so elimination leaves a zero pivot. That unknown becomes
    // 0, and the first row then gives 4x = 2, x = 0.5.
    EXPECT_EQ(GR::solveNormal({4, 2, 2, 1}, {2, 1}, 2), (std::vector<double>{0.5, 0}));
    EXPECT_TRUE(GR::solveNormal({}, {}, 0).empty());
    // Needs a row exchange: [[0, 1], [2, 0]] x = [3, 4] → x = (2, 3).
    expectNear(GR::solveNormal({0, 1, 2, 0}, {3, 4}, 2), {2, 3}, 1e-15);
    expectNear(GR::solveNormal({4, 1, 0, 1, 3, 1, 0, 1, 2}, {5, 5, 3}, 3), {1, 1, 1}, 1e-12);
}

TEST(QuantileFit, BehavesAsALowerQuantileRegression) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> coord(-1, 1);
    GR::Rows rows;
    std::vector<double> plane, noisy;
    std::normal_distribution<double> gauss(0, 0.01);
    for (int i = 0; i < 60; ++i) {
        const double u = coord(rng), v = coord(rng);
        rows.push_back(GR::terms(u, v, 1));
        plane.push_back(0.2 + 0.05 * u - 0.03 * v);
        noisy.push_back(plane.back() + gauss(rng));
    }
    // Exact planes are fitted exactly for any tau.
    for (double tau : {0.1, 0.25, 0.5, 0.9}) expectNear(GR::fitQuantile(rows, plane, tau, 8, 0), {0.2, 0.05, -0.03}, 1e-9);
    // No reweighting is the plain least-squares fit.
    EXPECT_EQ(GR::fitQuantile(rows, noisy, 0.25, 0, 0), GR::fitLinear(rows, noisy, std::nullopt, 0));

    // Identical rows: the fit moves to the lower quartile, not the mean.
    GR::Rows ones(8, std::vector<double>{1.0});
    // At tau = 0.25 two of the eight values should lie below the fit, so any level from 2 to 3 is
    // optimal. Zero passes give the mean, 4.5; reweighting approaches the optimum step by step,
    // hence the slack of 1e-3.
    const std::vector<double> z{1, 2, 3, 4, 5, 6, 7, 8};
    const double mean = GR::fitQuantile(ones, z, 0.25, 0, 0)[0];
    const double quartile = GR::fitQuantile(ones, z, 0.25, 30, 0)[0];
    EXPECT_DOUBLE_EQ(mean, 4.5);
    EXPECT_GE(quartile, 2.0 - 1e-3);
    EXPECT_LE(quartile, 3.0 + 1e-3);
}

TEST(QuantileFit, WeightsAndRidgeEnterTheNormalEquations) {
    GR::Rows rows{{1, 0}, {1, 1}, {1, 2}};
    const std::vector<double> z{1, 3, 11};
    // Weighting the last point down pulls the line to the first two.
    const auto weighted = GR::fitLinear(rows, z, std::vector<double>{1, 1, 1e-12}, 0);
    // The first two points give 1 + 2x, which predicts 5 at x = 2 instead of 11; the weight of
    // 1e-12 makes that miss negligible.
    expectNear(weighted, {1, 2}, 1e-6);
    // A large ridge shrinks every coefficient towards 0.
    const auto ridged = GR::fitLinear(rows, z, std::nullopt, 1e9);
    EXPECT_LT(std::abs(ridged[0]) + std::abs(ridged[1]), 1e-6);

    std::vector<std::array<double, 3>> points;
    for (double u : {-1.0, -0.3, 0.4, 1.0})
        for (double v : {-1.0, 0.0, 0.8}) points.push_back({u, v, 0.1 + 0.2 * u * v - 0.05 * v * v});
    expectNear(GR::fitPolyQuantile(points, 2, 0.25, 8), {0.1, 0, 0, 0, 0.2, -0.05}, 1e-9);
}

TEST(ColorCastFit, EdgeCases) {
    const std::vector<double> us{-0.5, 0.0, 0.5, -0.5, 0.5}, vs{-0.5, 0.5, -0.5, 0.5, 0.0};
    GR::Channels medians(3, std::vector<double>(5));
    GR::Channels models{{0.1, 0.01}, {0.2, 0.0, 0.02}, {0.3}};
    for (std::size_t k = 0; k < 5; ++k)
        for (std::size_t c = 0; c < 3; ++c) medians[c][k] = GR::evalPoly(models[c], us[k], vs[k]);

    // A tiny pedestal luminance fits no cast.
    const auto none = GR::fitColorCast(us, vs, medians, models, std::vector<double>{0, 0, 0.0001}, 2, 0.25, 8);
    // An empty model, not a list of zeros, marks the skipped fit. The luminance here is 0.0722 ·
    // 0.0001, about 7e-6.
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_TRUE(none.models[c].empty());
        EXPECT_EQ(none.means[c], 0.0);
        EXPECT_EQ(none.spans[c], 0.0);
    }
    // Levels that the models already explain leave a zero cast.
    const auto zero = GR::fitColorCast(us, vs, medians, models, std::vector<double>{0.1, 0.2, 0.3}, 1, 0.25, 8);
    for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(zero.models[c].size(), 3u);
        for (double coefficient : zero.models[c]) EXPECT_NEAR(coefficient, 0.0, 1e-12);
        EXPECT_NEAR(zero.means[c], 0.0, 1e-12);
        EXPECT_NEAR(zero.spans[c], 0.0, 1e-12);
    }
}

TEST(ColorCastFit, FindsAColourTiltButNotAPureBrightnessChange) {
    std::vector<double> us, vs;
    for (double u = -0.9; u <= 0.91; u += 0.3)
        for (double v = -0.9; v <= 0.91; v += 0.3) {
            us.push_back(u);
            vs.push_back(v);
        }
    const std::size_t n = us.size();
    const std::vector<double> pedestal{0.1, 0.2, 0.3};
    const GR::Channels flatModels{{0.1}, {0.2}, {0.3}};
    GR::Channels brighter(3, std::vector<double>(n)), tinted(3, std::vector<double>(n));
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < 3; ++c) {
            // Brightness in the pedestal's colour: residual proportional to the pedestal.
            brighter[c][k] = pedestal[c] * (1 + 0.1 * us[k]);
            // A red tilt across the frame.
            tinted[c][k] = pedestal[c] + (c == 0 ? 0.01 * us[k] : 0.0);
        }
    // The residual's luminance is 0.1·u of the pedestal's, and taking that share of the pedestal
    // out of each channel leaves nothing.
    const auto noCast = GR::fitColorCast(us, vs, brighter, flatModels, pedestal, 1, 0.25, 8);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(noCast.spans[c], 0.0, 1e-9);
    const auto cast = GR::fitColorCast(us, vs, tinted, flatModels, pedestal, 1, 0.25, 8);
    // The red tilt minus its luminance share: 0.01·(1 − 0.2126·0.1/P) per unit u.
    const double P = 0.2126 * 0.1 + 0.7152 * 0.2 + 0.0722 * 0.3;
    EXPECT_NEAR(cast.models[0][1], 0.01 * (1 - 0.2126 * 0.1 / P), 1e-6);
    // Green has no tilt of its own, but removing the luminance of red's tilt in the pedestal's
    // colour gives it a negative slope: about −0.0023 against red's +0.0089.
    EXPECT_NEAR(cast.models[1][1], -0.01 * 0.2126 * 0.2 / P, 1e-6);
    // The span is measured over the boxes, u from −0.9 to 0.9, hence 1.8 and not 2.
    EXPECT_NEAR(cast.spans[0], 1.8 * 0.01 * (1 - 0.2126 * 0.1 / P), 1e-6);
}
