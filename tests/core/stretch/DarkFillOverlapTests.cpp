// Two removal sites whose lifted zones overlap: a pixel takes the larger of the two
// lift factors, never their product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/stretch/DarkFillLift.hpp"

using namespace velnor;

namespace {

constexpr std::int64_t kSize = 400;

ImageBuffer greySky() {
    ImageBuffer image(kSize, kSize);
    // The fixed seed gives every scene the same sky, so scenes with one site and with two differ
    // only inside the discs.
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0.1f, 0.0005f);
    for (float& v : image.pixels) v = noise(random);
    return image;
}

// A removal site: the starless layer dips by 8 % inside the disc, the star layer holds its light.
void addSite(ImageBuffer& starless, ImageBuffer& stars, float cx, float cy, float radius) {
    for (std::int64_t y = 0; y < kSize; ++y)
        for (std::int64_t x = 0; x < kSize; ++x) {
            if (std::hypot(x - cx, y - cy) > radius) continue;
            for (int c = 0; c < 3; ++c) {
                starless.pixels[static_cast<std::size_t>(starless.index(x, y) + c)] *= 0.92f;
                stars.pixels[static_cast<std::size_t>(stars.index(x, y) + c)] = 0.5f;
            }
        }
}

struct Sites {
    ImageBuffer starless = greySky();
    ImageBuffer stars{kSize, kSize};
};

// The centres are 50 pixels apart with radii of 20, which leaves a 10-pixel gap. The discs never
// touch; only the lifted zones reaching past their rims can overlap.
Sites withSites(bool left, bool right) {
    Sites s;
    if (left) addSite(s.starless, s.stars, 175, 200, 20);
    if (right) addSite(s.starless, s.stars, 225, 200, 20);
    return s;
}

}  // namespace

TEST(DarkFillLift, OverlappingSitesTakeTheLargerFactor) {
    DarkFillLift lifter;
    lifter.minArea = 500;
    const Sites both = withSites(true, true), left = withSites(true, false), right = withSites(false, true);
    const auto out = lifter.lift(both.starless, both.stars);
    const auto outLeft = lifter.lift(left.starless, left.stars);
    const auto outRight = lifter.lift(right.starless, right.stars);

    std::int64_t overlap = 0;
    for (std::size_t i = 0; i < out.starless.pixels.size(); ++i) {
        // Dividing out each scene's own input leaves the bare factor, which can then be applied to
        // the scene with both sites even where the other disc is dipped.
        const float fLeft = outLeft.starless.pixels[i] / left.starless.pixels[i];
        const float fRight = outRight.starless.pixels[i] / right.starless.pixels[i];
        // The threshold sits above float rounding, so only real lifts count as overlap.
        if (fLeft > 1.0001f && fRight > 1.0001f) ++overlap;
        const float expected = both.starless.pixels[i] * std::max(fLeft, fRight);
        // The tolerance is relative and tight: two factors of 1.0001 multiplied would already be
        // off by 1e-4, fifty times too much.
        ASSERT_NEAR(out.starless.pixels[i], expected, 2e-6f * expected) << "pixel " << i / 3;
    }
    // Counts channel values, so more than 20 pixels must be lifted by both sites.
    EXPECT_GT(overlap, 3 * 20) << "the two sites' lifted zones must overlap for this test to show anything";
}
