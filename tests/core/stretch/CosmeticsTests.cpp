#include "core/stretch/Cosmetics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velnor {
namespace {

TEST(Cosmetics, ShoulderWorkedExample) {
    // q = 0.5: the peak lands on 0.9 + 0.1 / 3 and every channel is drawn a fifth of the way towards it.
    const auto out = Cosmetics::shoulderRGB({0.95, 0.5, 0.2});
    const double range = 1.0 - 0.9;
    const double shouldered = 0.5 * range / 1.5 + 0.9;
    EXPECT_NEAR(shouldered, 0.933333333, 1e-8);
    const double s = shouldered / 0.95;
    const std::array<double, 3> in{0.95, 0.5, 0.2};
    for (int c = 0; c < 3; ++c) {
        const double scaled = in[c] * s;
        EXPECT_NEAR(out[c], scaled + 0.2 * (shouldered - scaled), 1e-15) << c;
    }
    EXPECT_NEAR(out[0], shouldered, 1e-15);
}

TEST(Cosmetics, ShoulderBelowTheKneeOnlyFloorsNegatives) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Cosmetics::shoulderRGB({0.9, 0.3, 0.0}), (std::array<double, 3>{0.9, 0.3, 0.0}));
    EXPECT_EQ(Cosmetics::shoulderRGB({-0.2, 0.5, nan}), (std::array<double, 3>{0.0, 0.5, 0.0}));
}

TEST(Cosmetics, ShoulderNeverExceedsOne) {
    for (double peak : {0.91, 1.0, 1.5, 3.0, 100.0, 1e30, std::numeric_limits<double>::infinity()}) {
        const auto out = Cosmetics::shoulderRGB({peak, peak * 0.5, -1.0});
        for (double c : out) {
            EXPECT_TRUE(c >= 0 && c <= 1) << "peak " << peak << " gives " << c;
        }
    }
}

TEST(Cosmetics, BoundHighlightsAppliesTheShoulderPerPixel) {
    std::vector<float> pixels{0.95f, 0.5f, 0.2f, 0.5f, -0.1f, 0.3f, 7.0f};
    Cosmetics::boundHighlights(pixels);
    const auto first = Cosmetics::shoulderRGB({0.95f, 0.5f, 0.2f});
    EXPECT_EQ(pixels[0], static_cast<float>(first[0]));
    EXPECT_EQ(pixels[2], static_cast<float>(first[2]));
    EXPECT_EQ(pixels[4], 0.0f);
    EXPECT_EQ(pixels[6], 7.0f);  // a trailing partial pixel is not touched

    std::vector<float> tiny{5.0f, 5.0f};
    Cosmetics::boundHighlights(tiny);
    EXPECT_EQ(tiny, (std::vector<float>{5.0f, 5.0f}));
}

TEST(Cosmetics, LiftFloor) {
    struct Case {
        double amount;
        float black;  // what 0 becomes
    };
    for (const Case& c : {Case{0.5, 0.3f}, Case{0.1, 0.1f}, Case{-0.1, 0.0f}, Case{0.0, 0.0f},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0.0f}}) {
        std::vector<float> pixels{0.0f, 1.0f, 0.5f};
        Cosmetics::liftFloor(pixels, c.amount);
        EXPECT_FLOAT_EQ(pixels[0], c.black) << c.amount;
        EXPECT_FLOAT_EQ(pixels[1], 1.0f) << c.amount;
        EXPECT_FLOAT_EQ(pixels[2], c.black + 0.5f * (1 - c.black)) << c.amount;
    }
}

TEST(Cosmetics, ShadowTintFadesAboveTheSky) {
    const double sky = 0.1;
    struct Case {
        float level;
        double redAdded;
    };
    for (const Case& c : {Case{0.05f, 10.0 / 255}, Case{0.1f, 10.0 / 255}, Case{0.225f, 5.0 / 255},
                          Case{0.35f, 0.0}, Case{0.6f, 0.0}}) {
        std::vector<float> pixels{c.level, c.level, c.level};
        Cosmetics::tintShadows(pixels, 20, 0, sky);
        EXPECT_NEAR(pixels[0], c.level + c.redAdded, 1e-6) << c.level;
        EXPECT_EQ(pixels[1], c.level);
        EXPECT_EQ(pixels[2], c.level);
    }
    std::vector<float> dark{0.0f, 0.0f, 0.0f};
    Cosmetics::tintShadows(dark, -10, -10, sky);
    EXPECT_EQ(dark, (std::vector<float>{0, 0, 0}));  // never below 0

    std::vector<float> untouched{0.05f, 0.05f, 0.05f};
    Cosmetics::tintShadows(untouched, std::numeric_limits<double>::quiet_NaN(), 0, sky);
    EXPECT_EQ(untouched, (std::vector<float>{0.05f, 0.05f, 0.05f}));
}

TEST(Cosmetics, RemoveGreen) {
    std::vector<float> pixels{0.2f, 0.6f, 0.4f, 0.5f, 0.1f, 0.3f};
    Cosmetics::removeGreen(pixels, 0.5);
    EXPECT_FLOAT_EQ(pixels[1], 0.6f - 0.5f * 0.3f);  // half of the excess over (0.2 + 0.4) / 2
    EXPECT_FLOAT_EQ(pixels[4], 0.1f);                // green below the average stays
    Cosmetics::removeGreen(pixels, 3);               // capped at 1: green down to the average
    EXPECT_FLOAT_EQ(pixels[1], 0.3f);
    std::vector<float> kept{0.2f, 0.6f, 0.4f};
    Cosmetics::removeGreen(kept, -1);
    EXPECT_FLOAT_EQ(kept[1], 0.6f);
}

TEST(Cosmetics, SaturateSparesTheSkyAndSaturatesFullyAboveIt) {
    const double sky = 0.2;
    std::vector<float> pixels{0.1f, 0.2f, 0.3f,     // mean 0.2: at the sky
                              0.4f, 0.5f, 0.6f,     // mean 0.5: 0.3 above the sky, full effect
                              0.25f, 0.2625f, 0.275f};  // mean 0.2625: a quarter of the effect
    const std::vector<float> before = pixels;
    Cosmetics::saturate(pixels, 0.5, sky);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels[c], before[c]);
    EXPECT_NEAR(pixels[3], 0.5f + (0.4f - 0.5f) * 1.5f, 1e-6);
    EXPECT_NEAR(pixels[5], 0.5f + (0.6f - 0.5f) * 1.5f, 1e-6);
    EXPECT_NEAR(pixels[6], 0.2625f + (0.25f - 0.2625f) * 1.125f, 1e-6);
}

TEST(Cosmetics, SmoothChromaKeepsGreyAndLuminance) {
    const int w = 24, h = 16;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(0.1f, 0.9f);
    std::vector<float> grey(static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0; i < grey.size(); i += 3) grey[i] = grey[i + 1] = grey[i + 2] = uniform(random);
    std::vector<float> smoothed = grey;
    Cosmetics::smoothChroma(smoothed, w, h, 3);
    for (std::size_t i = 0; i < grey.size(); ++i) EXPECT_NEAR(smoothed[i], grey[i], 1e-5);

    std::vector<float> colour(grey.size());
    std::uniform_real_distribution<float> mild(0.3f, 0.6f);
    for (float& v : colour) v = mild(random);
    std::vector<float> unchanged = colour;
    Cosmetics::smoothChroma(unchanged, w, h, 0);
    EXPECT_EQ(unchanged, colour);

    std::vector<float> blurred = colour;
    Cosmetics::smoothChroma(blurred, w, h, 2);
    double spreadBefore = 0, spreadAfter = 0;
    for (std::size_t i = 0; i < colour.size(); i += 3) {
        const float y0 = 0.2126f * colour[i] + 0.7152f * colour[i + 1] + 0.0722f * colour[i + 2];
        const float y1 = 0.2126f * blurred[i] + 0.7152f * blurred[i + 1] + 0.0722f * blurred[i + 2];
        EXPECT_NEAR(y1, y0, 1e-5);
        spreadBefore += std::abs(colour[i] - y0);
        spreadAfter += std::abs(blurred[i] - y1);
    }
    EXPECT_LT(spreadAfter, spreadBefore * 0.6);  // red chroma noise averaged down
}

TEST(Cosmetics, DefringeRemovesMagentaAndCapsBlueNearStars) {
    const int w = 40, h = 40;
    std::vector<float> pixels(static_cast<std::size_t>(w * h * 3));
    auto at = [&](int x, int y) { return pixels.data() + (y * w + x) * 3; };
    for (int i = 0; i < w * h; ++i) {
        pixels[i * 3] = 0.5f;
        pixels[i * 3 + 1] = 0.3f;
        pixels[i * 3 + 2] = 0.6f;  // magenta: red and blue above green, red below blue
    }
    at(22, 20)[0] = 0.7f;  // red above blue: only the blue cap applies
    const std::vector<Star> stars{Star(20, 20, 100)};
    Cosmetics::defringe(pixels, w, h, stars, 10, 1.5f);

    // Centre, full weight: red and blue lose (R - G) = 0.2, then blue (0.4) is capped at 1.5 G = 0.45: no change.
    EXPECT_NEAR(at(20, 20)[0], 0.3f, 1e-6);
    EXPECT_NEAR(at(20, 20)[2], 0.4f, 1e-6);
    EXPECT_EQ(at(20, 20)[1], 0.3f);
    // Red above blue: no fringe step, blue 0.6 capped to 0.45.
    EXPECT_EQ(at(22, 20)[0], 0.7f);
    EXPECT_NEAR(at(22, 20)[2], 0.45f, 1e-6);
    // Distance 8 of radius 10: weight (10 - 8) / 4 = 0.5.
    EXPECT_NEAR(at(28, 20)[0], 0.5f - 0.5f * 0.2f, 1e-6);
    EXPECT_NEAR(at(28, 20)[2], 0.5f - (0.5f - 0.45f) * 0.5f, 1e-6);
    // Outside the radius nothing changes.
    EXPECT_EQ(at(31, 20)[0], 0.5f);
    EXPECT_EQ(at(20, 31)[2], 0.6f);

    const std::vector<float> before = pixels;
    Cosmetics::defringe(pixels, w, h, {}, 10, 1.5f);
    EXPECT_EQ(pixels, before);
}

TEST(Cosmetics, DehaloGrowsTheRadiusWithFluxUpToEighteenTimes) {
    const int w = 120, h = 60;
    std::vector<float> pixels(static_cast<std::size_t>(w * h * 3));
    for (int i = 0; i < w * h; ++i) {
        pixels[i * 3] = 0.2f;
        pixels[i * 3 + 1] = 0.4f;
        pixels[i * 3 + 2] = 0.6f;
    }
    auto at = [&](int x, int y) { return pixels.data() + (y * w + x) * 3; };
    at(5, 5)[0] = 0.8f;  // red above blue near the faint star: left alone
    // Median flux 1 (element 1 of [0.5, 1, 400]); the bright star's scale 20 is capped at 18: radius 36.
    const std::vector<Star> stars{Star(5, 5, 0.5), Star(100, 50, 1), Star(40, 30, 400)};
    Cosmetics::dehalo(pixels, w, h, stars, 2, 0.5f);

    // Bright star: distance 27 = 0.75 r gives full weight, 31.5 half weight, 37 none.
    EXPECT_NEAR(at(67, 30)[0], 0.2f + 0.5f * 0.2f, 1e-6);
    EXPECT_NEAR(at(67, 30)[2], 0.6f - 0.5f * 0.2f, 1e-6);
    EXPECT_NEAR(at(40, 30)[2], 0.5f, 1e-6);
    EXPECT_EQ(at(77, 30)[2], 0.6f);
    // The faint star keeps the base radius 2: distance 1 pulled fully, distance 3 untouched.
    EXPECT_NEAR(at(101, 50)[0], 0.3f, 1e-6);
    EXPECT_EQ(at(103, 50)[0], 0.2f);
    EXPECT_EQ(at(5, 5)[0], 0.8f);
    EXPECT_EQ(at(5, 5)[2], 0.6f);
}

}  // namespace
}  // namespace velnor
