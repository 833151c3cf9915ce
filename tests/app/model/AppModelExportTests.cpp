/*
 * Drives AppModel's export, share, recipe-save, command-copy and file-panel paths and checks what
 * reaches the status log, the panels, the clipboard and the disk. Most tests run over a scripted
 * pipeline: they queue an answer, start the action and wait for isExporting() to turn false before
 * looking at results. Holding that pipeline keeps an export in flight, so a test can edit, save or
 * change document under it. Fake panels and a fake folder opener store requests and callbacks, and
 * the test plays the user by calling them. The last tests use the real pipeline on small synthetic
 * masters and read the written files back.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/model/AppModel.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/model/PanelPresenter.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/core/develop/OutsideToolWorld.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::ProjectPackage;
using velnor::Recipe;
using velnor::TIFFWriteError;
using velnor::app::AppModel;
using velnor::app::ExportStage;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using velnor::app::testing::waitUntil;

namespace {

/// Panels that remember what they were asked and answer when the test says so.
struct FakePanels final : velnor::app::PanelPresenter {
    std::vector<velnor::app::OpenPanelRequest> opens;
    // Only kept, never run by the fake: nothing is opened until a test calls it. A later
    // chooseFile() replaces it, so it belongs to the last entry of opens.
    std::function<void(fs::path)> openChosen;
    std::vector<velnor::app::SavePanelRequest> saves;
    // The second argument is the index of the chosen type in the request's list, so 2 stands for
    // PNG in the list TIFF, JPEG, PNG.
    std::function<void(fs::path, std::size_t)> saveChosen;
    std::vector<QString> alerts;
    // Empty until the first export alert, and calling an empty std::function throws, so tests
    // assert the alert count before they call it.
    std::function<void()> showInFolder;

    void chooseFile(const velnor::app::OpenPanelRequest& request, std::function<void(fs::path)> chosen) override {
        // The request is stored by value because the reference need not outlive this call, while
        // tests read it long afterwards.
        opens.push_back(request);
        openChosen = std::move(chosen);
    }
    void chooseSaveFile(const velnor::app::SavePanelRequest& request,
                        std::function<void(fs::path, std::size_t)> chosen) override {
        saves.push_back(request);
        saveChosen = std::move(chosen);
    }
    void showExportDone(const QString& informative, std::function<void()> show) override {
        alerts.push_back(informative);
        showInFolder = std::move(show);
    }
};

// Records folders instead of opening a file manager, and reports success for every one.
struct FakeOpener final : velnor::app::FolderOpener {
    std::vector<QUrl> opened;
    bool openFolder(const QUrl& folder) override {
        opened.push_back(folder);
        return true;
    }
};

/// M31.velnor (version 2 with a recipe) and M42.tiff with its sidecar, a model
/// over the scripted pipeline, fake panels and a fake folder opener.
struct ExportFixture : velnor::app::testing::ScriptedWindowModel {
    // Set while members are initialised, before the constructor body makes the model, so the model
    // is created with both directories inside the temporary folder.
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    velnor::test::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
    QUndoStack undo;
    FakePanels panels;
    FakeOpener opener;
    velnor::app::testing::Documents docs{dir.path()};

    ExportFixture() {
        // Made here rather than in an initialiser so that the environment, panels, opener and
        // documents already exist when the model is built and wired to them.
        model = makeModel();
        model->undoStack = &undo;
        model->panels = &panels;
        model->folderOpener = &opener;
        // Fallback answers for a 64 by 48 picture. The megapixels below follow from the same size:
        // 64 * 48 / 1e6 = 0.003072, so change the two together.
        fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
        fake->megapixels.setFallback(64.0 * 48 / 1e6);
    }

    // Changes a copy and hands it back whole, so the model sees one setRecipe() call however many
    // fields the change touches.
    void edit(const std::function<void(Recipe&)>& change) {
        Recipe recipe = model->recipe();
        change(recipe);
        model->setRecipe(recipe);
    }
    // Reads the project from disk on each call, so it shows what was really stored and not what
    // the model believes. Version 2 must exist and hold a recipe, as both are dereferenced
    // unchecked.
    Recipe storedV2() const { return *docs.m31.read().versionNumbered(2)->recipe; }
    bool logged(const std::string& line) const {
        const auto& log = model->statusLog();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // For lines whose ending comes from the system and can't be spelled out in a test. Searching
    // backwards from position 0 can only match at the start, so this is a prefix test.
    bool loggedStarting(const std::string& start) const {
        for (const auto& line : model->statusLog())
            if (line.rfind(start, 0) == 0) return true;
        return false;
    }
    /// Exports to `url` with the scripted result and waits for the answer.
    void exportTo(const fs::path& url, std::vector<fs::path> written) {
        // The answer has to be queued before exportTo() asks for it. On a timeout the assertion
        // below leaves this helper only; the calling test goes on to its own checks.
        fake->exports.reply(std::move(written));
        model->exportTo(url);
        ASSERT_TRUE(waitUntil([&] { return !model->isExporting(); }));
    }
};

}  // namespace

TEST(AppModelExport, AnExportLogsWhatWasWrittenAndOffersItsFolder) {
    // The names in written are what the pipeline reports back, and they decide the wording: three
    // files give the "with starless and stars layers" line, one file gives the plain one. For
    // several files, alert holds just the beginning of the text.
    struct Row {
        const char* file;
        std::vector<const char*> written;
        bool draftPending;
        const char* line;
        const char* alert;
    };
    // The upper-case PSD row checks that the file type is recognised whatever the case of its
    // extension, while the log keeps the name as it was typed.
    const std::vector<Row> rows{
        {"M31-v2-render.tiff",
         {"M31-v2-render.tiff", "M31-v2-render.starless.tiff", "M31-v2-render.stars.tiff"},
         false,
         "Exported M31-v2-render.tiff with starless and stars layers",
         "Wrote 3 files to "},
        {"M31-v2-render.jpeg", {"M31-v2-render.jpeg"}, false, "Exported M31-v2-render.jpeg",
         "Wrote M31-v2-render.jpeg."},
        {"M31-v2-render.PSD", {"M31-v2-render.PSD"}, false, "Exported M31-v2-render.PSD, a layered Photoshop file",
         "Wrote M31-v2-render.PSD."},
        {"M31-v2-render.png", {"M31-v2-render.png"}, true,
         "Exported M31-v2-render.png (processing changes not applied)", "Wrote M31-v2-render.png."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // A new fixture for each row, so alerts, opened folders and the log hold nothing from the
        // row before.
        ExportFixture f;
        f.openAndLand(f.docs.m31.url());
        if (row.draftPending) {
            auto draft = f.model->processDraft();
            // Flipping one switch is enough to make the draft differ from the applied processing.
            // It is never applied, so the export must say in its log line that those changes are
            // not in the picture.
            draft.removeGradient = !draft.removeGradient;
            f.model->setProcessDraft(draft);
            ASSERT_TRUE(f.model->isProcessPending());
        }
        f.edit([](Recipe& r) { r.contrast = 1.4; });
        // Taken before the export starts, as the value that the pipeline, the project file and the
        // sidecar must all end up with.
        const Recipe exported = f.model->recipe();
        std::vector<fs::path> written;
        for (const char* name : row.written) written.push_back(f.dir / name);
        f.exportTo(f.dir / row.file, written);

        EXPECT_EQ(f.fake->exportDestinations.back(), f.dir / row.file);
        EXPECT_EQ(f.fake->exportRecipes.back(), exported);
        EXPECT_EQ(f.model->statusLog().back(), row.line);
        EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
        // The exported recipe is kept with the version: the project file and the sidecar beside its master,
        // written on the project-file worker.
        ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == exported; }));
        EXPECT_EQ(f.storedV2(), exported);
        EXPECT_EQ(Recipe::read(Recipe::sidecarURL(f.docs.m31.masterURL(2))), exported);
        EXPECT_EQ(f.model->savedRecipe(), exported);

        ASSERT_EQ(f.panels.alerts.size(), 1u);
        std::string alert = row.alert;
        // The temporary folder's name is known only at run time. With three files the full text is
        // "Wrote 3 files to " plus that name and a full stop.
        if (written.size() > 1) alert += f.dir.path().filename().string() + ".";
        EXPECT_EQ(f.panels.alerts.front().toStdString(), alert);
        // Stands for the user's click on the alert's button, which must open the folder of the
        // exported file exactly once.
        f.panels.showInFolder();
        ASSERT_EQ(f.opener.opened.size(), 1u);
        EXPECT_EQ(fs::path(f.opener.opened.front().toLocalFile().toStdString()), f.dir.path());

        EXPECT_TRUE(f.model->justExported());
        // Pins the edge of the interval: one millisecond before justExportedFor the flag still
        // holds, and exactly at it the flag is gone. The clock is moved by hand, so no real time
        // passes.
        f.clock.advance(AppModel::justExportedFor - 1ms);
        EXPECT_TRUE(f.model->justExported());
        f.clock.advance(1ms);
        EXPECT_FALSE(f.model->justExported());
    }
}

TEST(AppModelExport, AFailedExportReturnsToReadyAndWritesNothing) {
    ExportFixture f;
    f.openAndLand(f.docs.m31.url());
    f.edit([](Recipe& r) { r.contrast = 1.4; });
    // Read after the edit but before the export. The clock has not moved, so no autosave has run
    // and the project still holds its old recipe.
    const Recipe before = f.storedV2();
    f.fake->exports.fail(std::runtime_error("A layered Photoshop file needs starless and stars layers."));
    f.model->exportTo(f.dir / "M31-v2-render.psd");
    // The phase changes inside exportTo() itself, before any answer arrives. No stage has been
    // reported yet, so there is no progress value at all, which is different from a progress of 0.
    EXPECT_EQ(f.model->phase(), AppModel::Phase::running("Exporting"));
    EXPECT_FALSE(f.model->chainProgress());
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    EXPECT_EQ(f.model->statusLog().back(), "Export failed: A layered Photoshop file needs starless and stars layers.");
    EXPECT_TRUE(f.panels.alerts.empty());
    EXPECT_FALSE(f.model->justExported());
    EXPECT_EQ(f.storedV2(), before);
    // A failed export must not count as a save: the contrast of 1.4 stays in the model as an
    // unsaved edit.
    EXPECT_NE(f.model->savedRecipe(), f.model->recipe());

    // A file that could not be written is named, with the system's reason when there is one.
    const fs::path destination = f.dir / "M31-v2-render.tiff";
    const fs::path starless = f.dir / "M31-v2-render.starless.tiff";
    // An error that carries a path is reported with that path, here the starless layer. One
    // without a path falls back to the destination asked for. A reason lacking a full stop gets
    // one, and a reason that already ends in one does not get a second.
    const struct {
        TIFFWriteError error;
        std::string line;
    } writes[] = {
        {TIFFWriteError(TIFFWriteError::Kind::destinationFailed, starless, "Permission denied"),
         "Export failed: Could not write " + starless.string() + ": Permission denied."},
        {TIFFWriteError(TIFFWriteError::Kind::destinationFailed),
         "Export failed: Could not write " + destination.string() + "."},
        {TIFFWriteError(TIFFWriteError::Kind::cgImageFailed), "Export failed: Failed to build CGImage."},
        // The controller's own sentence, shown whole with a full stop.
        {TIFFWriteError(TIFFWriteError::Kind::destinationFailed, starless, "Read-only file system."),
         "Export failed: Could not write " + starless.string() + ": Read-only file system."},
    };
    // One fixture serves all the rows, so this also shows that a failed export leaves the model
    // able to start the next.
    for (const auto& write : writes) {
        f.fake->exports.fail(write.error);
        f.model->exportTo(destination);
        ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
        EXPECT_EQ(f.model->statusLog().back(), write.line);
    }
}

TEST(AppModelExport, StagesShowFromTheExportLaneWhileTheDocumentStaysOpen) {
    ExportFixture f;
    f.openAndLand(f.docs.m31.url());
    // Holding comes before exportTo(), so the queued answer stays back until release() and the
    // stages can be looked at one by one.
    f.fake->exports.hold();
    f.fake->exports.reply({f.dir / "M31-v2-render.tiff"});
    f.model->exportTo(f.dir / "M31-v2-render.tiff");
    // This is the callback the model handed over with the export. It must be set before the lambda
    // below calls it.
    ASSERT_TRUE(f.fake->exportStages);
    // Reports the stage from a thread other than the model's, as a working export would. The join
    // only proves that the callback returned; the phase may follow later, which is why waitUntil()
    // comes after each report.
    const auto stageFromLane = [&](ExportStage stage) { std::thread([&] { f.fake->exportStages(stage); }).join(); };

    stageFromLane(ExportStage::rendering);
    ASSERT_TRUE(waitUntil([&] { return f.model->phase() == AppModel::Phase::running("Exporting: rendering"); }));
    // Rendering starts at 0.0 and writing at 0.7, so the bar moves with the stage and not with
    // time.
    EXPECT_EQ(f.model->chainProgress(), 0.0);
    stageFromLane(ExportStage::writing);
    ASSERT_TRUE(waitUntil([&] { return f.model->phase() == AppModel::Phase::running("Exporting: writing files"); }));
    EXPECT_EQ(f.model->chainProgress(), 0.7);
    EXPECT_TRUE(f.model->isExporting());
    f.fake->exports.release();
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
}

TEST(AppModelExport, AnExportOfADocumentLeftMeanwhileLeavesNoTrace) {
    ExportFixture f;
    f.openAndLand(f.docs.m31.url());
    // Gives the running export a recipe that differs from the stored one, so that a save made when
    // it finishes would show in the project.
    f.edit([](Recipe& r) { r.contrast = 1.7; });
    f.fake->exports.hold();
    f.fake->exports.reply({f.dir / "M31-v2-render.tiff"});
    f.model->exportTo(f.dir / "M31-v2-render.tiff");
    // Copied so that the callback of M31's export can still be called once M42 is the open
    // document.
    auto stages = f.fake->exportStages;

    f.openAndLand(f.docs.m42);
    // Whatever M31's project holds now must stay.
    Recipe later = f.storedV2();
    // Written straight to the package, past the model. A late save by the finished export would
    // replace this saturation and show up in the comparison at the end.
    later.saturation = 0.8;
    f.docs.m31.saveRecipe(later, 2);
    const fs::path v2Sidecar = Recipe::sidecarURL(f.docs.m31.masterURL(2));
    // The sidecar may or may not exist at this point. What matters is that the finished export
    // neither creates nor removes it.
    const bool hadSidecar = fs::exists(v2Sidecar);
    const auto logSize = f.model->statusLog().size();
    // A stage report that comes too late, for a document no longer open, must not change the phase
    // of the one that is.
    std::thread([&] { stages(ExportStage::writing); }).join();
    f.fake->exports.release();
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    // The checks below expect that nothing happens, which gives no condition to wait for, so late
    // work gets its chance to run here first.
    ExportFixture::settle();

    EXPECT_EQ(f.model->statusLog().size(), logSize);
    EXPECT_TRUE(f.panels.alerts.empty());
    EXPECT_FALSE(f.model->justExported());
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    EXPECT_EQ(f.storedV2(), later);
    EXPECT_EQ(fs::exists(v2Sidecar), hadSidecar);
}

TEST(AppModelExport, AnOlderRecipeNeverOverwritesANewerOne) {
    // Edited while the export runs: the newer recipe is autosave's to write.
    {
        ExportFixture f;
        f.openAndLand(f.docs.m31.url());
        f.edit([](Recipe& r) { r.contrast = 1.4; });
        f.fake->exports.hold();
        f.fake->exports.reply({f.dir / "M31-v2-render.tiff"});
        f.model->exportTo(f.dir / "M31-v2-render.tiff");
        // The export in flight carries contrast 1.4 while the model moves on to 1.9. Once autosave
        // has stored 1.9, the finished export must not put 1.4 back.
        f.edit([](Recipe& r) { r.contrast = 1.9; });
        f.clock.advance(AppModel::autosaveDelay);
        // The autosave writes on the project-file worker.
        ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
        ASSERT_EQ(f.storedV2().contrast, 1.9);
        f.fake->exports.release();
        ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
        EXPECT_EQ(f.storedV2().contrast, 1.9);
        EXPECT_EQ(f.model->savedRecipe()->contrast, 1.9);
        // Skipping the recipe save is no failure: the export is still logged as a plain success.
        EXPECT_EQ(f.model->statusLog().back(), "Exported M31-v2-render.tiff");
    }
    // Another program stored a recipe for the version meanwhile: it stays.
    {
        ExportFixture f;
        f.openAndLand(f.docs.m31.url());
        f.fake->exports.hold();
        f.fake->exports.reply({f.dir / "M31-v2-render.tiff"});
        f.model->exportTo(f.dir / "M31-v2-render.tiff");
        // The model is not told of this save. Its own recipe is unchanged since opening, so the
        // finished export has to notice that the stored recipe is another one and leave it alone.
        Recipe agent = f.model->recipe();
        agent.saturation = 0.9;
        f.docs.m31.saveRecipe(agent, 2);
        f.fake->exports.release();
        ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
        EXPECT_EQ(f.storedV2(), agent);
    }
}

TEST(AppModelExport, ARecipeThatCannotBeKeptAfterAnExportStaysUnsaved) {
    ExportFixture f;
    f.openAndLand(f.docs.m42);
    f.edit([](Recipe& r) { r.contrast = 1.4; });
    const fs::path sidecar = Recipe::sidecarURL(f.docs.m42);
    fs::remove(sidecar);
    fs::create_directory(sidecar);  // nothing can be renamed over a folder
    // The picture itself is exported without trouble; only the recipe beside the master can't be
    // written. The two outcomes are logged separately, the recipe failure first and the export
    // last.
    f.exportTo(f.dir / "M42-render.tiff", {f.dir / "M42-render.tiff"});

    EXPECT_TRUE(f.loggedStarting("Recipe save failed: "));
    EXPECT_EQ(f.model->statusLog().back(), "Exported M42-render.tiff");
    EXPECT_NE(f.model->savedRecipe(), f.model->recipe());
    // Still dirty, so the autosave writes it once it can.
    fs::remove(sidecar);
    // The sidecar is read on the next line with no wait between, so autosaveIfDirty() must have
    // finished writing by the time it returns. Its false result here goes with a successful write.
    EXPECT_FALSE(f.model->autosaveIfDirty());
    EXPECT_EQ(Recipe::read(sidecar), f.model->recipe());
}

TEST(AppModelExport, TheExportPanelOffersTheTypesOfThePicture) {
    // lastType is the type remembered from an earlier export, and selected is the index the panel
    // should start on. Without starless layers Photoshop is not offered, so a remembered Photoshop
    // type falls back to index 0, TIFF. With them it is the fourth entry, index 3, and the
    // suggested name ends in .psd.
    struct Row {
        bool starless;
        const char* lastType;
        std::size_t types;
        std::size_t selected;
        const char* name;
    };
    const std::vector<Row> rows{
        {false, "com.adobe.photoshop-image", 3, 0, "M31-v2-render.tiff"},
        {true, "com.adobe.photoshop-image", 4, 3, "M31-v2-render.psd"},
        {false, "public.jpeg", 3, 1, "M31-v2-render.jpeg"},
        {true, "public.png", 4, 2, "M31-v2-render.png"},
        {false, "", 3, 0, "M31-v2-render.tiff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.lastType) + (row.starless ? " starless" : ""));
        ExportFixture f;
        f.openAndLand(f.docs.m31.url());
        f.edit([&](Recipe& r) { r.starless = row.starless; });
        // Has to be stored before the panel is presented, because the selected type and the name's
        // extension are worked out for that request.
        if (*row.lastType) f.settings.set(AppModel::exportContentTypeKey, row.lastType);
        f.model->presentExportPanel();
        ASSERT_EQ(f.panels.saves.size(), 1u);
        const auto& request = f.panels.saves.front();
        ASSERT_EQ(request.types.size(), row.types);
        EXPECT_EQ(request.types[0].identifier, "public.tiff");
        EXPECT_EQ(request.selected, row.selected);
        EXPECT_EQ(request.name, row.name);
        EXPECT_EQ(request.directory, f.dir.path());
        // The panel carries an explanatory message only when the picture has starless layers.
        EXPECT_EQ(request.message.isEmpty(), !row.starless);
    }

    ExportFixture f;
    f.openAndLand(f.docs.m31.url());
    f.model->presentExportPanel();
    // Choosing a file starts the export at once, so its answer is queued before the callback is
    // called.
    f.fake->exports.reply({f.dir / "chosen.png"});
    f.panels.saveChosen(f.dir / "chosen.png", 2);
    // Index 2 is PNG in both the three-entry and the four-entry list. The choice is stored as a
    // type identifier and not as an index, so it keeps its meaning when the list changes length.
    EXPECT_EQ(f.settings.string(AppModel::exportContentTypeKey), "public.png");
    ASSERT_EQ(f.fake->exportDestinations.size(), 1u);
    EXPECT_EQ(f.fake->exportDestinations.front(), f.dir / "chosen.png");
}

// Saving runs on the project-file worker; the window hears back when it is done.
void saveAndWait(ExportFixture& f) {
    // The spy is attached before the save starts, so the signal can't slip by unseen. A success
    // and a failure both add a log line, so the wait ends either way.
    QSignalSpy logged(f.model.get(), &AppModel::statusLogChanged);
    f.model->saveRecipe();
    ASSERT_TRUE(waitUntil([&] { return logged.count() > 0; }));
}

TEST(AppModelExport, SavingTheRecipeNamesWhereItWent) {
    {
        // With a project open the recipe goes into its project.json; with a bare TIFF, in the next
        // block, it goes into the sidecar beside the picture.
        ExportFixture f;
        f.openAndLand(f.docs.m31.url());
        f.edit([](Recipe& r) { r.contrast = 1.4; });
        saveAndWait(f);
        EXPECT_EQ(f.model->statusLog().back(), "Recipe saved: project.json");
        EXPECT_EQ(f.storedV2(), f.model->recipe());
        EXPECT_EQ(f.model->savedRecipe(), f.model->recipe());
        // A save by hand also moves openedRecipe() forward to the recipe just saved.
        EXPECT_EQ(f.model->openedRecipe(), f.model->recipe());
    }
    {
        ExportFixture f;
        f.openAndLand(f.docs.m42);
        f.edit([](Recipe& r) { r.contrast = 1.4; });
        saveAndWait(f);
        EXPECT_EQ(f.model->statusLog().back(), "Recipe saved: M42.recipe.json");
        EXPECT_EQ(Recipe::read(Recipe::sidecarURL(f.docs.m42)), f.model->recipe());

        // The recipe of the last good save, contrast 1.4. The failing save of 1.8 below must leave
        // savedRecipe() at this value, so the model still knows it has unsaved changes.
        const Recipe saved = *f.model->savedRecipe();
        f.edit([](Recipe& r) { r.contrast = 1.8; });
        const fs::path sidecar = Recipe::sidecarURL(f.docs.m42);
        fs::remove(sidecar);
        fs::create_directory(sidecar);
        saveAndWait(f);
        EXPECT_EQ(f.model->statusLog().back().rfind("Recipe save failed: ", 0), 0u) << f.model->statusLog().back();
        EXPECT_EQ(f.model->savedRecipe(), saved);
    }
}

TEST(AppModelExport, TheCopiedCommandNamesTheVersionsMasterAndQuotesEveryWord) {
    ExportFixture f;
    // A package whose name holds shell syntax.
    const fs::path odd = f.dir / "M31 'x'; touch pwned #.velnor";
    // Renamed before it is opened, so the paths in the command are built from the odd name. From
    // here on docs.m31 points at a path that no longer exists, which is why package is made anew
    // from odd.
    fs::rename(f.docs.m31.url(), odd);
    f.openAndLand(odd);
    f.edit([](Recipe& r) {
        // The apostrophe would end a single-quoted word that is not escaped, and what follows
        // would then run as a command of its own.
        r.sensor = "a'; rm -rf x #";
        r.saturation = 0.6;
    });
    f.model->copyCLICommand();
    EXPECT_EQ(f.model->statusLog().back(), "CLI command copied");
    const ProjectPackage package(odd);
    // Copying the command also writes the recipe beside the version's master, so the sidecar is
    // there when the command is run.
    EXPECT_TRUE(fs::exists(Recipe::sidecarURL(package.masterURL(2))));
    const QString command = QGuiApplication::clipboard()->text();
    ASSERT_FALSE(command.isEmpty());

    // A shell reads it as words only: nothing runs, nothing is removed.
    const fs::path sandbox = f.dir / "sandbox";
    fs::create_directories(sandbox);
    // Bait for the text in the sensor field: if rm -rf x ever ran, this file would be gone. In the
    // same way touch would leave a file named pwned.
    velnor::test::writeFile(sandbox / "x", "keep");
    QProcess shell;
    // Both embedded commands use relative names, so they could only act inside this folder, where
    // the checks look for their traces.
    shell.setWorkingDirectory(QString::fromStdString(sandbox.string()));
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("set -- ") + command + QStringLiteral("; printf '%s\\n' \"$@\"")});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    const QStringList words = QString::fromUtf8(shell.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(fs::exists(sandbox / "x"));
    EXPECT_FALSE(fs::exists(sandbox / "pwned"));
    // Asserted before the words are indexed, as reading past the end of the list is not allowed.
    ASSERT_GE(words.size(), 3);
    EXPECT_EQ(words[0], QStringLiteral("velnor-stack"));
    EXPECT_EQ(words[1].toStdString(), package.masterURL(2).string());
    EXPECT_TRUE(words.contains(QString::fromStdString((f.dir / "M31 'x'; touch pwned #-v2-render.tiff").string())))
        << command.toStdString();
    const qsizetype sensor = words.indexOf(QStringLiteral("--sensor"));
    if (sensor >= 0) {
        // value() gives an empty string past the end, so a flag standing last would fail this
        // comparison instead of reading outside the list.
        EXPECT_EQ(words.value(sensor + 1), QStringLiteral("a'; rm -rf x #"));
    }
}

TEST(AppModelExport, EachShareGetsAPrivateFolderOfItsOwn) {
    ExportFixture f;
    f.openAndLand(f.docs.m31.url());
    const auto logSize = f.model->statusLog().size();
    std::vector<fs::path> folders;
    for (int i = 0; i < 2; ++i) {
        // The reported list is empty on purpose: the clipboard and the opened folder must follow
        // from the destination the model chose itself.
        f.fake->exports.reply({});
        f.model->share();
        ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
        const fs::path file = f.fake->exportDestinations.back();
        EXPECT_EQ(file.filename(), "M31-v2-render.jpg");
        // Two levels up from the picture is the common share folder; the level between belongs to
        // this one share.
        EXPECT_EQ(file.parent_path().parent_path(), f.dir / "cache" / "velnor" / "share");
        struct stat info {};
        // lstat() does not follow links, so a symbolic link in place of the folder would fail the
        // directory check. The mask 0777 then drops the file-type bits, and 0700 leaves access to
        // the owner alone.
        ASSERT_EQ(::lstat(file.parent_path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        folders.push_back(file.parent_path());
        const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(clip && clip->hasUrls());
        EXPECT_EQ(clip->urls().value(0).toLocalFile().toStdString(), file.string());
        EXPECT_EQ(f.opener.opened.back().toLocalFile().toStdString(), file.parent_path().string());
        EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    }
    EXPECT_NE(folders[0], folders[1]);
    // Successful shares add nothing to the log; only the failures below do.
    EXPECT_EQ(f.model->statusLog().size(), logSize);

    // A share folder that cannot be made, and an export that fails.
    fs::remove_all(f.dir / "cache" / "velnor" / "share");
    // A plain file where the common folder should be makes creating anything beneath it fail.
    velnor::test::writeFile(f.dir / "cache" / "velnor" / "share", "not a folder");
    f.model->share();
    // Checked without waiting: this failure comes before any export starts, so the model has to be
    // ready again when share() returns.
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    EXPECT_EQ(f.model->statusLog().back().rfind("Share failed: ", 0), 0u) << f.model->statusLog().back();
    // The obstacle goes first, so that the next failure can only come from the export.
    fs::remove(f.dir / "cache" / "velnor" / "share");
    f.fake->exports.fail(std::runtime_error("Disk full."));
    f.model->share();
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    EXPECT_EQ(f.model->phase(), AppModel::Phase::ready());
    EXPECT_EQ(f.model->statusLog().back().rfind("Share failed: ", 0), 0u) << f.model->statusLog().back();
}

TEST(AppModelExport, TheOpenPanelsAskForTheirKindOfFile) {
    ExportFixture f;
    f.model->presentOpenPanel();
    ASSERT_EQ(f.panels.opens.size(), 1u);
    EXPECT_TRUE(f.panels.opens.back().packagesAsFiles);
    EXPECT_EQ(f.panels.opens.back().message, QStringLiteral("Choose a project or a stacked master TIFF"));
    // A package's project file opens the package.
    f.panels.openChosen(f.docs.m31.projectFileURL());
    ASSERT_TRUE(waitUntil([&] { return f.model->document().has_value(); }));
    EXPECT_EQ(f.model->document()->url(), f.docs.m31.url());

    f.model->presentStarlessToolPanel();
    // Refers to an element of opens. The next panel request adds to that vector and may move its
    // elements, so the checks on tool have to come before it.
    const auto& tool = f.panels.opens.back();
    EXPECT_EQ(tool.message, QStringLiteral("Choose the rc-astro command-line tool"));
    EXPECT_TRUE(tool.showHidden);
    EXPECT_TRUE(tool.executablesOnly);
    EXPECT_EQ(tool.directory, fs::path("/usr/local/bin"));

    f.model->presentLoadRecipePanel();
    EXPECT_EQ(f.panels.opens.back().message, QStringLiteral("Choose a .recipe.json"));
}

// ---- With the real pipeline controller and the star-removal stand-in ----

namespace {

// Runs the model with its default services apart from the settings, so pictures are really
// processed and written. The environment is set while the members are built, before SetUp() makes
// the model.
class RealExport : public velnor::test::OutsideToolWorld {
protected:
    void SetUp() override {
        OutsideToolWorld::SetUp();
        // The masters folder must be there before the picture is written into it. The project and
        // its master are both on disk before the model exists.
        fs::create_directories(package.mastersURL());
        Recipe recipe;
        // Stored in the project, so the document already asks for starless and stars layers when
        // it opens.
        recipe.starless = true;
        package.write(velnor::VelnorProject(
            {velnor::ProjectVersion(2, velnor::app::testing::record(12, 15, 187), recipe)}));
        velnor::TIFFWriter().writeLinear32F(velnor::test::syntheticMaster(240, 160, 40), package.masterURL(2));
        AppModel::Services services;
        // A settings file inside the temporary folder keeps the user's own settings out of the
        // test, and the test's changes out of them.
        services.settings = velnor::Settings::atPath(dir / "app.json");
        model = std::make_unique<AppModel>(services);
        model->undoStack = &undo;
        model->panels = &panels;
        model->folderOpener = &opener;
    }
    void TearDown() override {
        // The model goes first, while the tools and folders it works with, and the objects it
        // points to, are still there.
        model.reset();
        OutsideToolWorld::TearDown();
    }

    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    velnor::test::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
    // Declared before package, which builds its path from it; members are initialised in the order
    // they are declared.
    fs::path projects = dir / "projects";
    ProjectPackage package{projects / "M31.velnor"};
    QUndoStack undo;
    FakePanels panels;
    FakeOpener opener;
    std::unique_ptr<AppModel> model;
};

}  // namespace

namespace {

// Of an 8-bit picture: the share of pixels black in every channel, and the
// median of the pixels' brightest channel (0 to 1).
std::pair<double, double> blackShareAndSky(const fs::path& file) {
    const QImage picture = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB888);
    std::vector<int> peaks;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            // The brightest channel is 0 only when all three are, so one number per pixel serves
            // both results.
            peaks.push_back(std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)}));
        }
    // A picture that can't be loaded has no pixels. The answer is then all black with a sky of 0,
    // which fails both limits in the tests instead of dividing by zero.
    if (peaks.empty()) return {1.0, 0.0};
    const auto black = static_cast<double>(std::count(peaks.begin(), peaks.end(), 0));
    // Puts the middle value in its place without a full sort. For an even count it is the upper of
    // the two: of 0, 10, 20 and 30, index 2 gives 20, returned as 20 / 255.
    std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
    return {black / static_cast<double>(peaks.size()), peaks[peaks.size() / 2] / 255.0};
}

}  // namespace

// Flat Export's "Auto" on a smooth sky, and a black point carried over from
// GHS: the exported picture clips at most 0.01 % at 8 bits, the caption says
// what the exported file holds, and the sky stays well above black.
TEST_F(RealExport, FlatExportAutoAndTheSwitchFromGhsLeaveTheSkyVisible) {
    ProjectPackage flatPackage{projects / "Flat.velnor"};
    fs::create_directories(flatPackage.mastersURL());
    Recipe start;
    start.stretchMode = velnor::StretchMode::ghs;
    start.removeGradient = true;
    start.skyTarget = 0.25;
    start.blackLevel = 0.3;  // set by hand under GHS
    flatPackage.write(velnor::VelnorProject(
        {velnor::ProjectVersion(1, velnor::app::testing::record(12, 12, 120), start)}));
    velnor::TIFFWriter().writeLinear32F(velnor::test::syntheticMaster(480, 320, 40), flatPackage.masterURL(1));
    model->open(flatPackage.url());
    // Both conditions are needed: the ready phase alone does not tell that the chain's result has
    // landed. The limit is four minutes, as the real processing runs here.
    ASSERT_TRUE(waitUntil([&] { return model->phase() == AppModel::Phase::ready() && model->landedChainRecipe(); },
                          240000));
    const auto exported = [&](const char* name) {
        const fs::path out = projects / name;
        model->exportTo(out);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return a pair.
        EXPECT_TRUE(waitUntil([&] { return !model->isExporting(); }, 240000));
        return blackShareAndSky(out);
    };

    // The switch to Flat Export, as the panel makes it.
    Recipe flat = model->recipe();
    flat.stretchMode = velnor::StretchMode::flat;
    model->setRecipe(flat);
    // Both calls look at the current mode, so they come after the recipe has been set to flat.
    model->clampSkyTargetToMode();
    model->fitBlackPointToMode();
    // The new black point arrives later, so the test waits for it to drop below the 0.3 carried
    // over before exporting.
    ASSERT_TRUE(waitUntil([&] { return model->recipe().blackLevel < 0.3; }, 60000));
    const auto [switchedBlack, switchedSky] = exported("switched.png");
    // A share of 0.0001 of 480 * 320 = 153600 pixels is 15.36, so at most 15 pixels may be fully
    // black.
    EXPECT_LE(switchedBlack, 0.0001);
    // At 8 bits 0.1 is 25.5, so the median pixel's brightest channel has to be 26 or more.
    EXPECT_GT(switchedSky, 0.1);

    // Auto, from no black point.
    flat = model->recipe();
    // Starting from exactly 0 means the wait below can end only once autoStretch() has set a black
    // point.
    flat.blackLevel = 0;
    model->setRecipe(flat);
    model->autoStretch();
    ASSERT_TRUE(waitUntil([&] { return model->recipe().blackLevel > 0; }, 60000));
    const auto [black, sky] = exported("auto.png");
    EXPECT_LE(black, 0.0001) << "black level " << model->recipe().blackLevel;
    EXPECT_GT(sky, 0.1) << "black level " << model->recipe().blackLevel;
    const double exportedBlack = black;  // a lambda may not capture a structured binding under clang 14
    // Compared exactly, without a tolerance: the model's figure has to be the very share counted
    // from the exported file. It may come in after the export ends, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return model->clippedBlack() == exportedBlack; }, 60000)) << model->clippedBlack();
}

TEST_F(RealExport, TiffWithStarLayersAndTwoShares) {
    model->open(package.url());
    ASSERT_TRUE(waitUntil([&] { return model->phase() == AppModel::Phase::ready() && model->landedChainRecipe(); },
                          240000))
        << (model->statusLog().empty() ? std::string() : model->statusLog().back());
    ASSERT_TRUE(model->recipe().starless);

    const fs::path out = projects / "M31-v2-render.tiff";
    model->exportTo(out);
    ASSERT_TRUE(waitUntil([&] { return !model->isExporting(); }, 240000));
    EXPECT_EQ(model->statusLog().back(), "Exported M31-v2-render.tiff with starless and stars layers");
    for (const char* name : {"M31-v2-render.tiff", "M31-v2-render.starless.tiff", "M31-v2-render.stars.tiff"})
        EXPECT_TRUE(fs::is_regular_file(projects / name)) << name;
    ASSERT_EQ(panels.alerts.size(), 1u);
    // The alert names just the last part of the folder's path, not the whole of it.
    EXPECT_EQ(panels.alerts.front(), QStringLiteral("Wrote 3 files to projects."));
    panels.showInFolder();
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened.front(), QUrl::fromLocalFile(QString::fromStdString(projects.string())));

    std::vector<fs::path> folders;
    for (int i = 0; i < 2; ++i) {
        model->share();
        ASSERT_TRUE(waitUntil([&] { return !model->isExporting(); }, 240000));
        // Asserted on each round, because the folder below is read from the opener's last entry
        // and means something only after a finished share.
        ASSERT_EQ(model->phase(), AppModel::Phase::ready());
        const fs::path folder = fs::path(opener.opened.back().toLocalFile().toStdString());
        folders.push_back(folder);
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        // Even with starless layers switched on, a share holds a single picture and no layer files
        // beside it.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.front().filename(), "M31-v2-render.jpg");
        std::ifstream in(files.front(), std::ios::binary);
        // Zeroed first, so a file too short to fill both bytes fails the checks. A JPEG file
        // begins with the bytes FF D8, so this tests the content and not just the extension.
        unsigned char head[2] = {0, 0};
        in.read(reinterpret_cast<char*>(head), 2);
        EXPECT_EQ(head[0], 0xFF);
        EXPECT_EQ(head[1], 0xD8);
    }
    EXPECT_NE(folders[0], folders[1]);
}
