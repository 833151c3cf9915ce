/*
 * Checks the arithmetic that separates stars from an image and puts them back, using values worked
 * out by hand. The image functions must treat NaN and negative star values as no star light. The
 * RGB triple functions may carry a negative difference, which the combining step then bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/Error.hpp"
#include "core/tools/StarSeparator.hpp"

using namespace velnor;

TEST(StarSeparator, SubtractStarsNeverNegativeAndNaNIsZero) {
    // 0.5 - 0.4 leaves 0.1, 0.2 - 0.3 is cut to 0, and a NaN on either side gives 0.
    ImageBuffer original(2, 1, {0.5f, 0.2f, 0.1f, std::nanf(""), 0.3f, 0.0f});
    ImageBuffer starless(2, 1, {0.4f, 0.3f, 0.1f, 0.1f, std::nanf(""), 0.0f});
    auto stars = StarSeparator::subtractStars(original, starless);
    EXPECT_NEAR(stars.pixels[0], 0.1f, 1e-7);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(stars.pixels[i], 0.0f) << i;
}

TEST(StarSeparator, SceneWithStarsClampsAmount) {
    ImageBuffer base(1, 1, {0.1f, 0.1f, 0.1f});
    ImageBuffer stars(1, 1, {0.2f, -0.5f, std::nanf("")});
    struct Case { double amount; float red; };
    // An amount of 3.0 gives 0.5 = 0.1 + 2 * 0.2, so it counts as 2; -1.0 and NaN count as 0.
    for (auto c : {Case{3.0, 0.5f}, Case{-1.0, 0.1f}, Case{std::nan(""), 0.1f}, Case{1.0, 0.3f}}) {
        auto out = StarSeparator::sceneWithStars(base, stars, c.amount);
        EXPECT_FLOAT_EQ(out.pixels[0], c.red) << c.amount;
        EXPECT_FLOAT_EQ(out.pixels[1], 0.1f);  // negative star values add nothing
        EXPECT_FLOAT_EQ(out.pixels[2], 0.1f);
    }
}

TEST(StarSeparator, StarLightKeepsNegativesRecombineBoundsThem) {
    auto light = StarSeparator::starLight({0.2f, 0.5f, 0.9f}, {0.3f, 0.1f, 0.1f});
    EXPECT_FLOAT_EQ(light[0], -0.1f);
    auto combined = StarSeparator::recombine({0.05f, 0.1f, 0.1f}, light);
    // 0.05 - 0.1 falls below zero and is raised to 0.
    EXPECT_EQ(combined[0], 0.0f);
    auto bright = StarSeparator::recombine({1.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.5f});
    for (float v : bright) EXPECT_LT(v, 1.0f);
    auto added = StarSeparator::addCombine({0.9f, -1.0f, 0.2f}, {0.9f, 0.1f, -0.3f});
    for (float v : added) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
    EXPECT_TRUE(StarSeparator::starLayerForFile({}).empty());
    EXPECT_THROW(StarSeparator::starLight({1, 2, 3}, {1, 2}), PreconditionError);
}
