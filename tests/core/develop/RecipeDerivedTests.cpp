/*
 * Checks the values a recipe works out from its settings: white balance as temperature and tint,
 * the effect of turning the image, and whether a processing step applies. Temperature and tint are
 * read from and written to the red and blue trims. Turning returns a changed copy and needs the
 * size of the image before the turn.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/develop/Recipe.hpp"

namespace velnor {
namespace {

TEST(RecipeDerived, DefaultTemperatureAndTintAreExactlyOne) {
    Recipe r;
    EXPECT_EQ(r.temperature(), 1.0);
    EXPECT_EQ(r.tint(), 1.0);
    EXPECT_EQ(r.balanceTrim(), (std::array<double, 3>{1, 1, 1}));
}

TEST(RecipeDerived, TemperatureAndTintFromClampedTrims) {
    struct Case {
        double red, blue, temperature, tint;
    };
    // The numbers fit temperature = red / blue and tint = the square root of red * blue, after
    // each trim is limited to 0.25 through 4. So 8 and 0.1 count as 4 and 0.25, giving 16 and 1,
    // and the NaN counts as 0.25.
    const Case cases[] = {
        {2, 0.5, 4, 1},
        {8, 0.1, 16, 1},
        {std::nan(""), 1, 0.25, 0.5},
        {1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        Recipe r;
        r.balanceTrimRed = c.red;
        r.balanceTrimBlue = c.blue;
        EXPECT_DOUBLE_EQ(r.temperature(), c.temperature) << c.red << " " << c.blue;
        EXPECT_DOUBLE_EQ(r.tint(), c.tint) << c.red << " " << c.blue;
    }
}

TEST(RecipeDerived, SettersWriteBothTrims) {
    Recipe r;
    // 9 is limited to 4 and split evenly: red takes its root, 2, and blue the inverse, 0.5, which
    // leaves the tint at 1.
    r.setTemperature(9);
    EXPECT_DOUBLE_EQ(r.balanceTrimRed, 2);
    EXPECT_DOUBLE_EQ(r.balanceTrimBlue, 0.5);

    Recipe s;
    // Limited to 2 and written to both trims, so their ratio stays 1.
    s.setTint(3);
    EXPECT_DOUBLE_EQ(s.balanceTrimRed, 2);
    EXPECT_DOUBLE_EQ(s.balanceTrimBlue, 2);

    Recipe out;
    out.balanceTrimRed = 10;
    out.balanceTrimBlue = 10;
    out.setTemperature(out.temperature());  // pulls out-of-range trims back in
    EXPECT_LE(out.balanceTrimRed, 4);
    EXPECT_LE(out.balanceTrimBlue, 4);

    // These ranges keep both trims inside 0.25 to 4, the largest being 1.9 * sqrt(3.9), about
    // 3.75, so no limit disturbs the round trip.
    for (double t : {0.3, 0.8, 1.7, 3.9}) {
        for (double tint : {0.6, 1.0, 1.9}) {
            Recipe x;
            x.setTemperature(t);
            x.setTint(tint);
            EXPECT_NEAR(x.temperature(), t, 1e-12);
            EXPECT_NEAR(x.tint(), tint, 1e-12);
        }
    }
}

TEST(RecipeDerived, TurningMovesRotationCropAndSamples) {
    Recipe r;
    r.rotation = QuarterTurn::counterclockwise;
    // 270 + 180 = 450 degrees, which wraps to 90.
    EXPECT_EQ(r.turned(QuarterTurn::half, 10, 10).rotation, QuarterTurn::clockwise);

    Recipe c;
    c.crop = CropRect{100, 200, 300, 400};
    c.skySamples = {{0, 0, SkySample::Kind::object}};
    // The left edge becomes the top. The new x is 4000 - 200 - 400 = 3400, the new y is the old x,
    // and the sides swap. A sample is a pixel and not an edge, so its x is 4000 - 1 - 0 = 3999.
    Recipe cw = c.turned(QuarterTurn::clockwise, 6000, 4000);
    EXPECT_EQ(cw.crop, (CropRect{3400, 100, 400, 300}));
    EXPECT_EQ(cw.skySamples[0], (SkySample{3999, 0, SkySample::Kind::object}));
    EXPECT_EQ(cw.rotation, QuarterTurn::clockwise);
    EXPECT_EQ(c.turned(QuarterTurn::half, 6000, 4000).skySamples[0], (SkySample{5999, 3999, SkySample::Kind::object}));
    Recipe ccw = c.turned(QuarterTurn::counterclockwise, 6000, 4000);
    EXPECT_EQ(ccw.crop, (CropRect{200, 5600, 400, 300}));
    EXPECT_EQ(ccw.skySamples[0], (SkySample{0, 5999, SkySample::Kind::object}));
    // Only rotation, crop and samples change.
    Recipe back = cw;
    back.rotation = c.rotation, back.crop = c.crop, back.skySamples = c.skySamples;
    EXPECT_EQ(back, c);
}

TEST(RecipeDerived, FourQuarterTurnsComeBack) {
    Recipe r;
    r.rotation = QuarterTurn::clockwise;
    r.crop = CropRect{17, 23, 101, 57};
    r.skySamples = {{5, 9, SkySample::Kind::sky}, {250, 3, SkySample::Kind::object}};
    std::int64_t w = 640, h = 480;
    for (QuarterTurn turn : QuarterTurns::all) {
        Recipe t = r;
        std::int64_t tw = w, th = h;
        for (int i = 0; i < 4; ++i) {
            t = t.turned(turn, tw, th);
            // Each turn takes the size before it, so the sides swap afterwards.
            if (QuarterTurns::swapsSides(turn)) std::swap(tw, th);
        }
        EXPECT_EQ(t, r) << QuarterTurns::degrees(turn);
    }
}

TEST(RecipeDerived, TurningExtremeValuesDoesNotOverflow) {
    Recipe r;
    constexpr auto small = std::numeric_limits<std::int64_t>::min();
    // Mirroring such a position, as in height - y - h, would pass the largest 64-bit value.
    r.crop = CropRect{small, small, 10, 10};
    r.skySamples = {{small, small, SkySample::Kind::sky}};
    for (QuarterTurn turn : QuarterTurns::all) {
        Recipe t = r.turned(turn, 6000, 4000);
        EXPECT_FALSE(t.crop->fits(6000, 4000));
    }
}

TEST(RecipeDerived, SceneStarRenderingAndPredicates) {
    Recipe r;
    r.starStretch = 0.6;
    Recipe scene = r.usingSceneStarRendering();
    EXPECT_EQ(scene.starStretch, 0.1);
    r.starRendering = StarRendering::layer;
    EXPECT_EQ(r.usingSceneStarRendering().starRendering, StarRendering::scene);

    Recipe p;
    p.sensor = "no such sensor";
    EXPECT_EQ(p.weights(), LuminanceWeights::rec709);
    p.sensor = "a7rv";
    EXPECT_EQ(p.weights(), LuminanceWeights::sonyA7RV);
    p.starDefinition = 2;
    EXPECT_TRUE(p.definesStars());
    // A sharpening of 0 counts as set and displaces star definition, while a denoise strength of 0
    // counts as off. The settings made above stay in force for the lines below.
    p.sharpenAmount = 0;
    EXPECT_TRUE(p.sharpens());
    EXPECT_FALSE(p.definesStars());
    p.denoiseStrength = 0;
    EXPECT_FALSE(p.denoises());
    p.denoiseStrength = 0.1;
    EXPECT_TRUE(p.denoises());
    p.palette = Palette::hubble;
    EXPECT_FALSE(p.recolors());
    p.starless = true;
    EXPECT_TRUE(p.recolors());
    p.removeGradient = true;
    EXPECT_TRUE(p.fitsSkyAutomatically());
    p.skyMaskByHand = true;
    EXPECT_FALSE(p.fitsSkyAutomatically());
}

}  // namespace
}  // namespace velnor
