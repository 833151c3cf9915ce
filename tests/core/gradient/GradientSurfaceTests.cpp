/*
 * Checks how a GradientSurface is evaluated and taken off a picture. Each channel has its own
 * polynomial coefficients, edge coefficients and pedestal. On a live pixel the result is the value
 * minus both terms plus the pedestal, held at zero or above. The subtraction returns a new picture
 * and must notice a cancellation even when its work is already done.
 */
#include <gtest/gtest.h>

#include "core/gradient/GradientSurface.hpp"

using namespace velnor;

namespace {

ImageBuffer uniform(std::int64_t W, std::int64_t H, float value) {
    return ImageBuffer(W, H, std::vector<float>(static_cast<std::size_t>(W * H * 3), value));
}

}  // namespace

TEST(GradientSurface, PolynomialStopsAtTheShorterOfListAndDegree) {
    const std::vector<double> c{1, 2, 3, 4, 5, 6};
    EXPECT_DOUBLE_EQ(GradientSurface::polynomial(c, 1, 0.5, 0.25), 1 + 2 * 0.5 + 3 * 0.25);
    // Four coefficients end inside degree 2: the terms 1, u, v and u² give 1 + 2·0.5 + 3·0.25 +
    // 4·0.25, and the missing ones count as nothing.
    EXPECT_DOUBLE_EQ(GradientSurface::polynomial(std::span<const double>(c.data(), 4), 2, 0.5, 0.25), 1 + 1 + 0.75 + 1);
    // The smallest degree that has room for the count: degree 1 holds 3 terms and degree 2 holds
    // 6, so 4 coefficients need degree 2.
    EXPECT_EQ(GradientSurface::degreeForCount(4), 2);
    EXPECT_EQ(GradientSurface::degreeForCount(28), 6);
    EXPECT_EQ(GradientSurface::degreeForCount(1), 0);
}

TEST(GradientSurface, SubtractsDownToThePedestalOnLivePixelsOnly) {
    // 4 × 2 picture, constant polynomial 0.25, pedestal 0.05.
    auto image = uniform(4, 2, 0.30f);
    image.pixels[3 * 1 + 1] = 0.10f;   // pixel (1, 0) green: would go negative
    image.pixels[3 * 2 + 2] = -0.5f;   // pixel (2, 0) blue: not live below
    std::vector<float> live(8, 1.0f);
    live[2] = 0.0f;
    const GradientSurface surface{{{0.25}, {0.25}, {0.25}}, {{}, {}, {}}, {0.05, 0.05, 0.05}};
    const auto out = surface.subtracted(image, live, CancellationToken::none);
    // 0.30 − 0.25 + 0.05 = 0.10; the green value below would reach 0.10 − 0.25 + 0.05 = −0.10 and
    // stops at 0.
    EXPECT_FLOAT_EQ(out.pixels[0], 0.10f);
    EXPECT_EQ(out.pixels[3 * 1 + 1], 0.0f);
    EXPECT_EQ(out.pixels[3 * 2 + 2], -0.5f);
    EXPECT_EQ(out.pixels[3 * 2 + 0], 0.30f);
    EXPECT_FLOAT_EQ(image.pixels[0], 0.30f);  // the input is untouched

    // Without coefficients nothing is subtracted and nothing clamped, so even the −0.5 survives.
    const GradientSurface empty{};
    EXPECT_EQ(empty.subtracted(image, live, CancellationToken::none), image);
}

TEST(GradientSurface, EvaluatesPolynomialAndBoundaryAtPixelCentres) {
    const std::int64_t W = 40, H = 20;
    auto image = uniform(W, H, 1.0f);
    const std::vector<float> live(static_cast<std::size_t>(W * H), 1.0f);
    const std::vector<double> model{0.1, 0.2, -0.1, 0.05, 0.0, 0.03};
    const std::vector<double> edge{1, 2, 3, 4, 5, 6, 7, 8};
    // Red has both terms, green only the polynomial and blue only the edge, so a term leaking into
    // the wrong channel shows.
    const GradientSurface surface{{model, model, {0.0}}, {edge, {}, edge}, {0.5, 0.5, 0.5}};
    const auto out = surface.subtracted(image, live, CancellationToken::none);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const double u = 2 * (x + 0.5) / W - 1, v = 2 * (y + 0.5) / H - 1;
            const double p = GradientSurface::polynomial(model, 2, u, v);
            const double b = GradientSurface::boundaryValue(edge, u, v);
            EXPECT_FLOAT_EQ(out.pixels[static_cast<std::size_t>(image.index(x, y))], static_cast<float>(std::max(0.0, 1.5 - p - b)));
            EXPECT_FLOAT_EQ(out.pixels[static_cast<std::size_t>(image.index(x, y) + 1)], static_cast<float>(1.5 - p));
            EXPECT_FLOAT_EQ(out.pixels[static_cast<std::size_t>(image.index(x, y) + 2)], static_cast<float>(std::max(0.0, 1.5 - b)));
        }
    // Edge terms vanish at |u| = 0.75 exactly.
    EXPECT_EQ(GradientSurface::boundaryValue(edge, 0.75, -0.75), 0.0);
}

TEST(GradientSurface, ThrowsWhenCancelledEvenAfterTheLastRow) {
    const auto image = uniform(8, 8, 0.2f);
    const std::vector<float> live(64, 1.0f);
    const GradientSurface surface{{{0.1}}, {{}}, {0.0}};
    std::atomic<int> polls{0};
    CancellationToken late([&] { return ++polls > 1; });  // 8 rows are one chunk: cancelled only after it
    EXPECT_THROW(surface.subtracted(image, live, late), CancellationError);
    EXPECT_EQ(polls.load(), 2);
}
