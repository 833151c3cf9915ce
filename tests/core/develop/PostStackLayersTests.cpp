/*
 * Checks how PostStackPipeline splits a picture into a base, an optional star layer and the
 * picture its statistics come from, and how it calls the outside programs on the way. The tests
 * feed one shared input, with or without a sky fit change, through the fixture's helper or
 * straight into single pipeline functions, then compare the result with layers worked out by hand.
 * Reported steps gather in the fixture, while the arguments file and the temp directory show
 * whether a program ran and whether anything was left behind.
 */
#include <gtest/gtest.h>

#include "tests/core/develop/OutsideToolWorld.hpp"

using namespace velnor;
namespace fs = std::filesystem;
using Step = PostStackPipeline::LayerStep;

namespace {

// GoogleTest creates a new fixture object for each test, so the recorded steps start empty every
// time, while the input picture is shared between tests.
class LayerBuilding : public test::OutsideToolWorld {
protected:
    // The picture is made on the first call and kept for the whole run. It is const, so a test
    // that needs other values has to change a copy.
    static const ImageBuffer& input() {
        static const ImageBuffer picture = test::syntheticMaster(600, 520, 60, 11);
        return picture;
    }
    // A sky fit change whose own picture is the input darkened by a constant.
    static SkyFitChange darkerSky() {
        ImageBuffer own = input();
        for (float& v : own.pixels) v -= 0.01f;
        return SkyFitChange(input(), own, std::nullopt);
    }
    // The callback appends to the steps and nothing clears them, so a test that builds several
    // times checks the steps of all its builds together.
    PostStackPipeline::Layers build(const PostStackPipeline& developer, const Recipe& recipe,
                                    const std::optional<SkyFitChange>& change = std::nullopt) {
        return developer.separateLayers(input(), change, recipe, [this](Step step) { steps.push_back(step); });
    }
    std::vector<Step> steps;
};

TEST_F(LayerBuilding, WithoutOutsideToolsTheLayersAreTheInputOrTheOwnSkyFit) {
    // Unset, zero and negative strengths must all count as no denoising. Each is built with and
    // without a sky fit change, so the checks after the loop cover six builds.
    for (const std::optional<double> strength : {std::optional<double>{}, std::optional<double>{0.0},
                                                 std::optional<double>{-0.5}}) {
        Recipe recipe;
        recipe.denoiseStrength = strength;
        const auto plain = build(pipeline(), recipe);
        EXPECT_EQ(plain, PostStackPipeline::Layers(input(), std::nullopt, input()));
        const SkyFitChange change = darkerSky();
        const auto moved = build(pipeline(), recipe, change);
        EXPECT_EQ(moved, PostStackPipeline::Layers(change.picture, std::nullopt, change.picture));
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(leftInTemp().empty());
    EXPECT_FALSE(fs::exists(argsFile));
}

TEST_F(LayerBuilding, StarXTerminatorRoadReportsItsStepsInOrder) {
    Recipe recipe;
    recipe.starless = true;
    recipe.sharpenAmount = 0.25;
    recipe.denoiseStrength = 0.9;
    recipe.starDefinition = 3;
    const auto layers = build(pipeline(), recipe);

    // The same step is expected twice at the end, so a listener must accept repeats and cannot
    // treat the steps as a set.
    EXPECT_EQ(steps, (std::vector<Step>{Step::sharpening, Step::separatingStars, Step::denoising,
                                        Step::repairingStarSites, Step::repairingStarSites}));
    EXPECT_TRUE(logged("Star definition skipped: the image is sharpened, and the two are exclusive"));
    ASSERT_TRUE(layers.stars);
    EXPECT_FALSE(layers.region);
    EXPECT_EQ(layers.statsSource, input());  // the unsharpened input
    for (float v : layers.stars->pixels) ASSERT_GE(v, 0.0f);
    // An all-zero star layer would also pass the check for negative values, so the peak has to
    // show that some star light was really separated.
    EXPECT_GT(*std::max_element(layers.stars->pixels.begin(), layers.stars->pixels.end()), 0.05f);
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(LayerBuilding, StarNet2SkipsTheStarSiteRepairs) {
    installStarNet2();
    Recipe recipe;
    recipe.starless = true;
    recipe.ringRepair = true;
    recipe.liftDarkFill = true;
    const auto developer = pipeline(StarRemovalEngine::starNet2);
    // Both repair switches are on in the recipe, so the answer can only come from the chosen
    // engine.
    EXPECT_FALSE(developer.repairsStarSites(recipe));
    const SkyFitChange change = darkerSky();
    const auto layers = build(developer, recipe, change);

    EXPECT_EQ(steps, std::vector<Step>{Step::separatingStars});
    EXPECT_TRUE(logged("Star-site repairs skipped: they are made for StarXTerminator's removal sites"));
    ASSERT_TRUE(layers.stars);
    EXPECT_EQ(layers.statsSource, change.picture);
    // The stand-in halves the picture: half of it is stars, and the starless
    // half is moved onto the own sky fit.
    const std::size_t i = 1000;
    // With an input value of 0.06 the stars get 0.03 and the base gets 0.03 - 0.01 = 0.02. With
    // 0.01 the base would fall to -0.005 and is held at 0.
    EXPECT_NEAR(layers.stars->pixels[i], input().pixels[i] / 2, 1e-5);
    EXPECT_NEAR(layers.base.pixels[i], std::max(0.0f, input().pixels[i] / 2 - 0.01f), 1e-5);
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(LayerBuilding, WholeLayersTakeTheirStatisticsFromTheUnsharpenedPictureOnlyWhenSharpened) {
    ImageBuffer processed = input();
    // Scaling by 1.5 keeps the processed picture apart from the input, so a statistics source
    // taken from the wrong one shows up in the comparisons.
    for (float& v : processed.pixels) v *= 1.5f;
    const SkyFitChange change = darkerSky();
    Recipe denoised;
    denoised.denoiseStrength = 0.5;
    Recipe sharpened;
    sharpened.sharpenAmount = 0.3;

    const auto plainDenoise = PostStackPipeline::wholeLayers(processed, input(), std::nullopt, denoised);
    EXPECT_EQ(plainDenoise, PostStackPipeline::Layers(processed, std::nullopt, processed));
    const auto plainSharpen = PostStackPipeline::wholeLayers(processed, input(), std::nullopt, sharpened);
    EXPECT_EQ(plainSharpen, PostStackPipeline::Layers(processed, std::nullopt, input()));
    const ImageBuffer moved = change.removed(processed);
    EXPECT_EQ(PostStackPipeline::wholeLayers(processed, input(), change, denoised),
              PostStackPipeline::Layers(moved, std::nullopt, moved));
    // The base is the processed picture with the sky change removed, but the statistics come from
    // the change's own picture, which was never sharpened.
    EXPECT_EQ(PostStackPipeline::wholeLayers(processed, input(), change, sharpened),
              PostStackPipeline::Layers(moved, std::nullopt, change.picture));
}

TEST_F(LayerBuilding, SharpeningPassesItsAmountAsPlainTextTwice) {
    struct Case {
        double amount;
        const char* text;
    };
    const fs::path work = dir / "work";
    // The amount is written with two decimals: 0.123 becomes 0.12, and zero is still passed on as
    // 0.00 instead of skipping the program.
    for (const Case c : {Case{0.25, "0.25"}, Case{0.123, "0.12"}, Case{0.0, "0.00"}}) {
        const ImageBuffer out = pipeline().sharpen(input(), c.amount, work);
        EXPECT_EQ(out.width, input().width);
        const auto arguments = lastArguments();
        // This has to stop the test on a short list, because the code below reads index 1 and
        // steps back four places from the end.
        ASSERT_GE(arguments.size(), 4u);
        EXPECT_EQ(arguments[1], "bxt");
        EXPECT_EQ(std::vector<std::string>(arguments.end() - 4, arguments.end()),
                  (std::vector<std::string>{"--ss", c.text, "--sn", c.text}));
    }
    // The stand-in returns the picture it was given: scaled to a peak of 1 and back.
    const ImageBuffer out = pipeline().sharpen(input(), 0.5, work);
    // Scaling and unscaling rounds, hence the tolerance. Every 997th of the 936000 values is
    // compared, which gives 939 samples.
    for (std::size_t i = 0; i < out.pixels.size(); i += 997) EXPECT_NEAR(out.pixels[i], input().pixels[i], 1e-5);
}

TEST_F(LayerBuilding, ADarkPictureIsNotSharpenedButAMissingProgramStillFails) {
    ImageBuffer dark(64, 64);
    // With every value negative there is no positive peak to scale to 1, so the picture must come
    // back unchanged and no program may run.
    for (float& v : dark.pixels) v = -0.1f;
    EXPECT_EQ(pipeline().sharpen(dark, 0.5, dir / "work"), dark);
    EXPECT_FALSE(fs::exists(argsFile));

    // The same dark picture now fails, which shows that the program is looked up before the
    // picture is judged too dark.
    fs::remove(rcAstro);
    try {
        pipeline().sharpen(dark, 0.5, dir / "work");
        ADD_FAILURE() << "sharpened without a program";
    } catch (const StarSeparationError& error) {
        EXPECT_EQ(error.kind(), StarSeparationError::Kind::toolNotFound);
    }
}

TEST_F(LayerBuilding, ToolIdentitiesNameTheChosenEngines) {
    PostStackPipeline developer(std::string("/opt/rc/rc-astro"),
                                ToolSelection(StarRemovalEngine::starNet2, DenoiseEngine::deepSNR,
                                              std::string("/x/starnet2"), std::nullopt, std::nullopt),
                                {});
    EXPECT_EQ(developer.starRemovalTool(), (PostStackPipeline::ToolIdentity{"starnet2", std::string("/x/starnet2")}));
    // The DeepSNR path was not set, so the identity still names the engine but carries no path.
    EXPECT_EQ(developer.denoiseTool(), (PostStackPipeline::ToolIdentity{"deepsnr", std::nullopt}));
    developer.tools.starRemoval = StarRemovalEngine::starXTerminator;
    developer.tools.denoise = DenoiseEngine::noiseXTerminator;
    // Both of these engines report the one rc-astro path given to the constructor, not a path from
    // the tool selection.
    EXPECT_EQ(developer.starRemovalTool(), (PostStackPipeline::ToolIdentity{"sxt", std::string("/opt/rc/rc-astro")}));
    EXPECT_EQ(developer.denoiseTool(), (PostStackPipeline::ToolIdentity{"nxt", std::string("/opt/rc/rc-astro")}));

    Recipe recipe;
    recipe.ringRepair = false;
    recipe.liftDarkFill = false;
    EXPECT_FALSE(developer.repairsStarSites(recipe));
    // One of the two switches is enough to ask for repairs: ring repair stays off here.
    recipe.liftDarkFill = true;
    EXPECT_TRUE(developer.repairsStarSites(recipe));
}

TEST_F(LayerBuilding, CancellationEndsTheBuildBeforeAnyTool) {
    Recipe recipe;
    recipe.starless = true;
    // The check answers true from its first call, so the build has to end before it reports a step
    // or writes a temp file.
    const auto developer = pipeline(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                    [] { return true; });
    EXPECT_THROW(build(developer, recipe), CancellationError);
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(fs::exists(argsFile));
    EXPECT_TRUE(leftInTemp().empty());
}

}  // namespace
