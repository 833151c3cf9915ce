/*
 * Checks how cached tool results decide which stages a recipe still has to run. Each table case
 * hands a recipe, a tool input number and a pipeline to layerSteps and compares the returned
 * stages in order. The cached entries and the recipes use the same numbers, so a case turns on the
 * one value it changes. Two plain tests then cover how a region entry is matched and which engine
 * identities a recipe depends on. Images are null throughout, as these decisions rest on numbers,
 * paths and engines alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pipeline/PipelineController.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

using Controller = PipelineController;
using S = ChainStage;

// The optional rcAstro path becomes part of the identity of both sxt and nxt, so passing one is
// enough to make entries cached without a path stop matching.
PostStackPipeline pipelineFor(StarRemovalEngine removal, DenoiseEngine denoise = DenoiseEngine::noiseXTerminator,
                              std::optional<std::string> rcAstro = std::nullopt) {
    return PostStackPipeline(std::move(rcAstro),
                             ToolSelection(removal, denoise, std::nullopt, std::nullopt, std::nullopt), {});
}

// Both repairs are on by default, so a starless recipe with StarXTerminator expects two
// repairingStarSites stages unless the case turns one or both off.
Recipe recipeWith(bool starless, std::optional<double> sharpen, std::optional<double> denoise,
                  std::int64_t starDefinition = 0, bool ringRepair = true, bool liftDarkFill = true) {
    Recipe recipe;
    recipe.starless = starless;
    recipe.sharpenAmount = sharpen;
    recipe.denoiseStrength = denoise;
    recipe.starDefinition = starDefinition;
    recipe.ringRepair = ringRepair;
    recipe.liftDarkFill = liftDarkFill;
    return recipe;
}

// Every tool entry cached for tool input 10 with StarXTerminator and NoiseXTerminator, no explicit path.
Controller::ToolOutputs cachedForInputTen() {
    // The numbers form a chain: sharpening turns input 10 into 11, separation turns 11 into 12,
    // and the denoised entry was made from 12. A break early in the chain therefore also
    // invalidates what follows.
    Controller::ToolOutputs outputs;
    // A case reuses this entry only with input 10, sharpen amount 0.5 and no tool path; the
    // denoise entry below likewise needs strength 0.75.
    outputs.sharpened = Controller::SharpenEntry{nullptr, 11, 10, 0.5, std::nullopt};
    outputs.separation = Controller::SeparationEntry{nullptr, nullptr, 12, 11, {"sxt", std::nullopt}};
    outputs.denoised = Controller::DenoiseEntry{nullptr, 12, 0.75, {"nxt", std::nullopt}};
    return outputs;
}

struct StepsCase {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there, such as letters and digits.
    std::string name;
    Recipe recipe;
    StarRemovalEngine removal;
    // With no value the tool input is not known yet, so no cached entry can be matched, even when
    // the outputs are filled.
    std::optional<std::int64_t> input;
    bool cached;
    std::optional<std::string> rcAstroPath;
    std::vector<ChainStage> steps;
};

// GoogleTest prints the parameter on failure; this shows the case name instead of the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const StepsCase& c) { return out << c.name; }

class LayerSteps : public ::testing::TestWithParam<StepsCase> {};

}  // namespace

TEST_P(LayerSteps, ListTheStagesTheLayerBuildWillReport) {
    const auto& c = GetParam();
    const auto outputs = c.cached ? cachedForInputTen() : Controller::ToolOutputs{};
    EXPECT_EQ(outputs.layerSteps(c.recipe, c.input, pipelineFor(c.removal, DenoiseEngine::noiseXTerminator,
                                                                 c.rcAstroPath)),
              c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayerSteps,
    ::testing::Values(
        StepsCase{"NothingAsked", recipeWith(false, std::nullopt, std::nullopt), StarRemovalEngine::starXTerminator,
                  10, true, std::nullopt, {}},
        StepsCase{"TwoRepairsWithStarXTerminator", recipeWith(true, std::nullopt, std::nullopt),
                  StarRemovalEngine::starXTerminator, std::nullopt, false, std::nullopt,
                  {S::separatingStars, S::repairingStarSites, S::repairingStarSites}},
        StepsCase{"NoRepairWithStarNet2", recipeWith(true, std::nullopt, std::nullopt), StarRemovalEngine::starNet2,
                  std::nullopt, false, std::nullopt, {S::separatingStarsStarNet2}},
        StepsCase{"OneRepairWhenOnlyRingRepairIsOn", recipeWith(true, std::nullopt, std::nullopt, 0, true, false),
                  StarRemovalEngine::starXTerminator, std::nullopt, false, std::nullopt,
                  {S::separatingStars, S::repairingStarSites}},
        StepsCase{"DefinitionWithoutSharpening", recipeWith(true, std::nullopt, std::nullopt, 3, false, false),
                  StarRemovalEngine::starXTerminator, std::nullopt, false, std::nullopt,
                  {S::separatingStars, S::definingStars}},
        StepsCase{"NoDefinitionWhenSharpened", recipeWith(true, 0.5, std::nullopt, 3, false, false),
                  StarRemovalEngine::starXTerminator, std::nullopt, false, std::nullopt,
                  {S::sharpening, S::separatingStars}},
        StepsCase{"NoDefinitionWithoutStarless", recipeWith(false, std::nullopt, 0.5, 3),
                  StarRemovalEngine::starXTerminator, std::nullopt, false, std::nullopt, {S::denoising}},
        StepsCase{"ZeroStrengthIsNoDenoise", recipeWith(false, std::nullopt, 0.0), StarRemovalEngine::starXTerminator,
                  std::nullopt, false, std::nullopt, {}},
        StepsCase{"EverythingCachedStillRepairs", recipeWith(true, 0.5, 0.75), StarRemovalEngine::starXTerminator, 10,
                  true, std::nullopt, {S::repairingStarSites, S::repairingStarSites}},
        StepsCase{"UnknownInputListsEveryTool", recipeWith(true, 0.5, 0.75), StarRemovalEngine::starXTerminator,
                  std::nullopt, true, std::nullopt,
                  {S::sharpening, S::separatingStars, S::denoising, S::repairingStarSites, S::repairingStarSites}},
        StepsCase{"AnotherToolPathRelistsLaterStages", recipeWith(true, 0.5, 0.75, 0, false, false),
                  StarRemovalEngine::starXTerminator, 10, true, "/opt/rc/rc-astro",
                  {S::sharpening, S::separatingStars, S::denoising}},
        StepsCase{"AnotherStrengthRedoesOnlyTheDenoise", recipeWith(true, 0.5, 0.9, 0, false, false),
                  StarRemovalEngine::starXTerminator, 10, true, std::nullopt, {S::denoising}},
        StepsCase{"AnotherEngineRedoesSeparationAndDenoise", recipeWith(true, 0.5, 0.75, 0, false, false),
                  StarRemovalEngine::starNet2, 10, true, std::nullopt,
                  {S::separatingStarsStarNet2, S::denoising}}),
    [](const ::testing::TestParamInfo<StepsCase>& info) { return info.param.name; });

// The number passed to matches is compared with the entry's second number, here 3. An empty region
// stands for the whole frame and differs from every rectangle.
TEST(PipelineCaches, RegionEntriesMatchOnBackgroundAndRegion) {
    const Controller::RegionEntry whole{nullptr, 4, 3, std::nullopt};
    EXPECT_TRUE(whole.matches(3, std::nullopt));
    EXPECT_FALSE(whole.matches(2, std::nullopt));
    EXPECT_FALSE(whole.matches(3, CropRect{0, 0, 10, 10}));
    const Controller::RegionEntry cut{nullptr, 5, 3, CropRect{1, 2, 30, 40}};
    EXPECT_TRUE(cut.matches(3, CropRect{1, 2, 30, 40}));
    // The regions must be equal: a height of 41 instead of 40 already misses.
    EXPECT_FALSE(cut.matches(3, CropRect{1, 2, 30, 41}));
    EXPECT_FALSE(cut.matches(3, std::nullopt));
}

TEST(PipelineCaches, LayerToolsNameOnlyTheEnginesTheRecipeUses) {
    const auto rc = pipelineFor(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, "/opt/rc");
    const Controller::LayerTools both(recipeWith(true, std::nullopt, 0.5), rc);
    EXPECT_EQ(both.starRemoval, (PostStackPipeline::ToolIdentity{"sxt", "/opt/rc"}));
    EXPECT_EQ(both.denoise, (PostStackPipeline::ToolIdentity{"nxt", "/opt/rc"}));

    // With a denoise strength of 0, switching the denoise engine keeps the layers.
    const auto zero = recipeWith(false, std::nullopt, 0.0);
    // Equal values here mean that a change of engine does not count as a change of layers.
    EXPECT_EQ(Controller::LayerTools(zero, rc),
              Controller::LayerTools(zero, pipelineFor(StarRemovalEngine::starXTerminator, DenoiseEngine::deepSNR,
                                                       "/opt/rc")));
    EXPECT_FALSE(Controller::LayerTools(zero, rc).denoise);
    EXPECT_FALSE(Controller::LayerTools(zero, rc).starRemoval);
}
