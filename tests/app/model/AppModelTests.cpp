/*
 * Checks the window model's life with a document: opening masters and projects, choosing their
 * recipe, logging, closing, and telling the stacking workspace what was opened. A scripted
 * pipeline stands in for image work, and its answers can be held, released or made to fail, which
 * lets a test look at the model both while an open is under way and after it has landed. Answers
 * arrive through the event loop, so a test settles before it reads what an open leaves behind.
 * State such as the last master and the sensor is checked in the fixture's own settings as well as
 * in the model.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QSignalSpy>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/document/CropSession.hpp"
#include "app/model/AppModel.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::ProjectPackage;
using velnor::ProjectVersion;
using velnor::Recipe;
using velnor::Settings;
using velnor::StackRecord;
using velnor::VelnorProject;
using velnor::app::AppModel;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using velnor::app::testing::Documents;
using velnor::app::testing::record;
using velnor::app::testing::solid;
using velnor::app::testing::openRead;
using velnor::app::testing::waitUntil;

namespace {

/// A model on a fake pipeline, a manual clock and settings of its own.
struct ModelFixture : velnor::app::testing::ScriptedWindowModel {
    // The sensor is stored before the model is made, so a fresh model can already report it.
    // Without an argument the key stays unset, which is a case of its own.
    explicit ModelFixture(std::optional<std::string> sensor = std::nullopt) {
        if (sensor) settings.set("sensor", *sensor);
        model = makeModel();
    }

    /// Lets queued answers and events arrive.
};

}  // namespace

TEST(AppModel, FreshModel) {
    for (const auto& [stored, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "rec709"}, {std::string(""), ""}, {std::string("imx571"), "imx571"}}) {
        // A new fixture for each case keeps one stored sensor from reaching the next model. An
        // unset key gives "rec709", while "imx571" is passed through as stored.
        ModelFixture fixture(stored);
        const AppModel& model = *fixture.model;
        EXPECT_EQ(model.appMode(), AppModel::AppMode::adjust);
        EXPECT_EQ(model.phase(), AppModel::Phase::empty());
        EXPECT_EQ(model.proxyFactor(), 1);
        EXPECT_EQ(model.imageWidth(), 0);
        EXPECT_EQ(model.imageHeight(), 0);
        EXPECT_EQ(model.clippedBlack(), 0);
        EXPECT_TRUE(model.histogram().channels.empty());
        EXPECT_TRUE(model.statusLog().empty());
        // Sessions count from zero, and opening or closing a document moves the number on.
        EXPECT_EQ(model.documentSession(), 0);
        EXPECT_EQ(model.recipe(), Recipe());
        EXPECT_FALSE(model.document());
        EXPECT_FALSE(model.isWorking());
        EXPECT_EQ(model.documentShape(), AppModel::DocumentShape::nothing);
        EXPECT_EQ(model.nextSensor(), expected);
    }
}

TEST(AppModel, AssignmentsNotifyOnlyOnChangeExceptSessions) {
    ModelFixture fixture;
    AppModel& model = *fixture.model;
    QSignalSpy phase(&model, &AppModel::phaseChanged);
    model.setPhase(AppModel::Phase::running("Solving stretch"));
    // An equal phase is no change, so the count stays at one. The failed phase below has the same
    // text but another kind, and it does notify.
    model.setPhase(AppModel::Phase::running("Solving stretch"));
    EXPECT_EQ(phase.count(), 1);
    model.setPhase(AppModel::Phase::failed("Solving stretch", false));
    EXPECT_EQ(phase.count(), 2);

    QSignalSpy crop(&model, &AppModel::cropSessionChanged);
    std::shared_ptr<velnor::app::CropSession> session =
        velnor::app::CropSession::create(velnor::CropRect{0, 0, 200, 100}, QSizeF(200, 100));
    // The session is checked first, because two null assignments would not show what happens when
    // the same session is set again.
    ASSERT_TRUE(session);
    model.setCropSession(session);
    // Unlike the other setters here, this one notifies even for the session it already holds, so
    // two calls give two signals.
    model.setCropSession(session);
    EXPECT_EQ(crop.count(), 2);

    QSignalSpy picture(&model, &AppModel::fitImageChanged);
    QImage image = solid(4, 4, Qt::red);
    model.setFitImage(image);
    model.setFitImage(image);            // the same picture
    model.setFitImage(QImage(image));    // a copy shares the pixels and the key
    EXPECT_EQ(picture.count(), 1);
    model.setFitImage(solid(4, 4, Qt::red));  // equal pixels, another picture
    EXPECT_EQ(picture.count(), 2);
    model.setFitImage(QImage());
    // The first null picture replaces a real one and notifies; the second changes nothing, so the
    // count goes from 2 to 3.
    model.setFitImage(QImage());
    EXPECT_EQ(picture.count(), 3);

    QSignalSpy recipe(&model, &AppModel::recipeChanged);
    // A fresh model already holds the default recipe, so this assignment is silent.
    model.setRecipe(Recipe());
    EXPECT_EQ(recipe.count(), 0);
}

TEST(AppModel, StatusLogKeepsTheNewest500Lines) {
    // Makes the model's log method callable from the test and takes over its constructors
    // unchanged.
    struct Logger : AppModel {
        using AppModel::AppModel;
        using AppModel::log;
    };
    velnor::test::TempDir dir;
    // Set before the model is made, so configuration looked up through the environment lands in
    // the temporary folder.
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    AppModel::Services services;
    services.pipeline = std::make_shared<FakePipelineController>();
    services.settings = Settings::atPath(dir / "app.json");
    Logger model(services);
    QSignalSpy spy(&model, &AppModel::statusLogChanged);
    for (int i = 1; i <= 501; ++i) model.log("line " + std::to_string(i));
    ASSERT_EQ(model.statusLog().size(), 500u);
    EXPECT_EQ(model.statusLog().front(), "line 2");
    EXPECT_EQ(model.statusLog().back(), "line 501");
    EXPECT_EQ(spy.count(), 502);  // each append, plus the trim of the 501st
}

TEST(AppModel, IsWorkingAndCancelAllWork) {
    ModelFixture fixture;
    AppModel& model = *fixture.model;
    // A phase, whether a process request is pending, and whether the model then counts as working.
    // Running and loading are enough without a request, a request is enough in the ready phase,
    // and a failed phase alone is not work.
    struct Row {
        AppModel::Phase phase;
        bool request;
        bool working;
    };
    const Row rows[] = {
        {AppModel::Phase::running("Exporting"), false, true}, {AppModel::Phase::loading(), false, true},
        {AppModel::Phase::ready(), true, true},               {AppModel::Phase::failed("x", true), false, false},
        {AppModel::Phase::ready(), false, false},             {AppModel::Phase::empty(), false, false},
    };
    for (const auto& row : rows) {
        model.setPhase(row.phase);
        model.setProcessRequest(row.request ? std::optional(AppModel::ProcessRequest{}) : std::nullopt);
        EXPECT_EQ(model.isWorking(), row.working) << row.phase.text;
    }

    model.setProcessRequest(AppModel::ProcessRequest{});
    model.setProcessFailure("Star removal failed.");
    model.cancelAllWork();
    // The second call finds nothing left to cancel and still moves each epoch on, so two calls
    // give 2.
    model.cancelAllWork();
    EXPECT_EQ(fixture.fake->buildEpoch, 2);
    EXPECT_EQ(fixture.fake->viewEpoch, 2);
    EXPECT_EQ(fixture.fake->openEpoch, 2);
    EXPECT_FALSE(model.processRequest());
    EXPECT_FALSE(model.processFailure());
}

TEST(AppModel, OpeningAProjectShowsTheStoredPreviewAndAdoptsTheVersionRecipe) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    // Version 2's run was given 13 of the list's 15 lights: one was left out before it, one could not be read.
    StackRecord v2 = record(12, 13, 187);
    // These two lights are missing from the 13 the run was given, yet they belong to the list the
    // summary line counts.
    v2.excludedLights = std::vector<std::string>{"/lights/left-out.fits"};
    v2.unreadableLights = std::map<std::string, std::string>{{"/lights/cut-short.fits", "The file is cut short."}};
    docs.m31.write(VelnorProject({ProjectVersion(1, record(0, 0, std::nullopt), std::nullopt),
                                  ProjectVersion(2, v2, docs.v2Recipe)}));
    AppModel& model = *fixture.model;
    // Keeps the pipeline's answer back until release, so the checks in between see the document
    // while it is still loading.
    fixture.fake->opens.hold();
    fixture.fake->megapixels.setFallback(64.0 * 48 / 1e6);
    fixture.fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});

    openRead(model, docs.m31.url());
    EXPECT_EQ(model.phase(), AppModel::Phase::loading());
    ASSERT_TRUE(model.document());
    ASSERT_TRUE(model.document()->version);
    EXPECT_EQ(model.document()->version->number, 2);
    EXPECT_EQ(model.document()->master, docs.m31.masterURL(2));
    EXPECT_FALSE(model.fitImage().isNull());  // before the pipeline answers
    // This is the size of the preview stored with the project, shown while the master itself is
    // still to be loaded.
    EXPECT_EQ(model.fitImage().size(), QSize(64, 48));
    EXPECT_EQ(fixture.fake->openedPaths, std::vector<fs::path>{docs.m31.masterURL(2)});
    // Neither recent nor reopened at launch before the master has loaded.
    EXPECT_TRUE(velnor::app::RecentDocuments(fixture.settings).documents().empty());
    EXPECT_FALSE(fixture.settings.string("lastMaster"));
    EXPECT_EQ(model.integration(), 600);

    fixture.fake->opens.release();
    ModelFixture::settle();
    EXPECT_EQ(model.recipe(), docs.v2Recipe);
    // The current, saved and opened recipes are all the version's own, so the document starts
    // without unsaved edits.
    EXPECT_EQ(model.savedRecipe(), docs.v2Recipe);
    EXPECT_EQ(model.openedRecipe(), docs.v2Recipe);
    // A version with a stored recipe keeps its look; the automatic starting tone is for masters
    // that have none.
    EXPECT_FALSE(model.autoToneOnFirstChain());
    EXPECT_FALSE(model.documentLoading());
    EXPECT_EQ(model.loadedMasterSize(), (std::pair<std::int64_t, std::int64_t>(64, 48)));
    // The total is 13 lights given to the run, 1 left out before it and 1 unreadable, which makes
    // 15. The 187 seconds are written as 3:07.
    EXPECT_EQ(model.statusLog(), std::vector<std::string>{"Stacked 12 of 15 frames into v2.tiff in 3:07"});
    EXPECT_EQ(fixture.settings.string("lastMaster"), docs.m31.masterURL(2).string());
    // The two settings differ on purpose in what they name: the last master is the file inside the
    // project, the recent document is the project itself.
    EXPECT_EQ(velnor::app::RecentDocuments(fixture.settings).documents().front(), docs.m31.url());
}

TEST(AppModel, OpeningMastersChoosesTheirRecipe) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;

    model.open(docs.m42);
    ModelFixture::settle();
    // A stand-alone master takes the recipe file beside it, and the log names that file.
    EXPECT_EQ(model.recipe(), docs.m42Recipe);
    EXPECT_FALSE(model.autoToneOnFirstChain());
    EXPECT_EQ(model.statusLog(), std::vector<std::string>{"Loaded recipe: M42.recipe.json"});
    EXPECT_EQ(model.documentShape(), AppModel::DocumentShape::standaloneMaster);

    // Version 1 has no recipe: the starting recipe, even with a sidecar beside its master.
    // (Its first build is kept going: the landing would apply the starting tone.)
    fixture.fake->buildRuns.push_back(
        {velnor::app::PipelineService::Event{velnor::app::PipelineService::Event::Stage{velnor::app::ChainStage::preparing}}});
    // Opens version 1 through its master's path, and the model still recognises the project
    // version it belongs to.
    openRead(model, docs.m31.masterURL(1));
    ModelFixture::settle();
    ASSERT_TRUE(model.document() && model.document()->version);
    EXPECT_EQ(model.document()->version->number, 1);
    EXPECT_TRUE(model.autoToneOnFirstChain());
    EXPECT_NE(model.recipe(), docs.v1Sidecar);
    // The line about M42's recipe is gone: the log starts again with each of these openings, and
    // this one has nothing to report.
    EXPECT_TRUE(model.statusLog().empty());
    EXPECT_EQ(model.documentSession(), 2);
}

TEST(AppModel, AnUnreadableProjectFails) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    // The pipeline fails as well, but the phase must carry the message about the project file and
    // not this reason.
    fixture.fake->opens.fail(std::runtime_error("is a folder"));
    openRead(*fixture.model, docs.bad);
    ModelFixture::settle();
    EXPECT_EQ(fixture.model->phase(),
              AppModel::Phase::failed(
                  "Could not open bad.velnor. The project file cannot be read. It may need a newer version of Velnor.",
                  false));
    EXPECT_FALSE(fixture.model->documentLoading());
    // A document that did not open is not remembered for the next launch.
    EXPECT_FALSE(fixture.settings.string("lastMaster"));
}

TEST(AppModel, ALateResultOfAnOvertakenOpenChangesNothing) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    // Both opens stay unanswered until the release, so the project's answer arrives when M42 is
    // already the document.
    fixture.fake->opens.hold();
    openRead(model, docs.m31.url());
    model.open(docs.m42);
    fixture.fake->opens.release();
    ModelFixture::settle();
    EXPECT_EQ(model.document()->master, docs.m42);
    EXPECT_EQ(model.recipe(), docs.m42Recipe);
    // Nothing from the project's opening shows up here, neither its stacking summary nor its
    // recipe.
    EXPECT_EQ(model.statusLog(), std::vector<std::string>{"Loaded recipe: M42.recipe.json"});
    EXPECT_EQ(fixture.settings.string("lastMaster"), docs.m42.string());
}

TEST(AppModel, NewStackCloseAndReopen) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    int newProjects = 0;
    // Replaces the workspace's own action with a counter, so the test sees when a new project is
    // asked for.
    model.stackWorkspace().newProject = [&] { ++newProjects; };

    model.closeMaster();  // nothing open: nothing changes
    EXPECT_EQ(model.documentSession(), 0);

    model.reopenLastMasterIfIdle();  // key unset
    EXPECT_FALSE(model.document());
    fixture.settings.set("lastMaster", (fixture.dir / "gone.tiff").string());
    model.reopenLastMasterIfIdle();  // file gone
    EXPECT_FALSE(model.document());

    model.newStack();  // nothing open: at once
    // With no master open there is nothing to lose, so the new project starts without a question.
    EXPECT_EQ(newProjects, 1);
    EXPECT_EQ(model.appMode(), AppModel::AppMode::stack);

    fixture.settings.set("lastMaster", docs.m42.string());
    model.reopenLastMasterIfIdle();
    ModelFixture::settle();
    ASSERT_TRUE(model.document());
    EXPECT_EQ(model.document()->master, docs.m42);
    // Reopening a master leaves the stacking workspace that newStack had switched to.
    EXPECT_EQ(model.appMode(), AppModel::AppMode::adjust);
    model.reopenLastMasterIfIdle();  // a document is open
    // One path in total: the calls with the unset key, the missing file and the open document
    // never reached the pipeline.
    EXPECT_EQ(fixture.fake->openedPaths.size(), 1u);

    model.newStack();  // a master is open: only asks
    EXPECT_TRUE(model.newStackConfirmationPending());
    EXPECT_EQ(newProjects, 1);
    // Stands for the user's yes: it withdraws the question, closes the document and then leaves an
    // empty model in the stacking workspace.
    model.startNewStack();
    EXPECT_FALSE(model.newStackConfirmationPending());
    EXPECT_EQ(newProjects, 2);
    EXPECT_FALSE(model.document());
    EXPECT_EQ(model.phase(), AppModel::Phase::empty());
    EXPECT_EQ(model.recipe(), Recipe());
    EXPECT_EQ(model.appMode(), AppModel::AppMode::stack);
}

TEST(AppModel, StackCallbacksSwitchTheWorkspaceAndOpenMasters) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;

    // The job starts with no document, so no master is remembered. The hand-over later compares
    // against this value.
    model.stack().onJobStarted();
    EXPECT_FALSE(model.masterAtJobStart());
    EXPECT_EQ(model.appMode(), AppModel::AppMode::stack);

    // The camera's sensor goes to the model and to the settings, so a model made later starts with
    // it.
    model.stack().onCameraSensor("imx455");
    EXPECT_EQ(model.nextSensor(), "imx455");
    EXPECT_EQ(fixture.settings.string("sensor"), "imx455");

    // The pending master is cleared before the open starts, even when the open fails.
    model.stack().setPendingMaster(docs.m42);
    fixture.fake->opens.fail(std::runtime_error("unreadable"));
    model.stack().openMaster(docs.m42);
    // Checked before events are handled, so the offer is known to be withdrawn ahead of the
    // pipeline's failure.
    EXPECT_FALSE(model.stack().pendingMaster());
    ModelFixture::settle();
    EXPECT_EQ(model.phase().kind, AppModel::Phase::Kind::failed);
    // Finding the text at position 0 means the message starts with it; the reason that follows is
    // left open.
    EXPECT_EQ(model.phase().text.rfind("Could not open M42.tiff. ", 0), 0u) << model.phase().text;

    model.stack().onJobStarted();
    // The failed open still left M42 as the document, so it is the master remembered for this job.
    EXPECT_EQ(model.masterAtJobStart(), docs.m42);
}

// The window's stack writes the next version's master over whatever that
// number held: the stored preview left under the number (here of a master
// since gone) goes, so the new version never shows another picture.
TEST(AppModel, AStackIntoTheProjectRemovesThePreviewStoredForItsNumber) {
    ModelFixture fixture;
    // Files cached through the environment go to this test's own folder.
    velnor::test::ScopedEnv cache{"XDG_CACHE_HOME", (fixture.dir / "cache").string()};
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    // This test runs the stacking model itself, so it needs light frames that exist on disk.
    const auto night = velnor::app::testing::writeSmallStackNight(fixture.dir / "night");
    const QImage stale = solid(64, 48, QColor(200, 10, 10));
    ASSERT_TRUE(stale.save(QString::fromStdString(docs.m31.previewURL(3).string()), "JPG"));
    // The bytes are kept because the run may store a preview of its own under this number, and a
    // file being there would prove nothing.
    const std::string staleBytes = velnor::test::readFile(docs.m31.previewURL(3));

    std::vector<velnor::app::StackFrame> frames;
    for (const fs::path& light : night.lights) {
        velnor::app::StackFrame frame;
        frame.url = light;
        frame.kind = velnor::app::FrameKind::light;
        frame.included = true;
        frames.push_back(frame);
    }
    model.stack().setFrames(frames);
    // Stacking into a project that holds versions 1 and 2 makes the result version 3.
    model.stack().setOutputURL(docs.m31.url());
    model.stack().run();
    ASSERT_TRUE(waitUntil(
        [&] { return !model.stack().isWaitingForHeaders() && !model.stack().phase().isRunning(); }, 120'000));
    // Idle means the run ended without failing; otherwise the phase's text is printed.
    ASSERT_EQ(model.stack().phase(), velnor::app::StackModel::Phase::idle()) << model.stack().phase().text;
    ModelFixture::settle();

    ASSERT_TRUE(fs::exists(docs.m31.masterURL(3)));
    // Either outcome will do, no preview or a new one, as long as the old picture is not kept.
    EXPECT_TRUE(!fs::exists(docs.m31.previewURL(3)) || velnor::test::readFile(docs.m31.previewURL(3)) != staleBytes);
    EXPECT_TRUE(docs.m31.read().versionNumbered(3));
}

TEST(AppModel, TheStackingWorkspaceFollowsTheOpenedMaster) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    std::vector<std::string> calls;
    // Records the master, its aligned count and whether a project came with it. The list of
    // versions is not looked at.
    model.stackWorkspace().load = [&](const StackRecord& record, const fs::path& master,
                                      const std::optional<ProjectPackage>& package,
                                      std::optional<std::vector<ProjectVersion>>) {
        calls.push_back("load " + master.filename().string() + " " + std::to_string(record.alignedCount) +
                        (package ? " in package" : ""));
    };
    model.stackWorkspace().resetForOpenedMaster = [&] { calls.push_back("reset"); };

    openRead(model, docs.m31.url());
    model.open(docs.m42);  // no record sidecar
    // The same master now has a record beside it, so this open must load where the one before it
    // reset.
    record(7, 9, std::nullopt).write(StackRecord::sidecarURL(docs.m42));
    model.open(docs.m42);
    // A record that cannot be read is treated like a missing one, and the workspace is reset.
    velnor::test::writeFile(StackRecord::sidecarURL(docs.m42), "{ broken");
    model.open(docs.m42);
    // No settling after the M42 opens: the workspace is told during the open itself, before the
    // pipeline has answered.
    EXPECT_EQ(calls, (std::vector<std::string>{"load v2.tiff 12 in package", "reset", "load M42.tiff 7", "reset"}));
}

TEST(AppModel, BannersAndNotesStayOnlyForTheirMaster) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;

    // The banner and the note both name version 2's master, the one the project opens next, so
    // they survive that opening.
    model.setExclusionBanner(AppModel::ExclusionBanner{docs.m31.masterURL(2), "2 frames were left out."});
    model.pendingOpenNote = AppModel::OpenNote{docs.m31.masterURL(2), "Stacked into version 2."};
    openRead(model, docs.m31.url());
    EXPECT_TRUE(model.exclusionBanner());
    ModelFixture::settle();
    // The note replaces the summary line, once.
    EXPECT_EQ(model.statusLog(), std::vector<std::string>{"Stacked into version 2."});
    // The note is used up once it has been logged, so a later opening cannot repeat it.
    EXPECT_FALSE(model.pendingOpenNote);

    // This note names a master other than the one opened next, so it is dropped along with the
    // banner.
    model.pendingOpenNote = AppModel::OpenNote{docs.m31.masterURL(2), "stale"};
    model.open(docs.m42);
    EXPECT_FALSE(model.exclusionBanner());
    EXPECT_FALSE(model.pendingOpenNote);
}

TEST(AppModel, LoadRecipeAndSavePreview) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    openRead(model, docs.m31.url());
    ModelFixture::settle();

    model.loadRecipe(fixture.dir / "missing.recipe.json");
    // A recipe that cannot be loaded leaves the current one as it was, and the log is the place
    // where the failure shows.
    EXPECT_EQ(model.recipe(), docs.v2Recipe);
    ASSERT_FALSE(model.statusLog().empty());
    EXPECT_EQ(model.statusLog().back().rfind("Recipe load failed: ", 0), 0u);

    model.loadRecipe(Recipe::sidecarURL(docs.m42));
    EXPECT_EQ(model.recipe(), docs.m42Recipe);
    EXPECT_EQ(model.statusLog().back(), "Loaded recipe: M42.recipe.json");

    // The size differs from the 64 by 48 preview already stored, so reading back 32 by 24 proves
    // that it was replaced.
    model.setFitImage(solid(32, 24, QColor(0, 0, 250)));
    model.savePreview();
    QImage stored = model.document()->loadPreview();
    ASSERT_EQ(stored.size(), QSize(32, 24));
    // The preview is stored with lossy compression, so the blue of 250 is checked against a lower
    // bound and not for equality.
    EXPECT_GT(QColor(stored.pixel(4, 4)).blue(), 200);
}

TEST(AppModel, AProjectVersionLoadsTheStackingWorkspaceOnce) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    openRead(model, docs.m31.url());
    ModelFixture::settle();
    // The stacking model remembers which master its record came from, and this is what spares the
    // second load below.
    EXPECT_EQ(model.stack().loadedRecordMaster(), docs.m31.masterURL(2));
    EXPECT_EQ(model.documentShape(), AppModel::DocumentShape::projectMaster);

    // The counter is put in place after the first opening, so it starts at zero for the repeated
    // one.
    int loads = 0;
    model.stackWorkspace().load = [&](const StackRecord&, const fs::path&, const std::optional<ProjectPackage>&,
                                      std::optional<std::vector<ProjectVersion>>) {
        ++loads;
    };
    openRead(model, docs.m31.masterURL(2));  // the same master again
    // Opening the master whose record is already loaded leaves the stacking workspace as it
    // stands.
    EXPECT_EQ(loads, 0);
    model.open(docs.m42);
    EXPECT_EQ(model.documentShape(), AppModel::DocumentShape::standaloneMaster);
}

TEST(AppModel, LeavingADocumentClearsItsUndoStepsAndPicture) {
    ModelFixture fixture;
    Documents docs(fixture.dir.path());
    AppModel& model = *fixture.model;
    QUndoStack undo;
    model.undoStack = &undo;
    model.open(docs.m42);
    ModelFixture::settle();
    // The undo stack takes ownership of the command and deletes it when it is cleared.
    undo.push(new QUndoCommand("Contrast"));
    // Gives the picture width a value other than zero, so the check below shows that leaving the
    // document reset it.
    model.setImageWidth(64);
    openRead(model, docs.m31.url());
    EXPECT_EQ(undo.count(), 0);
    EXPECT_EQ(model.imageWidth(), 0);
    EXPECT_EQ(model.documentSession(), 2);
    model.closeMaster();
    EXPECT_FALSE(model.document());
    EXPECT_TRUE(model.fitImage().isNull());
    // Opening M42 made session 1, opening the project made 2, and closing counts as a further one.
    EXPECT_EQ(model.documentSession(), 3);
}
