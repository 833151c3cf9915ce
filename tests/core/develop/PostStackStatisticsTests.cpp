/*
 * Checks which stretch statistics are collected for a recipe, and how they become solutions.
 * collect() measures the stretch mode's own family, and the flat family as well when a star layer
 * is to be rendered by itself. solution() and starLayerSolution() then solve from those statistics
 * without seeing the pictures again, so a family that was not collected is an error there.
 * Expected values come from calling the single Stretch functions directly, with the same pictures,
 * trim and settings. rescaled() adapts existing statistics to a changed recipe instead of
 * measuring again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/develop/PostStackStatistics.hpp"
#include "core/stretch/BalanceTrim.hpp"
#include "tests/core/stretch/StretchTestImages.hpp"

using namespace velnor;

namespace {

// Two different pictures, so the tests can tell which one a family was measured on.
const ImageBuffer& baseLayer() {
    static const ImageBuffer image = test::starFreeSky(160, 120, 0.020, 0.025, 0.018, 0.001, 7);
    return image;
}
const ImageBuffer& statsLayer() {
    static const ImageBuffer image = test::starFreeSky(160, 120, 0.030, 0.028, 0.026, 0.0015, 11);
    return image;
}

Recipe recipeFor(StretchMode mode, StarRendering rendering = StarRendering::scene) {
    Recipe recipe;
    recipe.stretchMode = mode;
    recipe.starRendering = rendering;
    recipe.balanceTrimRed = 1.1;
    recipe.balanceTrimBlue = 0.9;
    return recipe;
}

// Red, green and blue factors, with green fixed at 1. They must match the trims set in recipeFor,
// because the direct Stretch calls take this list while collect() reads the recipe.
const std::vector<double> trim{1.1, 1, 0.9};

// Small pictures have too few sky blocks for a colour spread, which is then NaN;
// these make such statistics comparable.
void settle(SkyReference& sky) {
    // NaN compares unequal even to itself, so two identical statistics would fail EXPECT_EQ. With
    // both sides set to -1 they match, while a NaN against a measured spread still differs.
    if (std::isnan(sky.colorSpread)) sky.colorSpread = -1;
}
template <class Stats>
std::optional<Stats> comparable(std::optional<Stats> stats) {
    // Works on a copy, so the statistics under test keep their NaN. An empty optional stays empty
    // and still equals another empty one.
    if (stats) settle(stats->skyReference);
    return stats;
}
// The contrast family is passed through untouched. The inner calls take optionals and so pick the
// template above, not this overload.
PostStackStatistics comparable(PostStackStatistics stats) {
    stats.flat = comparable(stats.flat);
    stats.ghs = comparable(stats.ghs);
    return stats;
}

// Returns an empty string when nothing is thrown, which no expected message equals. Exceptions of
// other types pass through and fail the calling test.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const PostStackError& error) {
        return error.what();
    }
    return "";
}

// The first three fields are the input; the last three say which families must be present
// afterwards.
struct DispatchCase {
    StretchMode mode;
    bool stars;
    StarRendering rendering;
    bool flat, ghs, contrast;
};

class StatisticsDispatch : public ::testing::TestWithParam<DispatchCase> {};

}  // namespace

TEST_P(StatisticsDispatch, CollectsTheFamiliesTheRecipeNeeds) {
    const auto& c = GetParam();
    const Recipe recipe = recipeFor(c.mode, c.rendering);
    const StretchLayers layers{baseLayer(), statsLayer(), c.stars};
    // The prediction made from the recipe alone has to agree with what collect() really measures.
    EXPECT_EQ(readsFlatStats(recipe, c.stars), c.flat);
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    EXPECT_EQ(stats.flat.has_value(), c.flat);
    EXPECT_EQ(stats.ghs.has_value(), c.ghs);
    EXPECT_EQ(stats.contrast.has_value(), c.contrast);
    // Each family comes from the layers and settings the single collectors use.
    if (c.flat) {
        // The order of the pictures matters: flat is measured on the base with the statistics
        // picture as second input, and the ghs call below has them the other way round. The two
        // pictures differ, so a swap would change the numbers.
        EXPECT_EQ(comparable(stats.flat), comparable(Stretch::collectFlatStats(baseLayer(), &statsLayer(), trim)));
    }
    if (c.ghs) {
        EXPECT_EQ(comparable(stats.ghs),
                  comparable(Stretch::collectGHSStats(statsLayer(), &baseLayer(), LuminanceWeights::rec709, trim)));
    }
    if (c.contrast) {
        // This family reads the statistics picture alone; the base does not enter.
        EXPECT_EQ(stats.contrast, Stretch::collectContrastStats(statsLayer(), 2.8, 99.95, trim));
    }
    // Whatever was collected must at least be enough to solve the recipe's own mode.
    EXPECT_NO_THROW(stats.solution(recipe));
}

// All twelve combinations of three modes, stars or none, and two renderings. Outside flat mode the
// flat family appears in just two rows, those with both stars and layer rendering; either
// condition by itself does not bring it in.
INSTANTIATE_TEST_SUITE_P(
    ModeStarsRendering, StatisticsDispatch,
    ::testing::Values(DispatchCase{StretchMode::contrast, false, StarRendering::scene, false, false, true},
                      DispatchCase{StretchMode::contrast, false, StarRendering::layer, false, false, true},
                      DispatchCase{StretchMode::contrast, true, StarRendering::scene, false, false, true},
                      DispatchCase{StretchMode::contrast, true, StarRendering::layer, true, false, true},
                      DispatchCase{StretchMode::flat, false, StarRendering::scene, true, false, false},
                      DispatchCase{StretchMode::flat, false, StarRendering::layer, true, false, false},
                      DispatchCase{StretchMode::flat, true, StarRendering::scene, true, false, false},
                      DispatchCase{StretchMode::flat, true, StarRendering::layer, true, false, false},
                      DispatchCase{StretchMode::ghs, false, StarRendering::scene, false, true, false},
                      DispatchCase{StretchMode::ghs, false, StarRendering::layer, false, true, false},
                      DispatchCase{StretchMode::ghs, true, StarRendering::scene, false, true, false},
                      DispatchCase{StretchMode::ghs, true, StarRendering::layer, true, true, false}));

TEST(PostStackStatistics, UnmeasurableFamilyFailsTheCollection) {
    const ImageBuffer dark(160, 120);  // no pixel carries light
    for (const StretchMode mode : allStretchModes) {
        const StretchLayers layers{dark, dark, false};
        const std::string message =
            messageOf([&] { PostStackStatistics::collect(layers, recipeFor(mode), CancellationToken::none); });
        // The message is the same in each mode, so the flat wording also appears when contrast or
        // ghs was asked for.
        EXPECT_EQ(message, "Flat stretch could not be solved on the starless image") << toString(mode);
        // collectFlat reports the same failure by an empty result, not by an exception.
        EXPECT_FALSE(PostStackStatistics::collectFlat(layers, recipeFor(mode), CancellationToken::none));
    }
    // Contrast mode with a lit base but a dark statistics picture.
    const StretchLayers layers{baseLayer(), dark, false};
    // Contrast statistics come from the statistics picture, so the lit base cannot rescue the
    // collection.
    EXPECT_THROW(PostStackStatistics::collect(layers, recipeFor(StretchMode::contrast), CancellationToken::none),
                 PostStackError);
}

TEST(PostStackStatistics, CancellationPropagates) {
    const CancellationToken cancelled([] { return true; });
    const StretchLayers layers{baseLayer(), statsLayer(), true};
    // Stars with layer rendering ask for the flat family on top of the mode's own, so contrast and
    // ghs each have two collections that must let the cancellation through.
    for (const StretchMode mode : allStretchModes)
        EXPECT_THROW(PostStackStatistics::collect(layers, recipeFor(mode, StarRendering::layer), cancelled),
                     CancellationError);
}

TEST(PostStackStatistics, SolutionCarriesTheRecipesOutputLevels) {
    const StretchLayers layers{baseLayer(), statsLayer(), false};
    Recipe recipe = recipeFor(StretchMode::flat);
    recipe.blackLevel = 0.04;
    recipe.contrast = 1.3;
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    const StretchSolution solution = stats.solution(recipe);
    ASSERT_EQ(solution.kind(), StretchSolution::Kind::flat);
    Stretch::FlatSolution expected = Stretch::solveFlat(*stats.flat, recipe.skyTarget, recipe.colorGrip, 0,
                                                        LuminanceWeights::rec709);
    // solveFlat is not given the output levels; solution() has to copy black level and contrast
    // from the recipe into the solved result, as done by hand here.
    expected.blackLevel = 0.04;
    expected.contrast = 1.3;
    EXPECT_EQ(*solution.flatSolution(), expected);
    EXPECT_EQ(solution.apply(baseLayer(), StretchEvaluation::tile, true),
              Stretch::applyFlat(baseLayer(), expected, StretchEvaluation::tile, true));
    EXPECT_DOUBLE_EQ(solution.neutralSkyDisplayLevel(), expected.neutralSkyDisplayLevel());

    recipe.stretchMode = StretchMode::ghs;
    recipe.dustContrast = 0.5;
    // A new collection is needed: the first one was made for flat mode without stars and holds no
    // ghs family. Black level 0.04 and contrast 1.3 are still set in the recipe.
    const auto ghs = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    const StretchSolution ghsSolution = ghs.solution(recipe);
    ASSERT_EQ(ghsSolution.kind(), StretchSolution::Kind::ghs);
    Stretch::GHSSolution expectedGHS = Stretch::solveGHS(*ghs.ghs, recipe.skyTarget, recipe.colorGrip, 0, 0.5);
    expectedGHS.blackLevel = 0.04;
    expectedGHS.contrast = 1.3;
    EXPECT_EQ(*ghsSolution.ghsSolution(), expectedGHS);
    EXPECT_EQ(ghsSolution.apply(baseLayer(), StretchEvaluation::proxy, false),
              Stretch::applyGHS(baseLayer(), expectedGHS, StretchEvaluation::proxy, false));
}

TEST(PostStackStatistics, MissingFamilyFailsTheSolution) {
    const StretchLayers layers{baseLayer(), statsLayer(), false};
    // No stars and scene rendering, so contrast is the one family present and each request for
    // another must fail.
    const auto contrastOnly = PostStackStatistics::collect(layers, recipeFor(StretchMode::contrast), CancellationToken::none);
    const std::string missing = "The stretch statistics for this mode have not been collected";
    EXPECT_EQ(messageOf([&] { contrastOnly.solution(recipeFor(StretchMode::flat)); }), missing);
    EXPECT_EQ(messageOf([&] { contrastOnly.solution(recipeFor(StretchMode::ghs)); }), missing);
    // Star layers are solved from the flat family in every mode, so having the contrast statistics
    // does not help here.
    EXPECT_EQ(messageOf([&] { contrastOnly.starLayerSolution(recipeFor(StretchMode::contrast)); }), missing);
    EXPECT_EQ(messageOf([&] { PostStackStatistics().solution(recipeFor(StretchMode::contrast)); }), missing);
}

TEST(PostStackStatistics, StarLayerSolutionWithLayerRendering) {
    const StretchLayers layers{baseLayer(), statsLayer(), true};
    Recipe recipe = recipeFor(StretchMode::ghs, StarRendering::layer);
    recipe.starStretch = 0.4;
    recipe.sensor = "a7iii";
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    const auto star = stats.starLayerSolution(recipe);
    // The star layer is first solved like a flat picture, with the sensor's weights, and then
    // converted. After that its offsets are 0 and its strength is the recipe's star stretch, 0.4.
    EXPECT_EQ(star, Stretch::solveFlat(*stats.flat, recipe.skyTarget, recipe.colorGrip, 0, LuminanceWeights::sonyA7III)
                        .forStarLayer(0.4));
    EXPECT_EQ(star.offsets, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(star.strength, 0.4);

    // The same statistics under scene rendering lose the flat family on rescaling.
    Recipe scene = recipe;
    // Trim is unchanged, so the ghs family must survive as it was. Flat is dropped because scene
    // rendering does not need it, and the star solution then fails although the original
    // statistics could supply it.
    scene.starRendering = StarRendering::scene;
    const auto rescaled = stats.rescaled(scene);
    EXPECT_FALSE(rescaled.flat);
    EXPECT_EQ(comparable(rescaled.ghs), comparable(stats.ghs));
    EXPECT_THROW(rescaled.starLayerSolution(scene), PostStackError);
}

TEST(PostStackStatistics, UnknownSensorSolvesWithRec709) {
    const StretchLayers layers{baseLayer(), statsLayer(), false};
    Recipe known = recipeFor(StretchMode::flat);
    Recipe unknown = known;
    unknown.sensor = "no-such-sensor";
    const auto stats = PostStackStatistics::collect(layers, known, CancellationToken::none);
    const auto solution = stats.solution(unknown);
    // An unknown sensor name is not an error: it gives the same solution as a recipe that names no
    // sensor.
    EXPECT_EQ(solution, stats.solution(known));
    EXPECT_EQ(solution.flatSolution()->weights, LuminanceWeights::rec709);
    Recipe sony = known;
    sony.sensor = "a7rv";
    // The flat statistics were collected without a sensor and still give the sensor's weights, so
    // these are chosen when solving. Collecting ghs statistics does take weights, so the same
    // reuse is not shown for that family.
    EXPECT_EQ(stats.solution(sony).flatSolution()->weights, LuminanceWeights::sonyA7RV);
}

TEST(PostStackStatistics, RescaledFollowsTheRecipesTrim) {
    const StretchLayers layers{baseLayer(), statsLayer(), true};
    Recipe recipe = recipeFor(StretchMode::contrast, StarRendering::layer);
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    // Rescaling to the trim already in use must change nothing, not even by rounding.
    EXPECT_EQ(comparable(stats.rescaled(recipe)), comparable(stats));

    recipe.balanceTrimRed = 1.5;
    const auto moved = stats.rescaled(recipe);
    const std::vector<double> newTrim{1.5, 1, 0.9};
    EXPECT_EQ(comparable(moved.flat), comparable(std::optional(Stretch::rescaled(*stats.flat, newTrim))));
    EXPECT_EQ(moved.contrast, Stretch::rescaled(*stats.contrast, newTrim));
    // Rescaling adds no family: ghs was not measured for contrast mode and stays empty.
    EXPECT_FALSE(moved.ghs);
    EXPECT_EQ(moved.contrast->balanceTrim, newTrim);
}

TEST(PostStackStatistics, ContrastNeutralSkyUsesTheClampedSkyTarget) {
    const StretchLayers layers{baseLayer(), statsLayer(), false};
    Recipe recipe = recipeFor(StretchMode::contrast);
    // Lies above the 0.45 at which the neutral sky level is capped. The solution still stores 0.6,
    // and both the curve's pivot and the stretch itself are computed from 0.6.
    recipe.skyTarget = 0.6;
    recipe.contrast = 1.4;
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    const auto solution = stats.solution(recipe);
    ASSERT_EQ(solution.kind(), StretchSolution::Kind::contrast);
    EXPECT_EQ(solution.contrastSolution()->skyTarget, 0.6);
    const double pivot = Stretch::darkSkyDisplayLevel(*stats.contrast, 0.6);
    EXPECT_DOUBLE_EQ(solution.neutralSkyDisplayLevel(), Stretch::contrastCurve(0.45, pivot, 1.4));
    // Shows that the contrast of 1.4 really moves the level; had the curve been skipped, 0.45
    // would come back unchanged.
    EXPECT_NE(solution.neutralSkyDisplayLevel(), 0.45);
    EXPECT_EQ(solution.apply(statsLayer(), StretchEvaluation::export_, true),
              Stretch::applyContrast(statsLayer(), *stats.contrast, 0.6, 1.4, StretchEvaluation::export_, true));
}

TEST(PostStackError, Messages) {
    EXPECT_STREQ(PostStackError::invalidCrop(CropRect{0, 0, 0, 10}, 1000, 800).what(),
                 "--crop 0,0,0,10 does not fit image 1000x800");
    EXPECT_STREQ(PostStackError(PostStackError::Kind::psdRequiresStarLayers).what(),
                 "A layered .psd export needs star separation: enable starless rendering");
    EXPECT_EQ(PostStackError(PostStackError::Kind::flatSolveFailed).kind(), PostStackError::Kind::flatSolveFailed);
}
