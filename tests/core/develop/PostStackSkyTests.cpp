/*
 * Checks the stage that prepares the sky: it yields the picture handed to the tools, the recipe's
 * own picture where that differs, and a report when the recipe fits a sky. The tool picture must
 * equal the automatic fit whatever the recipe asks for, which is what lets frames kept from an
 * earlier call serve a changed recipe. Expected pictures come from running the fit separately and
 * are compared exactly.
 */
#include <gtest/gtest.h>

#include "tests/core/develop/OutsideToolWorld.hpp"

using namespace velnor;

namespace {

class SkyFramesStage : public test::OutsideToolWorld {
protected:
    static const ImageBuffer& master() {
        static const ImageBuffer picture = test::syntheticMaster(480, 384, 40, 5);
        return picture;
    }
    // Goes through a pipeline without tools and a recipe that sets nothing but gradient removal,
    // so hand-made samples or masks cannot leak into the expected picture.
    static ImageBuffer automaticFit() {
        Recipe automatic;
        automatic.removeGradient = true;
        return PostStackPipeline(std::nullopt,
                                 ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                               std::nullopt, std::nullopt, std::nullopt),
                                 {})
            .background(master(), automatic);
    }
};

TEST_F(SkyFramesStage, WithoutGradientRemovalTheToolPictureIsStillTheAutomaticFit) {
    const Recipe recipe;  // every field at its default
    const SkyFrames sky = pipeline().skyFrames(master(), recipe, std::nullopt);
    ASSERT_TRUE(sky.own);
    EXPECT_EQ(*sky.own, master());
    EXPECT_FALSE(sky.report);
    EXPECT_EQ(sky.tools, automaticFit());
    EXPECT_NE(sky.tools, master());
    EXPECT_TRUE(logLines.empty());  // the automatic fit writes nothing

    // The layers of such a recipe are the unchanged master.
    const SkyFitChange change(sky.tools, *sky.own, std::nullopt);
    const auto layers = pipeline().separateLayers(sky.tools, change, recipe);
    EXPECT_EQ(layers.base, master());
    EXPECT_FALSE(layers.stars);
    EXPECT_EQ(layers.statsSource, master());
}

TEST_F(SkyFramesStage, TheAutomaticFitIsBothToolAndOwnPicture) {
    Recipe recipe;
    recipe.removeGradient = true;
    const SkyFrames sky = pipeline().skyFrames(master(), recipe, std::nullopt);
    // An empty own picture means that the tool picture already is what the recipe asks for.
    EXPECT_FALSE(sky.own);
    ASSERT_TRUE(sky.report);
    EXPECT_FALSE(sky.report->boxes.empty());
    EXPECT_EQ(sky.tools, automaticFit());
    // The gradient is gone: left and right edges of the middle row now agree.
    const std::int64_t y = master().height / 2;
    // index() gives the first channel of a pixel, so + 1 reads the second. The columns compared
    // are 20 and 480 - 20 = 460, in row 192.
    const float left = sky.tools.pixels[sky.tools.index(20, y) + 1];
    const float right = sky.tools.pixels[sky.tools.index(master().width - 20, y) + 1];
    EXPECT_NEAR(left, right, 0.01f);
    // The master itself rises by more than 0.03 between the same two points, so the 0.01 tolerance
    // above cannot be met by an unfitted picture.
    EXPECT_GT(master().pixels[master().index(master().width - 20, y) + 1] -
                  master().pixels[master().index(20, y) + 1],
              0.03f);
}

TEST_F(SkyFramesStage, ASkySampleMakesAnOwnFitBesideTheAutomaticOne) {
    Recipe recipe;
    recipe.removeGradient = true;
    recipe.skySamples = {SkySample{40, 40, SkySample::Kind::object}};
    recipe.skyMaskByHand = true;
    const SkyFrames sky = pipeline().skyFrames(master(), recipe, std::nullopt);
    EXPECT_EQ(sky.tools, automaticFit());
    ASSERT_TRUE(sky.own);
    ASSERT_TRUE(sky.report);
    // The separate fit must start from the boxes the stage returned; picture and report are then
    // repeatable to the bit.
    const auto [own, report] = pipeline().backgroundReporting(master(), recipe, sky.boxes);
    EXPECT_EQ(*sky.own, own);
    EXPECT_EQ(*sky.report, report);
}

TEST_F(SkyFramesStage, KeptFramesAreReusedAndOnlyTheOwnFitRuns) {
    Recipe recipe;
    recipe.removeGradient = true;
    // A blank picture is no possible fit of this master, so getting it back proves that the kept
    // tool picture was not computed anew.
    ImageBuffer marker(master().width, master().height);
    const SkyFrames kept(marker, SkyBoxGrid{}, std::nullopt, std::nullopt);
    const SkyFrames sky = pipeline().skyFrames(master(), recipe, kept);
    EXPECT_EQ(sky.tools, marker);
    EXPECT_EQ(sky.boxes, SkyBoxGrid{});
    EXPECT_FALSE(sky.own);
    // The kept frames hold no report, so this one can come only from a fit made in this call.
    EXPECT_TRUE(sky.report);

    // The same kept frames now serve a recipe without gradient removal: the tool picture stays,
    // and the own picture becomes the master.
    recipe.removeGradient = false;
    const SkyFrames plain = pipeline().skyFrames(master(), recipe, kept);
    EXPECT_EQ(plain.tools, marker);
    ASSERT_TRUE(plain.own);
    EXPECT_EQ(*plain.own, master());
}

TEST_F(SkyFramesStage, CancellationStopsTheStage) {
    const auto developer = pipeline(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                    [] { return true; });
    EXPECT_THROW(developer.skyFrames(master(), Recipe(), std::nullopt), CancellationError);
    EXPECT_THROW(developer.background(master(), Recipe()), CancellationError);
}

}  // namespace
