/*
 * Pins the palette names and limits and the arithmetic of the Hubble mix on interleaved RGB
 * floats. Small hand-worked cases check the formula and its clamping, and large buffers check that
 * the work reaches the last whole pixel.
 */
#include "core/develop/Palette.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace velnor {
namespace {

TEST(Palette, NamesAndCases) {
    EXPECT_EQ(Palettes::all, (std::array<Palette, 2>{Palette::natural, Palette::hubble}));
    for (Palette p : Palettes::all) EXPECT_EQ(Palettes::fromString(toString(p)), p);
    EXPECT_FALSE(Palettes::fromString("Hubble"));
    EXPECT_FALSE(Palettes::fromString(""));
    EXPECT_EQ(Palettes::defaultOIIIStrength, 1.5);
    EXPECT_EQ(Palettes::oiiiStrengthRange, (ClosedRange{1, 3}));
}

TEST(Palette, NaturalLeavesBitsAlone) {
    // Negative zero and NaN are here because ordinary float comparison cannot vouch for them; the
    // byte comparison below can.
    std::vector<float> pixels{0.4f, -0.0f, std::nanf(""), 1e30f, 0.5f, 0.25f};
    std::vector<float> before = pixels;
    Palettes::apply(Palette::natural, pixels, 3, 0.1);
    EXPECT_EQ(std::memcmp(pixels.data(), before.data(), pixels.size() * sizeof(float)), 0);
}

TEST(Palette, HubbleRemapsAroundTheSky) {
    struct Case {
        double strength;
        float r, g, b;
        double sky;
        float g2, b2;
    };
    // The first row worked through: green and blue average to 0.25, and strength 1 keeps that
    // distance from the sky at 0.1. Blue becomes 0.25 and green the mean of red and that, (0.4 +
    // 0.25) / 2 = 0.325. With strength 3 the lifted value is 0.1 + 3 * 0.15 = 0.55.
    const Case cases[] = {
        {1, 0.4f, 0.2f, 0.3f, 0.1, 0.325f, 0.25f},
        {5, 0.4f, 0.2f, 0.3f, 0.1, 0.2f + 0.5f * (0.15f * 3 + 0.1f), 0.15f * 3 + 0.1f},  // acts as 3
        {0.5, 0.4f, 0.2f, 0.3f, 0.1, 0.325f, 0.25f},                                   // acts as 1
        {std::nan(""), 0.4f, 0.2f, 0.3f, 0.1, 0.325f, 0.25f},                          // acts as 1
        {3, 0.4f, 0.0f, 0.0f, 0.2, 0.2f, 0.0f},                                        // negative OIII floors at 0
        {2, 0.6f, 0.1f, 0.1f, 0.1, 0.35f, 0.1f},                                       // at the sky level: unchanged OIII
    };
    for (const Case& c : cases) {
        // Two equal pixels show that the step from one pixel to the next is right.
        std::vector<float> pixels{c.r, c.g, c.b, c.r, c.g, c.b};
        Palettes::apply(Palette::hubble, pixels, c.strength, c.sky);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FLOAT_EQ(pixels[i * 3], c.r) << c.strength;
            EXPECT_NEAR(pixels[i * 3 + 1], c.g2, 1e-6) << c.strength;
            EXPECT_NEAR(pixels[i * 3 + 2], c.b2, 1e-6) << c.strength;
        }
    }
    std::vector<float> empty;
    Palettes::apply(Palette::hubble, empty, 2, 0.1);
    EXPECT_TRUE(empty.empty());
}

TEST(Palette, HubbleCoversLargePicturesWholly) {
    const std::size_t count = 300'001;  // several chunks and a ragged end
    std::vector<float> pixels(count * 3 + 2, 0.5f);
    Palettes::apply(Palette::hubble, pixels, 1, 0.1);
    for (std::size_t i = 0; i < count; ++i) ASSERT_FLOAT_EQ(pixels[i * 3 + 1], 0.5f) << i;
    EXPECT_EQ(pixels[count * 3], 0.5f);  // trailing partial pixel untouched
    std::vector<float> dark(count * 3, 0.0f);
    Palettes::apply(Palette::hubble, dark, 3, 0.5);
    // Averages of 0 under a sky of 0.5 would land at 0.5 - 3 * 0.5 = -1, so a result of 0 shows
    // the floor held throughout. ASSERT stops at the first bad pixel instead of printing
    // thousands.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(dark[i * 3 + 2], 0.0f) << i;
}

}  // namespace
}  // namespace velnor
