// The star-definition stage of the separated layers: the star shape is measured on
// the master (on the recipe's own sky fit when one is given) and the star layer is
// sharpened with it.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/stars/StarDefinition.hpp"
#include "tests/core/develop/OutsideToolWorld.hpp"

using namespace velnor;
using Step = PostStackPipeline::LayerStep;

namespace {

// Supplies one matching set of pictures: a master, the same sky without stars, and the star layer
// as their difference. The pictures are function-local statics, built on first use and shared by
// the tests, so they must stay const. The step list is per test, because the framework creates a
// new fixture object for each one.
class StarDefinitionStage : public test::OutsideToolWorld {
protected:
    static const ImageBuffer& master() {
        static const ImageBuffer picture = test::syntheticMaster(400, 320, 80, 5);
        return picture;
    }
    // The same sky and noise without stars (the generator draws the noise first).
    static const ImageBuffer& starless() {
        static const ImageBuffer picture = test::syntheticMaster(400, 320, 0, 5);
        return picture;
    }
    static const ImageBuffer& stars() {
        static const ImageBuffer picture = [] {
            ImageBuffer out = master();
            // Subtracting the two leaves the star light, because both carry the same sky and
            // noise; the clamp keeps the layer from going negative.
            for (std::size_t i = 0; i < out.pixels.size(); ++i)
                out.pixels[i] = std::max(0.0f, master().pixels[i] - starless().pixels[i]);
            return out;
        }();
        return picture;
    }
    // Ring repair and dark-fill lifting are switched off, so defining the stars is the one step
    // the callback should record.
    static Recipe defining(int rounds) {
        Recipe recipe;
        recipe.starless = true;
        recipe.ringRepair = false;
        recipe.liftDarkFill = false;
        recipe.starDefinition = rounds;
        return recipe;
    }
    std::vector<Step> steps;
    // The callback captures this fixture, so it must not be called after the test ends.
    PostStackPipeline::StepCallback record() {
        return [this](Step s) { steps.push_back(s); };
    }
};

}  // namespace

TEST_F(StarDefinitionStage, SharpensTheStarLayerWithThePSFOfTheMaster) {
    const Recipe recipe = defining(2);
    const auto layers = pipeline().repairedLayers(starless(), stars(), master(), std::nullopt, std::nullopt, recipe, record());
    EXPECT_EQ(steps, std::vector<Step>{Step::definingStars});

    const StarDefinition definition;
    const auto psf = definition.measurePSF(master());
    ASSERT_TRUE(psf);
    char line[160];
    std::snprintf(line, sizeof line, "Star definition: PSF from %d stars, %.2f px wide, %d rounds",
                  static_cast<int>(psf->stars), psf->fwhm, 2);
    EXPECT_TRUE(logged(line)) << line;
    // The expected layer is built by calling the measuring and sharpening directly with the same
    // inputs, so the comparison can be exact. The round count must match the one in the recipe.
    const ImageBuffer expected = definition.apply(stars(), *psf, 2, definition.plateauKeep(master()), CancellationToken::none);
    ASSERT_TRUE(layers.stars);
    EXPECT_EQ(*layers.stars, expected);
    // Guards against a sharpening that changes nothing, which the equality above would not notice.
    EXPECT_NE(*layers.stars, stars());
    EXPECT_EQ(layers.base, starless());
    EXPECT_EQ(layers.statsSource, master());
}

TEST_F(StarDefinitionStage, MeasuresOnTheOwnSkyFitWhenOneIsGiven) {
    // The own sky fit takes a tilted plane off the master; the tool picture keeps it.
    ImageBuffer own = master();
    // The plane grows from 0 at the left edge to just under 0.03 at the right, equally in the
    // three channels.
    for (std::int64_t y = 0; y < own.height; ++y)
        for (std::int64_t x = 0; x < own.width; ++x)
            for (int c = 0; c < 3; ++c) own.pixels[static_cast<std::size_t>(own.index(x, y) + c)] -= 0.03f * static_cast<float>(x) / 400.0f;
    const SkyFitChange change(master(), own, std::nullopt);
    const auto layers = pipeline().repairedLayers(starless(), stars(), master(), std::nullopt, change, defining(3), record());
    const StarDefinition definition;
    // The PSF and the plateau mask must both come from the master after the sky change, while the
    // star layer passed to the sharpening is the unchanged one. The base layer gets the same
    // change, and the statistics come from the change's own picture.
    const ImageBuffer moved = change.removed(master());
    const auto psf = definition.measurePSF(moved);
    ASSERT_TRUE(psf);
    const ImageBuffer expected = definition.apply(stars(), *psf, 3, definition.plateauKeep(moved), CancellationToken::none);
    ASSERT_TRUE(layers.stars);
    EXPECT_EQ(*layers.stars, expected);
    EXPECT_EQ(layers.base, change.removed(starless()));
    EXPECT_EQ(layers.statsSource, change.picture);
}

TEST_F(StarDefinitionStage, WithoutStarsToMeasureTheStarLayerIsLeftAlone) {
    // The starless picture takes the master's place, so there is nothing to measure. The step is
    // still reported, and the star layer must come back present and unaltered rather than empty.
    const auto layers =
        pipeline().repairedLayers(starless(), stars(), starless(), std::nullopt, std::nullopt, defining(2), record());
    EXPECT_EQ(steps, std::vector<Step>{Step::definingStars});
    EXPECT_TRUE(logged("Star definition: too few isolated stars to measure the PSF \u2014 star layer left alone"));
    ASSERT_TRUE(layers.stars);
    EXPECT_EQ(*layers.stars, stars());
}
