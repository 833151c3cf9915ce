/*
 * Runs the development pipeline on synthetic masters and checks both the pictures and what a run
 * leaves behind. The first tests call run() with outside tools that succeed, fail or get
 * cancelled, and with recipes it must refuse; the temp folder, the log and the recorded tool
 * arguments show how far it got. The later tests rebuild a result from the single stages, each fed
 * by the one before, and demand equality with the one-call road. The last argument of run() turns
 * automatic tone on, so the recipe it returns can differ from the one passed in.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/develop/ParameterDescriptor.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/stretch/Stretch.hpp"
#include "tests/core/develop/OutsideToolWorld.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

class DevelopmentRun : public test::OutsideToolWorld {
protected:
    static const ImageBuffer& master() {
        static const ImageBuffer picture = test::syntheticMaster(1200, 900);
        return picture;
    }
    // The crop takes columns 100 to 899 and rows 100 to 699, well inside the 1200x900 master. Each
    // call returns a new recipe, so a test may alter its copy.
    static Recipe starlessRecipe() {
        Recipe recipe;
        recipe.starless = true;
        recipe.removeGradient = true;
        recipe.crop = CropRect{100, 100, 800, 600};
        recipe.denoiseStrength = 0.5;
        return recipe;
    }
};

TEST_F(DevelopmentRun, DevelopsACroppedStarlessPictureWithItsSideFiles) {
    const Recipe recipe = starlessRecipe();
    const fs::path out = dir / "out.tiff";
    const Recipe used = pipeline().run(master(), recipe, out, false);

    EXPECT_EQ(used, recipe);
    // The layers are cropped along with the picture, so the side files must have the crop's size
    // too and not the master's 1200x900.
    for (const fs::path& file : {out, dir / "out.starless.tiff", dir / "out.stars.tiff"}) {
        const auto picture = TIFFReader::read(file);
        ASSERT_TRUE(picture) << file;
        EXPECT_EQ(picture->image.width, 800);
        EXPECT_EQ(picture->image.height, 600);
    }
    EXPECT_TRUE(logged("Cropped 800x600 at (100,100)"));
    // The last outside run was the denoiser, given its strength as plain text.
    const auto arguments = lastArguments();
    ASSERT_GE(arguments.size(), 2u);
    EXPECT_EQ(arguments[1], "nxt");
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()),
              (std::vector<std::string>{"--denoise", "0.50"}));
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(DevelopmentRun, AFailingToolLeavesNoWorkFolderAndNoPicture) {
    // Both objects are named locals, so they last to the end of the test and cover the whole tool
    // run; an unnamed temporary would be gone after its own statement.
    test::ScopedEnv fail{"FAKE_RC_ASTRO_EXIT", "3"};
    test::ScopedEnv text{"FAKE_RC_ASTRO_STDERR", "licence expired\n"};
    const fs::path out = dir / "out.tiff";
    try {
        pipeline().run(master(), starlessRecipe(), out, false);
        ADD_FAILURE() << "the run succeeded";
    } catch (const StarSeparationError& error) {
        EXPECT_EQ(error.kind(), StarSeparationError::Kind::toolFailed);
        EXPECT_NE(std::string(error.what()).find("licence expired"), std::string::npos);
    }
    EXPECT_TRUE(leftInTemp().empty());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir / "out.starless.tiff"));
}

TEST_F(DevelopmentRun, CancellingDuringAToolRunRemovesTheWorkFolder) {
    test::ScopedEnv slow{"FAKE_RC_ASTRO_DELAY_MS", "2000"};
    // Cancel as soon as the layer build has made its work folder.
    const fs::path tempFolder = temp;
    std::atomic<bool> sawFolder = false;
    // The flag is sticky: once the folder has been seen the callback keeps answering true, even
    // when clean-up has emptied the temp folder again. The lambda captures by reference, so the
    // two locals are declared ahead of the pipeline and outlive it.
    auto developer = pipeline(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, [&] {
        if (!fs::is_empty(tempFolder)) sawFolder = true;
        return sawFolder.load();
    });
    const fs::path out = dir / "out.tiff";
    EXPECT_THROW(developer.run(master(), starlessRecipe(), out, false), CancellationError);
    // Without this check a run cancelled before it made any folder would pass the emptiness test
    // below.
    EXPECT_TRUE(sawFolder);
    EXPECT_TRUE(leftInTemp().empty());
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(DevelopmentRun, ACropOutsideTheTurnedMasterFailsBeforeAnyWork) {
    Recipe recipe = starlessRecipe();
    recipe.rotation = QuarterTurn::clockwise;  // 900 wide once turned
    // 200 + 800 = 1000 columns would fit the unturned width of 1200 but not the turned 900, while
    // 100 + 600 = 700 rows fit either way. The error therefore proves that the crop is checked
    // against the turned size.
    recipe.crop = CropRect{200, 100, 800, 600};
    try {
        pipeline().run(master(), recipe, dir / "out.tiff", false);
        ADD_FAILURE() << "the run succeeded";
    } catch (const PostStackError& error) {
        EXPECT_STREQ(error.what(), "--crop 200,100,800,600 does not fit image 900x1200");
    }
    EXPECT_TRUE(logLines.empty());
    EXPECT_FALSE(fs::exists(argsFile));
    EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(DevelopmentRun, ALayeredDocumentWithoutStarLayersWritesNothing) {
    Recipe recipe;
    recipe.crop = CropRect{0, 0, 600, 400};
    const fs::path out = dir / "out.psd";
    try {
        pipeline().run(master(), recipe, out, false);
        ADD_FAILURE() << "the run succeeded";
    } catch (const PostStackError& error) {
        EXPECT_EQ(error.kind(), PostStackError::Kind::psdRequiresStarLayers);
    }
    EXPECT_TRUE(logged("Cropped 600x400 at (0,0)"));  // built and cropped before writing failed
    EXPECT_FALSE(fs::exists(out));
}

// Without outside tools the one-call development makes only the recipe's own
// sky fit; its picture is the one the staged road (sky frames, tool input,
// sky fit change, layers) renders, bit for bit.
TEST_F(DevelopmentRun, WithoutOutsideToolsDevelopsWhatTheStagedRoadRenders) {
    const ImageBuffer picture = test::syntheticMaster(500, 380, 40, 3);
    Recipe plain;
    Recipe fitted;
    fitted.removeGradient = true;
    Recipe cropped = fitted;
    cropped.crop = CropRect{50, 40, 400, 300};
    Recipe byHand = cropped;
    byHand.skyMaskByHand = true;
    byHand.skySamples = {SkySample{200, 150, SkySample::Kind::object}};
    Recipe turned = plain;
    turned.rotation = QuarterTurn::clockwise;
    // The turned picture is 380x500, so columns 20 to 319 and rows 30 to 429 fit; unturned it
    // would have only 380 rows.
    turned.crop = CropRect{20, 30, 300, 400};
    for (const Recipe& recipe : {plain, fitted, cropped, byHand, turned}) {
        auto developer = pipeline();
        const auto developed = developer.develop(picture, recipe, false);

        const ImageBuffer turnedMaster = developer.prepare(picture, recipe);
        auto sky = developer.skyFrames(turnedMaster, recipe, std::nullopt);
        auto [input, region] = developer.toolInput(sky.tools, recipe);
        // Stays empty when the recipe's own sky fit is the tool picture itself, as with a recipe
        // that only removes the gradient. The plain and the hand-masked recipes bring a picture of
        // their own, and the change leads from the tool input to it.
        std::optional<SkyFitChange> change;
        if (sky.own) change.emplace(input, *sky.own, region);
        auto layers = developer.separateLayers(input, change, recipe);
        // separateLayers is not given the region, so it is attached here, before the layers go to
        // crop.
        layers.region = region;
        const auto staged = developer.render(developer.crop(layers, recipe), recipe);
        EXPECT_EQ(developed.rendered.combined, staged.combined);
        EXPECT_EQ(developed.rendered.width, staged.width);
    }
}

// Automatic tone for each stretch family: the family's default sky target and
// the black level read off a render with the tone after the stretch neutral
// (the colour grip, which decides what reaches black, kept); nothing else changes.
class AutomaticTone : public DevelopmentRun, public ::testing::WithParamInterface<std::pair<StretchMode, double>> {};

TEST_P(AutomaticTone, PicksTheFamilysSkyTargetAndTheMeasuredBlackLevel) {
    const auto [mode, skyTarget] = GetParam();
    Recipe recipe;
    recipe.stretchMode = mode;
    // 0.33 is none of the three family targets, so a target that was not replaced shows up.
    recipe.skyTarget = 0.33;
    recipe.colorGrip = 0.7;
    recipe.blackLevel = 0.2;
    recipe.floorLift = 0.05;
    recipe.contrast = 1.4;
    recipe.palette = Palette::hubble;
    recipe.saturation = 0.3;
    recipe.crop = CropRect{50, 40, 400, 300};
    const ImageBuffer picture = test::syntheticMaster(500, 380, 40, 3);

    const fs::path out = dir / "toned.png";
    const Recipe used = pipeline().run(picture, recipe, out, true);
    EXPECT_TRUE(fs::exists(out));

    // The neutral probe render of the same layers gives the black level.
    Recipe probe = recipe;
    // The black level is measured at the family's target, not at the recipe's 0.33, because the
    // returned recipe carries both together. Colour grip and saturation are not reset.
    probe.skyTarget = skyTarget;
    probe.blackLevel = 0;
    probe.floorLift = 0;
    probe.contrast = 1;
    probe.palette = Palette::natural;
    auto developer = pipeline();
    auto sky = developer.skyFrames(picture, recipe, std::nullopt);
    auto [input, region] = developer.toolInput(sky.tools, recipe);
    // The recipe does not remove the gradient, so skyFrames supplies an own picture and it can be
    // dereferenced.
    auto layers = developer.separateLayers(input, SkyFitChange(input, *sky.own, region), recipe);
    layers.region = region;
    const auto cropped = developer.crop(layers, recipe);
    const double level = Stretch::visibleAutoBlackLevel(developer.render(cropped, probe).combined);
    EXPECT_GT(level, 0.0);

    // Just two fields may move: floor lift 0.05, contrast 1.4 and the hubble palette come back as
    // given, although the probe neutralised them.
    Recipe expected = recipe;
    expected.skyTarget = skyTarget;
    expected.blackLevel = level;
    EXPECT_EQ(used, expected);
    // autoTone gets the cropped layers and must agree with the full run, so the run has to measure
    // inside the crop as well.
    EXPECT_EQ(developer.autoTone(cropped, recipe), expected);
}

INSTANTIATE_TEST_SUITE_P(Families, AutomaticTone,
                         ::testing::Values(std::pair{StretchMode::contrast, 0.15}, std::pair{StretchMode::flat, 0.25},
                                           std::pair{StretchMode::ghs, 0.2}));

}  // namespace
