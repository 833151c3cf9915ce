/*
 * Tests how the window model handles recipe edits: how they are named and merged on the undo
 * stack, saved to the project file or a sidecar, reconciled with changes another program writes,
 * and turned into builds, view runs or renders. The fixture opens a project on a fake pipeline and
 * a manual clock, so delays pass only when a test advances the clock. Project files are read and
 * written off the window's thread, so the tests advance the clock first and then wait for the
 * result. Later tests cover the processing draft, which reaches the recipe only once its build has
 * landed.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUndoStack>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ground/KeyboardModifiers.hpp"
#include "app/model/AppModel.hpp"
#include "app/model/RecipeUndoNaming.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/ProjectFileGate.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::ProjectPackage;
using velnor::ProjectVersion;
using velnor::Recipe;
using velnor::Settings;
using velnor::StackRecord;
using velnor::StretchMode;
using velnor::VelnorProject;
using velnor::app::AppModel;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using namespace std::chrono_literals;

using velnor::app::testing::replaceFile;
using velnor::app::testing::waitUntil;

namespace {

/// A model on a fake pipeline and a manual clock, with its own settings and
/// undo stack, and two documents: M31.velnor (v1 and v2, both with a recipe)
/// and the stand-alone M42.tiff without a sidecar.
struct EditFixture : velnor::app::testing::ScriptedWindowModel {
    // Set before the constructor body makes the model, and pointing into the base's temporary
    // folder, so the model's data stays private to the test.
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    QUndoStack undo;
    ProjectPackage package{dir / "M31.velnor"};
    Recipe v1Recipe, v2Recipe;
    fs::path m42 = dir / "M42.tiff";

    EditFixture() {
        model = makeModel();
        model->undoStack = &undo;

        // The two versions differ from the default in different fields, so a recipe taken from the
        // wrong version shows at once.
        v1Recipe.contrast = 1.3;
        v2Recipe.saturation = 0.35;
        package.write(VelnorProject({ProjectVersion(1, StackRecord(), v1Recipe), ProjectVersion(2, StackRecord(), v2Recipe)}));
        // The masters hold just the start of a TIFF header and a word, no picture; the fake
        // pipeline stands in for the loading.
        for (std::int64_t n : {1, 2}) velnor::test::writeFile(package.masterURL(n), "II*\0 master");
        velnor::test::writeFile(m42, "II*\0 master");
    }

    void openProject() {
        // Opening first reads the project off the window's thread and then loads the master, so
        // the phase has to leave loading before the recipe can be checked. Version 2, the higher
        // number, is the one opened.
        velnor::app::testing::openRead(*model, package.url());
        velnor::app::testing::waitUntil([&] { return model->phase().kind != AppModel::Phase::Kind::loading; });
        settle();
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // goes on.
        ASSERT_EQ(model->recipe(), v2Recipe);
    }
    // Sends a whole changed recipe through setRecipe(). It does so even when `change` alters
    // nothing, which the tests of equal recipes rely on.
    void edit(const std::function<void(Recipe&)>& change) {
        Recipe recipe = model->recipe();
        change(recipe);
        model->setRecipe(recipe);
    }
    // Reads the file afresh on each call, so it shows what is on disk and not what the model
    // believes. The version has to be in the file, since the result is dereferenced unchecked.
    std::optional<Recipe> stored(std::int64_t number = 2) const { return package.read().versionNumbered(number)->recipe; }
    /// The project file with version `number`'s recipe replaced, as another program writes it.
    void agentWrites(std::int64_t number, const Recipe& recipe) {
        VelnorProject project = package.read();
        project.changeVersions([&](std::vector<ProjectVersion>& list) {
            for (auto& v : list)
                if (v.number == number) v.recipe = recipe;
        });
        // The JSON replaces the file directly instead of going through the package's own saving.
        replaceFile(package.projectFileURL(), project.toJSON().dump(2));
    }
    /// Lets the watcher notice the last change and ends its settle.
    bool watcherSettles() {
        // The order matters: the file notice arrives in real time and starts the settle, and only
        // a settle already running can be ended by advancing the manual clock. With no watcher, or
        // no notice within the wait, this gives false.
        if (!waitUntil([&] { return model->projectWatcher() && model->projectWatcher()->isSettling(); })) return false;
        clock.advance(velnor::app::ProjectFileWatcher::settleDelay);
        // The file is read again off the window's thread.
        return waitUntil([&] { return !model->isWorkingOnProjectFile(); });
    }
    std::string undoText() const { return undo.undoText().toStdString(); }
};

}  // namespace

TEST(RecipeUndoNaming, NamesTheChangeAfterTheOneControlThatChanged) {
    using velnor::app::RecipeUndoNaming::Change;
    using velnor::app::RecipeUndoNaming::change;
    struct Row {
        const char* what;
        std::function<void(Recipe&)> edit;
        // The flag is true in the rows where one continuous control moved, such as a level or the
        // crop, and false for choices, lists of samples and mixed changes.
        Change expected;
    };
    const Recipe base;
    // The mixed rows fix which name wins. Star rendering goes before rotation, and rotation before
    // the saturation and crop changed along with it. Two processing fields together give
    // "Processing Change", while two unrelated controls give the general "Recipe Change". Fields
    // without a name of their own, such as the version, get the general name too.
    const std::vector<Row> rows = {
        {"nothing", [](Recipe&) {}, {"Recipe Change", false}},
        {"sky target", [](Recipe& r) { r.skyTarget = 0.2; }, {"Sky Target", true}},
        {"stretch mode", [](Recipe& r) { r.stretchMode = StretchMode::ghs; }, {"Stretch Mode", false}},
        {"blue trim", [](Recipe& r) { r.balanceTrimBlue = 1.1; }, {"White Balance", true}},
        {"shadow tint", [](Recipe& r) { r.shadowTintBlue = 0.01; }, {"Shadow Tint", true}},
        {"black level", [](Recipe& r) { r.blackLevel = 0.02; }, {"Black Point", true}},
        {"palette", [](Recipe& r) { r.palette = velnor::Palette::hubble; }, {"Palette", false}},
        {"sensor", [](Recipe& r) { r.sensor = "imx571"; }, {"Sensor", false}},
        {"ring repair", [](Recipe& r) { r.ringRepair = false; }, {"Remove Color Rings", false}},
        {"crop", [](Recipe& r) { r.crop = velnor::CropRect{0, 0, 10, 10}; }, {"Crop", true}},
        {"sky samples", [](Recipe& r) { r.skySamples.push_back({}); }, {"Sky Samples", false}},
        {"smooth colour", [](Recipe& r) { r.smoothColorRadius = 2; }, {"Smooth Color", true}},
        {"star removal", [](Recipe& r) { r.starless = true; }, {"Processing Change", false}},
        {"saturation and contrast", [](Recipe& r) { r.saturation = 0.3; r.contrast = 1.2; }, {"Recipe Change", false}},
        {"rotation with others",
         [](Recipe& r) { r.rotation = velnor::QuarterTurn::clockwise; r.saturation = 0.3; r.crop = velnor::CropRect{0, 0, 5, 5}; },
         {"Rotate", false}},
        {"star rendering and rotation",
         [](Recipe& r) { r.starRendering = velnor::StarRendering::layer; r.rotation = velnor::QuarterTurn::clockwise; },
         {"Star Rendering", false}},
        {"hand mask alone", [](Recipe& r) { r.skyMaskByHand = true; }, {"Recipe Change", false}},
        {"version alone", [](Recipe& r) { r.version = 1; }, {"Recipe Change", false}},
        {"sharpening and definition", [](Recipe& r) { r.sharpenAmount = 0.5; r.starDefinition = 3; },
         {"Processing Change", false}},
        // Differences the processing settings do not tell apart name nothing.
        {"denoise 0", [](Recipe& r) { r.denoiseStrength = 0.0; }, {"Recipe Change", false}},
    };
    for (const Row& row : rows) {
        Recipe edited = base;
        row.edit(edited);
        EXPECT_EQ(change(base, edited), row.expected) << row.what;
    }
    // While sharpening is on, star definition does not count: the processing draft made from such
    // a recipe holds 0 for it. Going from 0 to 4 here therefore changes no processing setting and
    // gets the general name, whereas switching sharpening on, as in the table, is a processing
    // change.
    Recipe sharpening;
    sharpening.sharpenAmount = 0.5;
    Recipe defining = sharpening;
    defining.starDefinition = 4;
    EXPECT_EQ(change(sharpening, defining), (Change{"Recipe Change", false}));
}

TEST(AppModelEdits, RepeatsOfOneSliderWithinASecondMergeIntoOneStep) {
    EditFixture f;
    f.openProject();
    const Recipe opened = f.model->recipe();
    for (int i = 1; i <= 30; ++i) {
        f.edit([&](Recipe& r) { r.skyTarget = 0.15 + i * 0.001; });
        f.clock.advance(100ms);
    }
    const Recipe afterBurst = f.model->recipe();
    // The thirty edits span 2.9 seconds and still make one step, so the second is counted from the
    // previous edit and not from the first of the burst.
    EXPECT_EQ(f.undo.count(), 1);
    EXPECT_EQ(f.undoText(), "Sky Target");
    EXPECT_EQ(f.undo.createUndoAction(&f.undo)->text().toStdString(), "Undo Sky Target");

    f.clock.advance(900ms);  // a full second after the last edit
    // The loop's last 100 ms and these 900 ms make exactly 1000 ms, which is already too late to
    // merge; a merge needs less than a second.
    f.edit([&](Recipe& r) { r.skyTarget = 0.3; });
    EXPECT_EQ(f.undo.count(), 2);

    // Different controls never merge.
    f.edit([&](Recipe& r) { r.balanceTrimRed = 1.2; });
    f.clock.advance(300ms);
    f.edit([&](Recipe& r) { r.saturation = 0.5; });
    // The four steps are the burst, the late sky target, the white balance and the saturation.
    // text() counts from 0, so the last two are 2 and 3.
    ASSERT_EQ(f.undo.count(), 4);
    EXPECT_EQ(f.undo.text(2).toStdString(), "White Balance");
    EXPECT_EQ(f.undo.text(3).toStdString(), "Saturation");

    // Undo and redo give back both recipes exactly, and register nothing.
    const Recipe last = f.model->recipe();
    for (int i = 0; i < 4; ++i) f.undo.undo();
    EXPECT_EQ(f.model->recipe(), opened);
    // One redo brings back the end of the whole burst, so a merged step keeps the oldest recipe
    // before it and the newest after it.
    f.undo.redo();
    EXPECT_EQ(f.model->recipe(), afterBurst);
    f.undo.redo();
    f.undo.redo();
    f.undo.redo();
    EXPECT_EQ(f.model->recipe(), last);
    EXPECT_EQ(f.undo.count(), 4);

    // An undo ends the burst: the same control at once is a step of its own.
    f.undo.undo();
    f.edit([&](Recipe& r) { r.saturation = 0.6; });
    // The undone saturation step is dropped when the new one is pushed, so 3 steps remain and 1 is
    // added. No time has passed on the clock, so it is the undo alone that prevents a merge.
    EXPECT_EQ(f.undo.count(), 4);
    EXPECT_EQ(f.undo.index(), 4);
    f.edit([&](Recipe& r) { r.saturation = 0.7; });
    EXPECT_EQ(f.undo.count(), 4);  // now merging again
}

TEST(AppModelEdits, NoReactionWhileLoadingSuppressedOrWithNothingOpen) {
    EditFixture f;
    f.edit([&](Recipe& r) { r.saturation = 0.9; });  // nothing open
    EXPECT_EQ(f.undo.count(), 0);

    // The master load is held back, so the model stays in its loading phase while the edit below
    // arrives.
    f.fake->opens.hold();
    velnor::app::testing::openRead(*f.model, f.package.url());
    f.edit([&](Recipe& r) { r.saturation = 0.9; });  // loading
    EXPECT_EQ(f.undo.count(), 0);
    f.fake->opens.release();
    EditFixture::settle();
    EXPECT_EQ(f.model->recipe(), f.v2Recipe);
    // Well past the two-second autosave delay: had either early edit scheduled a save, the file
    // would have changed by now.
    f.clock.advance(5s);
    EXPECT_EQ(f.stored(), f.v2Recipe);

    // Without an undo stack the edit still saves.
    f.model->undoStack = nullptr;
    f.edit([&](Recipe& r) { r.saturation = 0.8; });
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    EXPECT_EQ(f.stored()->saturation, 0.8);
}

TEST(AppModelEdits, AutosaveWritesTheVersionTwoSecondsAfterTheLastEdit) {
    EditFixture f;
    f.openProject();
    f.edit([&](Recipe& r) { r.contrast = 1.5; });
    f.clock.advance(1500ms);
    f.model->setRecipe(f.model->recipe());  // an equal recipe still reschedules
    EXPECT_EQ(f.undoText(), "Recipe Change");
    // 3.4 seconds after the contrast edit but 1.9 after the equal recipe, so nothing is written
    // yet. The next 100 ms complete the two seconds.
    f.clock.advance(1900ms);
    EditFixture::settle();
    EXPECT_EQ(f.stored(), f.v2Recipe);
    f.clock.advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    EXPECT_EQ(f.stored(), f.model->recipe());
    // Only the open version is written; its neighbour in the same file keeps its recipe.
    EXPECT_EQ(f.stored(1), f.v1Recipe);

    // A stand-alone master keeps its recipe in a sidecar.
    f.model->open(f.m42);
    EditFixture::settle();
    f.edit([&](Recipe& r) { r.floorLift = 0.01; });
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    EXPECT_EQ(Recipe::read(Recipe::sidecarURL(f.m42)), f.model->recipe());
}

TEST(AppModelEdits, TheRecipeCopyBesideAVersionsMasterFollowsEverySave) {
    EditFixture f;
    // The copy an export or a copied command left beside version 2's master.
    const fs::path copy = Recipe::sidecarURL(f.package.masterURL(2));
    f.v2Recipe.write(copy);
    f.openProject();
    // The autosave needs the clock to move, while the other two write without waiting for the
    // delay. The quit save gives back an error sentence, so an empty result means it succeeded.
    const std::vector<std::pair<const char*, std::function<void()>>> saves{
        {"autosave", [&] { f.clock.advance(2s); }},
        {"quit", [&] { EXPECT_FALSE(f.model->autosaveIfDirty()); }},
        {"Save Recipe", [&] { f.model->saveRecipe(); }},
    };
    double level = 0.01;
    for (const auto& [way, save] : saves) {
        SCOPED_TRACE(way);
        // A new level in each pass, 0.02, 0.03 and 0.04, makes the recipe differ from the saved
        // one again; otherwise a later way of saving would have nothing to write.
        level += 0.01;
        f.edit([&](Recipe& r) { r.blackLevel = level; });
        save();
        ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
        EditFixture::settle();
        EXPECT_EQ(f.stored(), f.model->recipe());
        EXPECT_EQ(Recipe::read(copy), f.model->recipe());
    }
    // Where no copy lies, saving makes none.
    fs::remove(copy);
    f.edit([&](Recipe& r) { r.blackLevel = 0.1; });
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    EditFixture::settle();
    EXPECT_EQ(f.stored(), f.model->recipe());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(Recipe::sidecarURL(f.package.masterURL(1))));
}

TEST(AppModelEdits, ARecipeIsNeverSavedThroughAProjectFolderSwappedForALink) {
    EditFixture f;
    f.openProject();
    // The project's folder moves away and a link to another project takes its name.
    const fs::path other = f.package.url().parent_path() / "Other.velnor";
    fs::copy(f.package.url(), other, fs::copy_options::recursive);
    // A lock file copied along would hide whether saving touched this project, so it goes first;
    // the checks below expect that none appears.
    fs::remove(other / ProjectPackage::lockFileName);
    const std::string before = velnor::test::readFile(other / "project.json");
    fs::rename(f.package.url(), f.package.url().parent_path() / "Moved.velnor");
    fs::create_directory_symlink(other, f.package.url());
    const std::vector<std::pair<const char*, std::function<void()>>> saves{
        {"autosave", [&] { f.clock.advance(2s); }},
        {"Save Recipe", [&] { f.model->saveRecipe(); }},
    };
    double level = 0.01;
    for (const auto& [way, save] : saves) {
        SCOPED_TRACE(way);
        // The log length is taken before the edit, so the wait below ends on this pass's refusal
        // and not on the line left by the previous pass.
        const auto logged = f.model->statusLog().size();
        level += 0.01;
        f.edit([&](Recipe& r) { r.blackLevel = level; });
        save();
        ASSERT_TRUE(waitUntil([&] { return f.model->statusLog().size() > logged; }));
        EditFixture::settle();
        EXPECT_NE(f.model->statusLog().back().find("symbolic link"), std::string::npos) << f.model->statusLog().back();
        EXPECT_EQ(velnor::test::readFile(other / "project.json"), before);
        EXPECT_FALSE(fs::exists(other / ProjectPackage::lockFileName));
        // A refused save leaves the recipe dirty, so the edit is not taken for stored.
        EXPECT_NE(f.model->savedRecipe(), f.model->recipe());
    }
}

TEST(AppModelEdits, AFailedAutosaveIsLoggedEachTimeAndKeepsTheRecipeDirty) {
    EditFixture f;
    f.openProject();
    // Version 2 vanishes from the file while the window still has it open, so the save finds no
    // entry to put the recipe in.
    f.package.write(VelnorProject({ProjectVersion(1, StackRecord(), f.v1Recipe)}));
    f.edit([&](Recipe& r) { r.contrast = 1.5; });
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return !f.model->statusLog().empty(); }));
    // The sentence names the file the recipe was going to.
    const std::string sentence =
        "Could not write " + f.package.projectFileURL().string() + ": The project file has no version 2.";
    EXPECT_EQ(f.model->statusLog().back(), "Recipe autosave failed: " + sentence);
    EXPECT_EQ(f.model->savedRecipe(), f.v2Recipe);
    // The quit save tries again and returns the bare sentence, without the prefix the log line
    // carries. It logs its failure too, which makes two lines.
    EXPECT_EQ(f.model->autosaveIfDirty(), sentence);
    EXPECT_EQ(f.model->statusLog().size(), 2u);
}

TEST(AppModelEdits, AnAgentWriteWhileAnAutosaveIsPendingIsAdoptedNotOverwritten) {
    EditFixture f;
    f.openProject();
    f.edit([&](Recipe& r) { r.skyTarget = 0.2; });
    const Recipe users = f.model->recipe();
    Recipe agents = f.v2Recipe;
    agents.saturation = 0.6;
    f.package.saveRecipe(agents, 2);  // before the watcher has seen it
    f.fake->fitRenders.hold();  // no render lands and saves the preview before the flag is read
    // The autosave comes due and finds a stored recipe other than the one last read. Instead of
    // writing over it, the model takes it as its own.
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return f.model->recipe() == agents; }));
    EXPECT_EQ(f.stored(), agents);
    EXPECT_EQ(f.model->recipe(), agents);
    EXPECT_EQ(f.model->savedRecipe(), agents);
    EXPECT_TRUE(f.model->previewNeedsSaving);
    f.fake->fitRenders.release();
    // The user's edit is the first step and the adoption the second, so one undo gives the user's
    // recipe back and loses neither.
    ASSERT_EQ(f.undo.count(), 2);
    f.undo.undo();  // the user's edit is one step away
    EXPECT_EQ(f.model->recipe(), users);
    // The watcher's late look finds nothing new.
    ASSERT_TRUE(f.watcherSettles());
    EditFixture::settle();
    EXPECT_EQ(f.model->recipe(), users);
    // Undoing changes the recipe and so schedules a save of its own. This time the stored recipe
    // is the one already adopted, so it may be overwritten.
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == users; }));
    EXPECT_EQ(f.stored(), users);
}

TEST(AppModelEdits, AnOutsideRecipeIsAdoptedOnceItSettles) {
    EditFixture f;
    f.openProject();
    ASSERT_TRUE(f.model->projectWatcher());
    Recipe agents = f.v2Recipe;
    agents.skyTarget = 0.3;
    f.fake->fitRenders.hold();  // no render lands and saves the preview before the flag is read
    f.agentWrites(2, agents);
    ASSERT_TRUE(f.watcherSettles());
    EXPECT_EQ(f.model->recipe().skyTarget, 0.3);
    EXPECT_EQ(f.model->savedRecipe(), f.model->recipe());
    EXPECT_TRUE(f.model->previewNeedsSaving);
    f.fake->fitRenders.release();
    EXPECT_EQ(f.undo.count(), 1);
    // An adopted recipe is named by the same rules as a user's edit: only the sky target differs,
    // so the step carries its name.
    EXPECT_EQ(f.undoText(), "Sky Target");

    // The window's own autosave, and an edit of another version, adopt nothing.
    f.edit([&](Recipe& r) { r.contrast = 1.1; });
    f.clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return !f.model->isWorkingOnProjectFile(); }));
    // The window's own write stirs the watcher as well. Letting that settle first keeps it apart
    // from the outside write that follows.
    ASSERT_TRUE(f.watcherSettles());
    Recipe other = f.v1Recipe;
    other.contrast = 2;
    f.agentWrites(1, other);
    ASSERT_TRUE(f.watcherSettles());
    EXPECT_EQ(f.model->recipe().contrast, 1.1);
    // One step from the adoption and one from the contrast edit; neither the window's own save nor
    // version 1's new recipe added any.
    EXPECT_EQ(f.undo.count(), 2);

    // An out-of-range recipe is adopted once, clamped, and not again.
    Recipe wild = f.model->recipe();
    wild.skyTarget = 5;
    f.agentWrites(2, wild);
    ASSERT_TRUE(f.watcherSettles());
    // The stored 5 is brought down to 0.45, the top of the range here.
    EXPECT_EQ(f.model->recipe().skyTarget, 0.45);
    EXPECT_EQ(f.undo.count(), 3);
    f.clock.advance(2s);  // nothing to save: the clamped recipe counts as read
    EXPECT_FALSE(f.model->isWorkingOnProjectFile());
    EXPECT_EQ(f.stored()->skyTarget, 5);
    // The file still says 5 while the model holds 0.45. A plain comparison of the two would adopt
    // the recipe again at each notice, so the same 5 written once more has to count as already
    // read.
    f.agentWrites(2, wild);
    ASSERT_TRUE(f.watcherSettles());
    EXPECT_EQ(f.undo.count(), 3);

    // leaving stops the watcher
    f.model->closeMaster();
    EXPECT_FALSE(f.model->projectWatcher());
    f.model->open(f.m42);
    EXPECT_FALSE(f.model->projectWatcher());
}

TEST(AppModelEdits, AnUnreadableProjectFileIsIgnoredUntilTheNextChange) {
    EditFixture f;
    f.openProject();
    const fs::path file = f.package.projectFileURL();
    const fs::path huge = f.dir / "huge.bin";
    {
        std::ofstream out(huge);
    }
    // One byte above the limit is enough, and resizing sets the length without writing the
    // content.
    fs::resize_file(huge, ProjectPackage::projectFileByteLimit + 1);  // sparse, above the limit

    // Three kinds of bad file follow: text that does not parse, a folder in the file's place, and
    // a link to the oversized file. The watcher settles after each, so each one is really looked
    // at.
    replaceFile(file, "{ not json");
    ASSERT_TRUE(f.watcherSettles());
    fs::remove(file);
    fs::create_directory(file);
    ASSERT_TRUE(f.watcherSettles());
    fs::remove(file);
    fs::create_symlink(huge, file);
    ASSERT_TRUE(f.watcherSettles());
    EXPECT_EQ(f.model->recipe(), f.v2Recipe);
    EXPECT_EQ(f.undo.count(), 0);

    // The link has to go first, so that the good project below is written as a plain file of its
    // own.
    fs::remove(file);
    Recipe agents = f.v2Recipe;
    agents.dustContrast = 0.2;
    f.package.write(VelnorProject({ProjectVersion(2, StackRecord(), agents)}));
    ASSERT_TRUE(f.watcherSettles());
    EXPECT_EQ(f.model->recipe(), agents);
}

TEST(AppModelEdits, ARecipeStoredWhileTheMasterLoadsIsTheOneOpened) {
    EditFixture f;
    f.fake->opens.hold();
    velnor::app::testing::openRead(*f.model, f.package.url());
    Recipe agents = f.v2Recipe;
    agents.contrast = 1.4;
    // The project has been read by now but its master is still held, so the recipe read at the
    // start is out of date before the opening ends.
    f.package.saveRecipe(agents, 2);
    f.fake->opens.release();
    // The changed file is read again, off the GUI thread.
    ASSERT_TRUE(waitUntil([&] { return !f.model->documentLoading(); }));
    EditFixture::settle();
    EXPECT_EQ(f.model->recipe(), agents);
    EXPECT_EQ(f.model->savedRecipe(), agents);
    EXPECT_EQ(f.model->openedRecipe(), agents);
    // The newer recipe counts as the opened one, so its arrival is no change that could be undone.
    EXPECT_EQ(f.undo.count(), 0);
}

TEST(AppModelEdits, SkyTargetClampAndSensor) {
    EditFixture f;
    f.model->setSensor("imx455");  // nothing open: only the next stack's sensor
    EXPECT_EQ(f.model->nextSensor(), "imx455");
    EXPECT_EQ(f.settings.string("sensor"), "imx455");
    EXPECT_EQ(f.model->recipe().sensor, "rec709");
    // With nothing open, sensor() answers with the next stack's sensor while the recipe keeps its
    // default; with a document open it answers from the recipe.
    EXPECT_EQ(f.model->sensor(), "imx455");

    f.openProject();
    EXPECT_EQ(f.model->sensor(), "rec709");
    f.model->setSensor("imx571");
    EXPECT_EQ(f.model->recipe().sensor, "imx571");
    EXPECT_EQ(f.undoText(), "Sensor");
    // Choosing the same sensor again makes no step, unlike setRecipe(), where an equal recipe
    // does.
    f.model->setSensor("imx571");
    EXPECT_EQ(f.undo.count(), 1);

    f.edit([&](Recipe& r) {
        r.stretchMode = StretchMode::flat;
        r.skyTarget = 0.5;
    });
    f.model->clampSkyTargetToMode();  // inside the flat range
    EXPECT_EQ(f.undo.count(), 2);
    f.edit([&](Recipe& r) { r.stretchMode = StretchMode::ghs; });
    f.model->clampSkyTargetToMode();
    // 0.5 is allowed for the flat stretch but lies above the 0.35 that ghs allows. Changing the
    // mode alone leaves the value, so the clamp is a call of its own.
    EXPECT_EQ(f.model->recipe().skyTarget, 0.35);
    // The sensor, the flat edit with its two fields, the change to ghs and the second clamp; the
    // first clamp changed nothing and added no step.
    EXPECT_EQ(f.undo.count(), 4);
    EXPECT_EQ(f.undoText(), "Sky Target");
}

// ---- Edits routed to runs and renders (on the work part) ----

namespace {

/// Counts of the pipeline's runs and renders, to compare before and after an edit.
struct Work {
    int builds = 0;
    int views = 0;
    std::size_t renders = 0;
    bool operator==(const Work&) const = default;
};

Work workOf(const FakePipelineController& fake) {
    // A build is counted by its work plan, a view run by its view plan, and a render by the recipe
    // it was given.
    return {fake.workPlans.calls(), fake.viewPlans.calls(), fake.fitRecipes.size()};
}

/// Opens M31 and lets its first build land.
void openAndLand(EditFixture& f) {
    // The size matters to the crop rows below: {4, 4, 32, 24} lies inside a master of 64 × 48, {0,
    // 0, 640, 480} reaches far beyond it. The megapixels are worked out from the same size.
    f.fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
    f.fake->megapixels.setFallback(64.0 * 48 / 1e6);
    f.openProject();
    f.clock.advance(1s);
    EditFixture::settle();
    // Edits are compared with the recipe of the build that landed, so the work tests need one in
    // place before their first edit.
    ASSERT_TRUE(f.model->landedChainRecipe());
    ASSERT_EQ(f.model->phase(), AppModel::Phase::ready());
}

/// Lets debounced work start and every run and render end.
void runOut(EditFixture& f) {
    // Two rounds, because the results of the first may schedule debounced work again, which starts
    // only when the clock passes a second delay.
    EditFixture::settle();
    f.clock.advance(AppModel::workDebounce);
    EditFixture::settle();
    f.clock.advance(AppModel::workDebounce);
    EditFixture::settle();
}

}  // namespace

TEST(AppModelEditWork, EachEditStartsTheWorkItsTierNeeds) {
    struct Row {
        const char* what;
        std::function<void(Recipe&)> edit;
        int builds;
        int views;
        bool renders;
    };
    // The cheapest tier only renders, the next makes a view run first, and the dearest makes a
    // build. A crop inside the master needs a view run, while one reaching beyond it needs a
    // build.
    const std::vector<Row> rows = {
        {"sky target alone renders without a run", [](Recipe& r) { r.skyTarget = 0.2; }, 0, 0, true},
        {"saturation renders", [](Recipe& r) { r.saturation = 0.5; }, 0, 0, true},
        {"a stretch-mode change recollects", [](Recipe& r) { r.stretchMode = StretchMode::ghs; }, 0, 1, true},
        {"white balance recollects", [](Recipe& r) { r.balanceTrimRed = 1.2; }, 0, 1, true},
        {"a crop that is a cut", [](Recipe& r) { r.crop = velnor::CropRect{4, 4, 32, 24}; }, 0, 1, true},
        {"a crop that is not a cut", [](Recipe& r) { r.crop = velnor::CropRect{0, 0, 640, 480}; }, 1, 0, true},
        {"gradient removal builds", [](Recipe& r) { r.removeGradient = true; }, 1, 0, true},
        {"an equal recipe", [](Recipe&) {}, 0, 0, false},
    };
    // Each row gets a new fixture, so neither a landed recipe nor a pending run carries over to
    // the next edit.
    for (const Row& row : rows) {
        EditFixture f;
        openAndLand(f);
        const Work before = workOf(*f.fake);
        f.edit(row.edit);
        runOut(f);
        const Work after = workOf(*f.fake);
        EXPECT_EQ(after.builds - before.builds, row.builds) << row.what;
        EXPECT_EQ(after.views - before.views, row.views) << row.what;
        // Renders are compared only as some or none, since one edit may be rendered more than once
        // on its way.
        EXPECT_EQ(after.renders > before.renders, row.renders) << row.what;
    }
}

TEST(AppModelEditWork, AnEqualRecipeIsAStepAndReschedulesTheSaveButNoWork) {
    EditFixture f;
    openAndLand(f);
    const Work before = workOf(*f.fake);
    f.model->setRecipe(f.model->recipe());
    EXPECT_EQ(f.undoText(), "Recipe Change");
    runOut(f);
    // The comparison covers builds, views and renders exactly, so not even a repeated render of
    // the same picture passes.
    EXPECT_EQ(workOf(*f.fake), before);
}

TEST(AppModelEditWork, EditsWhileLoadingStartNothing) {
    EditFixture f;
    f.fake->opens.hold();
    velnor::app::testing::openRead(*f.model, f.package.url());
    // Counted after the opening began, so whatever the opening itself asked for is left out.
    const Work before = workOf(*f.fake);
    // The same edit costs a build in the table above once a document is ready, so a count that
    // stays the same comes from the loading.
    f.edit([](Recipe& r) { r.removeGradient = true; });
    runOut(f);
    EXPECT_EQ(workOf(*f.fake), before);
    EXPECT_EQ(f.undo.count(), 0);
}

TEST(AppModelEditWork, BlackPointDragsPaintClippingWithAltAndRenderAtTheEnd) {
    EditFixture f;
    openAndLand(f);
    // The modifier keys are shared by the whole process, so the test lets go of Alt at its end;
    // otherwise later tests would find it held.
    auto& keys = velnor::app::ModifierKeys::shared();
    const std::string blackLevel = velnor::ParameterDescriptor::blackLevel().key;
    struct Step {
        bool alt;
        bool active;
        std::optional<std::string> key;
        bool painting;
        std::size_t renders;
    };
    // Painting needs Alt, an active drag and the black level's key together. A render follows when
    // painting starts and when a drag ends; a repeated call with the same state adds none. The
    // last number counts the renders of that step alone.
    const Step steps[] = {
        {false, true, std::string("saturation"), false, 0},  // a drag begins: no render
        {false, false, std::string("saturation"), false, 1},  // it ends: a render
        {true, true, blackLevel, true, 1},                    // painting begins
        {true, true, blackLevel, true, 0},                    // nothing changed
        {true, false, blackLevel, false, 1},
    };
    for (const Step& step : steps) {
        keys.setOptionHeld(step.alt);
        const std::size_t before = f.fake->fitRecipes.size();
        f.model->sliderGestureChanged(step.active, step.key);
        EditFixture::settle();
        EXPECT_EQ(f.model->paintingClipping(), step.painting);
        EXPECT_EQ(f.model->sliderDragging(), step.active);
        EXPECT_EQ(f.fake->fitRecipes.size() - before, step.renders);
    }
    keys.setOptionHeld(false);
}

TEST(AppModelProcessing, AChoiceUndoneWithinThePauseStartsNothing) {
    EditFixture f;
    openAndLand(f);
    const Work before = workOf(*f.fake);
    velnor::app::ProcessSettings draft = f.model->processDraft();
    draft.starless = true;
    f.model->setProcessDraft(draft);
    EXPECT_TRUE(f.model->isProcessPending());
    f.clock.advance(500ms);
    // 500 ms is inside the pause of 800, so the choice is taken back before any build starts. The
    // two seconds after it would show a timer left running.
    draft.starless = false;
    f.model->setProcessDraft(draft);
    f.clock.advance(2s);
    EditFixture::settle();
    EXPECT_EQ(workOf(*f.fake), before);
    EXPECT_FALSE(f.model->processRequest());
}

TEST(AppModelProcessing, AChoiceLeftOnBuildsOnceAndLandsAsOneUndoStep) {
    EditFixture f;
    openAndLand(f);
    const int builds = f.fake->workPlans.calls();
    velnor::app::ProcessSettings draft = f.model->processDraft();
    draft.starless = true;
    f.model->setProcessDraft(draft);
    // One millisecond short of the pause starts nothing, and the next one starts the build inside
    // advance() itself, before any events are processed.
    f.clock.advance(799ms);
    EXPECT_EQ(f.fake->workPlans.calls(), builds);
    f.clock.advance(1ms);
    EXPECT_EQ(f.fake->workPlans.calls(), builds + 1);
    ASSERT_TRUE(f.model->processRequest());
    EXPECT_EQ(f.model->processRequest()->stage, "Preparing");
    // The window stays ready while the build runs; its progress is told by the process request
    // alone.
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    EditFixture::settle();
    EXPECT_FALSE(f.model->processRequest());
    // The recipe takes the choice over only when the build lands, and that is the moment the
    // single undo step is made.
    EXPECT_TRUE(f.model->recipe().starless);
    EXPECT_EQ(f.undo.count(), 1);
    EXPECT_EQ(f.undoText(), "Processing Change");
    f.clock.advance(2s);
    // The autosave writes on the project-file worker.
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    EXPECT_TRUE(f.stored()->starless);

    f.undo.undo();
    EXPECT_FALSE(f.model->recipe().starless);
    // The draft follows the recipe back; otherwise the undone choice would still stand there as a
    // pending one.
    EXPECT_FALSE(f.model->processDraft().starless);
}

TEST(AppModelProcessing, ToolSettingsRerunOnlyADraftThatNeedsAnOutsideEngine) {
    EditFixture f;
    openAndLand(f);
    velnor::app::ProcessSettings sharpenOnly = f.model->processDraft();
    sharpenOnly.sharpenAmount = 0.5;
    f.model->setProcessDraft(sharpenOnly);
    // The clock is not advanced after either draft, so the pause never ends and each build counted
    // below comes from toolSettingsChanged().
    const int builds = f.fake->workPlans.calls();
    f.model->toolSettingsChanged();
    EXPECT_EQ(f.fake->workPlans.calls(), builds);

    velnor::app::ProcessSettings separating = sharpenOnly;
    separating.starless = true;
    f.model->setProcessDraft(separating);
    // A failure set by hand, to show that running the draft again clears the old message.
    f.model->setProcessFailure(std::string("Star removal failed."));
    f.model->toolSettingsChanged();
    EXPECT_EQ(f.fake->workPlans.calls(), builds + 1);
    EXPECT_FALSE(f.model->processFailure());
}

TEST(AppModelProcessing, LocatingAMissingToolRunsTheSameDraftAgain) {
    EditFixture f;
    openAndLand(f);
    using Event = velnor::app::PipelineService::Event;
    // Scripts the next build to end in a failure. Its flag reaches the failed phase, which is
    // compared with it below.
    f.fake->buildRuns.push_back({Event{Event::Failed{"StarXTerminator was not found.", true}}});
    velnor::app::ProcessSettings draft = f.model->processDraft();
    draft.starless = true;
    f.model->setProcessDraft(draft);
    f.clock.advance(AppModel::processChoicePause);
    EditFixture::settle();
    ASSERT_EQ(f.model->phase(), AppModel::Phase::failed("StarXTerminator was not found.", true));
    EXPECT_FALSE(f.model->processRequest());
    // The failure ends the request but keeps the draft, so the user does not have to make the
    // choice again once the tool is found.
    EXPECT_EQ(f.model->processDraft(), draft);

    const int builds = f.fake->workPlans.calls();
    f.model->starlessToolChosen("/opt/rc-astro/starx");
    EXPECT_EQ(f.settings.string("starlessToolPath"), "/opt/rc-astro/starx");
    EXPECT_EQ(f.model->statusLog().back(), "RC-Astro tool: /opt/rc-astro/starx");
    // Choosing the tool starts the build at once, without the pause a changed draft waits for.
    ASSERT_TRUE(f.model->processRequest());
    EXPECT_EQ(f.model->processRequest()->stage, "Preparing");
    EXPECT_EQ(f.model->processRequest()->settings, draft);
    EditFixture::settle();
    EXPECT_EQ(f.fake->workPlans.calls(), builds + 1);
}

TEST(AppModelProcessing, TheDraftFollowsTheRecipesProcessingSettings) {
    EditFixture f;
    Recipe sharpening = f.v2Recipe;
    sharpening.sharpenAmount = 0.4;
    sharpening.starDefinition = 3;
    f.package.saveRecipe(sharpening, 2);
    // openProject() compares the opened recipe with `v2Recipe`, so the fixture's copy has to
    // follow the file.
    f.v2Recipe = sharpening;
    openAndLand(f);
    // The recipe stores 3, but with sharpening on the draft holds 0. That difference alone must
    // not count as a pending choice.
    EXPECT_EQ(f.model->processDraft().starDefinition, 0);
    EXPECT_EQ(f.model->processDraft().sharpenAmount, 0.4);
    EXPECT_FALSE(f.model->isProcessPending());
}

TEST(AppModelEdits, ProjectFilesAreReadAndWrittenWhileTheWindowGoesOn) {
    EditFixture f;
    velnor::app::testing::ProjectFileGate gate;
    Recipe agents = f.v2Recipe;
    agents.contrast = 1.7;
    struct Step {
        std::string name;
        std::function<void()> start;
        std::function<bool()> done;
    };
    // The steps build on one another: the opening has to come first, and each later one starts
    // from the state left before it. The contrasts 1.2, 1.7 and 1.9 all differ, so `done` cannot
    // be true from an earlier step.
    const std::vector<Step> steps = {
        {"opening", [&] { f.model->open(f.package.url()); },
         [&] { return !f.model->documentLoading() && f.model->recipe() == f.v2Recipe; }},
        {"autosave",
         [&] {
             f.edit([](Recipe& r) { r.contrast = 1.2; });
             f.clock.advance(AppModel::autosaveDelay);
         },
         [&] { return f.model->savedRecipe() == f.model->recipe() && f.stored()->contrast == 1.2; }},
        {"outside change",
         [&] {
             // The autosave before this step wrote the file too, so the watcher is already
             // settling when the outside change arrives.
             ASSERT_TRUE(waitUntil([&] { return f.model->projectWatcher()->isSettling(); }));
             f.agentWrites(2, agents);
             f.clock.advance(velnor::app::ProjectFileWatcher::settleDelay * 2);
         },
         [&] { return f.model->recipe() == agents; }},
        {"saving",
         [&] {
             f.edit([](Recipe& r) { r.contrast = 1.9; });
             f.model->saveRecipe();
         },
         [&] { return f.model->savedRecipe() == f.model->recipe() && f.stored()->contrast == 1.9; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EditFixture::settle();
        // The count is taken before the gate closes, so the wait below looks for one more piece of
        // file work than before, whatever the earlier steps added.
        const int waitingBefore = gate.waiting();
        gate.hold();
        step.start();
        // The file work waits at the gate; the window's event loop turns meanwhile.
        bool turned = false;
        // A timer of 0 ms fires only when the event loop turns. If the file work ran on this
        // thread, it would stand at the gate and the timer would not fire.
        QTimer::singleShot(0, [&] { turned = true; });
        EXPECT_TRUE(waitUntil([&] { return gate.waiting() > waitingBefore && turned; }));
        // Had the gate given up waiting, the work would have gone through, and the check that the
        // step is not yet done would prove nothing.
        EXPECT_FALSE(gate.ranOutOfPatience());
        EXPECT_FALSE(step.done());
        gate.release();
        EXPECT_TRUE(waitUntil(step.done));
    }
}
