/*
 * Checks which picture SkyFrames hands out and how SkyFitChange carries a sky fit from one picture
 * to another. A change stores the tool input minus the matching cut of the own frame as its
 * surface, and removed() later subtracts that surface from an output picture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/gradient/SkyFitChange.hpp"
#include "core/gradient/SkyFrames.hpp"

using namespace velnor;

namespace {

ImageBuffer ramp(std::int64_t W, std::int64_t H, float scale) {
    ImageBuffer image(W, H);
    // The pattern repeats every 97 values, which does not divide the 1200 values of a 400-pixel
    // row, so a cut taken from the wrong row or column gives different numbers.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = scale * static_cast<float>(i % 97);
    return image;
}

}  // namespace

TEST(SkyFrames, PictureIsOwnWhenPresent) {
    const auto tools = ramp(4, 3, 1.0f);
    const auto own = ramp(4, 3, 2.0f);
    SkyFrames frames(tools, SkyBoxGrid{});
    EXPECT_EQ(frames.picture(), tools);
    EXPECT_FALSE(frames.report.has_value());
    frames.own = own;
    EXPECT_EQ(frames.picture(), own);
}

TEST(SkyFitChange, CutsTheRegionAndTakesTheDifference) {
    const auto own = ramp(400, 300, 0.01f);
    const CropRect region{10, 20, 100, 50};
    auto toolInput = own.cropped(10, 20, 100, 50);
    for (auto& v : toolInput.pixels) v += 0.05f;
    const SkyFitChange change(toolInput, own, region);
    EXPECT_EQ(change.picture, own.cropped(10, 20, 100, 50));
    ASSERT_EQ(change.surface.size(), 100u * 50u * 3u);
    for (float s : change.surface) EXPECT_NEAR(s, 0.05f, 1e-6);

    EXPECT_THROW(SkyFitChange(own.cropped(10, 20, 100, 51), own, region), PreconditionError);
    // The region would end at x = 350 + 100 = 450, beyond the 400-pixel frame.
    EXPECT_THROW(SkyFitChange(toolInput, own, CropRect{350, 20, 100, 50}), PreconditionError);
    // Without a region the whole frame is meant, so a 100 × 50 input no longer matches 400 × 300.
    EXPECT_THROW(SkyFitChange(toolInput, own, std::nullopt), PreconditionError);
    const SkyFitChange whole(own, own, std::nullopt);
    EXPECT_EQ(whole.picture, own);
}

TEST(SkyFitChange, RemovedClampsAtZeroAndLeavesValuesBeyondTheSurface) {
    ImageBuffer toolInput(1, 1, {0.3f, 0.3f, 0.3f});
    ImageBuffer ownFrame(1, 1, {0.25f, 0.0f, 0.5f});  // surface 0.05, 0.3, −0.2
    const SkyFitChange change(toolInput, ownFrame, std::nullopt);
    const ImageBuffer output(2, 1, {0.2f, 0.2f, 0.2f, std::numeric_limits<float>::quiet_NaN(), 0.7f, 0.8f});
    const auto out = change.removed(output);
    // 0.2 − 0.05 = 0.15; green would be 0.2 − 0.3 = −0.1 and is held at 0; blue gains, 0.2 + 0.2 =
    // 0.4.
    EXPECT_NEAR(out.pixels[0], 0.15f, 1e-6);
    EXPECT_EQ(out.pixels[1], 0.0f);
    EXPECT_NEAR(out.pixels[2], 0.4f, 1e-6);
    EXPECT_TRUE(std::isnan(out.pixels[3]));  // beyond the surface: untouched
    EXPECT_EQ(out.pixels[4], 0.7f);
    EXPECT_EQ(out.width, 2);

    ImageBuffer nanOutput(1, 1, {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f});
    // Inside the surface a NaN becomes 0, unlike the one beyond it above.
    EXPECT_EQ(change.removed(nanOutput).pixels[0], 0.0f);
    EXPECT_THROW(change.removed(ImageBuffer()), PreconditionError);

    const SkyFitChange empty(ImageBuffer(), ImageBuffer(), std::nullopt);
    EXPECT_TRUE(empty.surface.empty());
    const ImageBuffer plain(1, 1, {0.2f, -0.1f, 0.3f});
    // An empty surface changes nothing, so the −0.1 is not clamped either.
    EXPECT_EQ(empty.removed(plain), plain);
}
