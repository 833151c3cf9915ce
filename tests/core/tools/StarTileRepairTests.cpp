/*
 * Checks the correction of a starless image whose removed light differs from one area to another.
 * Each test makes seeded noise, takes a known amount from a copy, and compares the repaired result
 * with that copy. The cases go from sizes that are passed through, over an even removal, to a step
 * in the middle of the image.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/tools/StarTileRepair.hpp"

using namespace velnor;

namespace {
ImageBuffer noisy(std::int64_t w, std::int64_t h, unsigned seed) {
    ImageBuffer img(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.1f, 0.2f);
    for (float& v : img.pixels) v = d(rng);
    return img;
}
}  // namespace

TEST(StarTileRepair, SmallImagesComeBackUnchanged) {
    // Neither side exceeds 320 in the first case, and one side is below 48 in the others.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{320, 320}, {400, 47}, {47, 400}}) {
        ImageBuffer orig = noisy(w, h, 1);
        ImageBuffer starless = orig;
        // A step of 7 is no multiple of 3, so all three channels lose light unevenly and a
        // correction would show.
        for (std::size_t i = 0; i < starless.pixels.size(); i += 7) starless.pixels[i] -= 0.05f;
        EXPECT_EQ(StarTileRepair::repaired(orig, starless), starless) << w << "x" << h;
    }
}

TEST(StarTileRepair, ConstantRemovalNeedsNoCorrection) {
    ImageBuffer orig = noisy(321, 48, 2);
    ImageBuffer starless = orig;
    for (std::int64_t i = 0; i < starless.pixelCount(); ++i) {
        // Each channel loses its own constant (0.01, 0, 0.03), so the channels may differ without
        // needing correction.
        starless.pixels[i * 3] -= 0.01f;
        starless.pixels[i * 3 + 2] -= 0.03f;
    }
    ImageBuffer out = StarTileRepair::repaired(orig, starless);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_NEAR(out.pixels[i], starless.pixels[i], 1e-6);
}

TEST(StarTileRepair, UnevenRemovalIsEvenedOut) {
    const std::int64_t W = 960, H = 480;
    ImageBuffer orig = noisy(W, H, 3);
    ImageBuffer starless = orig;
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) starless.pixels[(y * W + x) * 3 + c] -= x < W / 2 ? 0.04f : 0.0f;
    ImageBuffer out = StarTileRepair::repaired(orig, starless);
    // Light removed from the green channel: before the repair about 0.04 on the left and 0 on the
    // right.
    auto taken = [&](std::int64_t x, std::int64_t y) { return orig.pixels[(y * W + x) * 3 + 1] - out.pixels[(y * W + x) * 3 + 1]; };
    // Far from the seam both halves end up with about the same sky taken.
    EXPECT_NEAR(taken(50, 240), taken(W - 50, 240), 0.005);
    // The left half was raised, the right lowered.
    EXPECT_GT(out.pixels[(240 * W + 50) * 3 + 1], starless.pixels[(240 * W + 50) * 3 + 1]);
    EXPECT_LT(out.pixels[(240 * W + (W - 50)) * 3 + 1], starless.pixels[(240 * W + (W - 50)) * 3 + 1] + 1e-6f);
}
