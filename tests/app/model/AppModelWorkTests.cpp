/*
 * Drives an AppModel against a scripted pipeline and a hand-moved clock, and checks what the model
 * then shows, logs and requests. A test scripts the fake's answers first, opens a document, then
 * moves time or yields events and settles so that queued work can run before the assertions. Two
 * kinds of run meet here: builds, which make the layers, and views, which develop a picture from
 * them; a landed run leads to a fit render, and that in turn to a sharp tile and a clipping count.
 * The later tests follow the automatic starting tone and the black point through the same route.
 * Recipes and calls recorded by the fake are the evidence for what was really requested.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QUndoStack>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/document/CropSession.hpp"
#include "app/model/AppModel.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::CropRect;
using velnor::ProjectPackage;
using velnor::ProjectVersion;
using velnor::Recipe;
using velnor::Settings;
using velnor::StackRecord;
using velnor::VelnorProject;
using velnor::app::AppModel;
using velnor::app::ChainStage;
using velnor::app::PixelRect;
using velnor::app::ProcessSettings;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using Event = velnor::app::PipelineService::Event;
using FitRender = velnor::app::PipelineService::FitRender;
using Size = velnor::app::PipelineService::Size;
using Phase = AppModel::Phase;
using std::chrono::milliseconds;
using velnor::app::testing::solid;

namespace {

Event stage(ChainStage s) { return Event{Event::Stage{s}}; }
Event done(const Recipe& recipe) { return Event{Event::Done{recipe}}; }
Event failed(std::string sentence, bool toolMissing) { return Event{Event::Failed{std::move(sentence), toolMissing}}; }

/// A model on the scripted pipeline and a manual clock, with one stand-alone
/// master (or a project version) to open. The pipeline publishes a picture of
/// `published` pixels and renders it at that size.
struct WorkFixture : velnor::app::testing::ScriptedWindowModel {
    // Sits in the temporary directory of the base fixture, and is what open() uses when no other
    // path is given.
    fs::path master = dir / "M42.tiff";
    Size published{400, 300};

    // The fallbacks describe one consistent frame: 1000 x 800 pixels are 0.8 megapixels. Tests
    // that need to tell the two sources apart override one of them before opening.
    WorkFixture() {
        velnor::test::writeFile(master, "II*\0 master");
        model = makeModel();
        fake->masterSizes.setFallback(Size{1000, 800});
        fake->megapixels.setFallback(0.8);
        setPublished(published);
    }

    // The scripted fit picture is a quarter of the published size on each side, so 400 x 300
    // pixels give a 100 x 75 image. Call it before opening, because the first landing already
    // reads the size and renders the picture.
    void setPublished(Size size) {
        published = size;
        scriptPicture(size.width, size.height,
                      solid(static_cast<int>(size.width / 4), static_cast<int>(size.height / 4), Qt::darkBlue), 4, 7);
    }

    static void settle() { ScriptedWindowModel::settle(30); }

    /// Opens the master; its first build runs the scripted events (it lands at once by default).
    void open(std::optional<fs::path> path = std::nullopt) {
        velnor::app::testing::openRead(*model, path.value_or(master));
        // The opening reads the document on a worker; a busy machine can take a while.
        velnor::app::testing::waitUntil([&] { return model->phase().kind != Phase::Kind::loading; });
        settle();
    }

    /// Opens the master and lets its first build land.
    void openLanded() {
        open();
        ASSERT_EQ(model->phase(), Phase::ready());
        ASSERT_EQ(model->chainCompletions(), 1);
    }

    // Compares whole lines, so a message with an added prefix or suffix is not counted. Tests use
    // it to prove that a message was logged exactly once or not at all.
    std::size_t countLog(const std::string& line) const {
        const auto& lines = model->statusLog();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

}  // namespace

// ---- Runs and their events ----

TEST(AppModelWork, FirstOpenBuildsOnceAndLandsReady) {
    WorkFixture f;
    // A scripted run without a closing event stays open after its last stage. That holds the model
    // in the middle of the build until yieldBuild() delivers the rest.
    f.fake->buildRuns.push_back({stage(ChainStage::removingGradient)});
    f.open();
    AppModel& model = *f.model;
    EXPECT_EQ(f.fake->buildRecipes.size(), 1u);
    EXPECT_EQ(f.fake->viewRecipes.size(), 0u);
    EXPECT_EQ(model.phase(), Phase::running("Removing gradient"));
    ASSERT_TRUE(model.processRequest());
    EXPECT_EQ(model.processRequest()->stage, "Removing gradient");
    EXPECT_TRUE(model.chainProgress());
    EXPECT_TRUE(f.fake->fitRecipes.empty());  // nothing renders before the first landing
    EXPECT_TRUE(model.autoToneOnFirstChain());

    // Copied before the landing, since the starting tone may change the model's recipe afterwards.
    // The landed recipe must be the one the layers were built with, not the toned one.
    const Recipe starting = model.recipe();
    f.fake->yieldBuild(done(model.recipe()));
    f.settle();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.chainCompletions(), 1);
    EXPECT_EQ(model.landedChainRecipe(), starting);
    EXPECT_FALSE(model.processRequest());
    EXPECT_FALSE(model.buildRunning());
    EXPECT_EQ(model.imageWidth(), 400);
    EXPECT_EQ(model.imageHeight(), 300);
    // The landing's render, then the render of the starting tone.
    ASSERT_EQ(f.fake->fitRecipes.size(), 2u);
    EXPECT_EQ(f.fake->fitRecipes.back(), model.recipe());
    EXPECT_FALSE(model.fitImage().isNull());
    EXPECT_FALSE(model.isWorking());
    EXPECT_FALSE(model.autoToneOnFirstChain());  // the starting tone is applied at the first landing
}

TEST(AppModelWork, CoalescibleRequestsStartOneRunAfterTheLastPause) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    // Requests come 100 ms apart, less than the 250 ms pause, so each one starts the wait again. A
    // full second passes in this loop without a run.
    for (int i = 0; i < 10; ++i) {
        model.startWork(false, false, true);
        f.clock.advance(milliseconds(100));
        f.settle();
    }
    EXPECT_EQ(f.fake->viewRecipes.size(), 0u);
    // The last pass of the loop already moved the clock 100 ms past its request. Adding 149 ms
    // makes 249, just short of the pause, and the next millisecond completes the 250.
    f.clock.advance(milliseconds(149));
    EXPECT_EQ(f.fake->viewRecipes.size(), 0u);
    f.clock.advance(milliseconds(1));
    f.settle();
    EXPECT_EQ(f.fake->viewRecipes.size(), 1u);
    EXPECT_EQ(f.fake->buildRecipes.size(), 1u);

    // A build asked for inside a burst is not lost to a later view request.
    model.startWork(true, false, true);
    model.startWork(false, false, true);
    f.clock.advance(milliseconds(250));
    f.settle();
    // The two requests merge into one run, and the build wins: builds go from one to two while
    // views stay at the one from the first burst.
    EXPECT_EQ(f.fake->buildRecipes.size(), 2u);
    EXPECT_EQ(f.fake->viewRecipes.size(), 1u);
}

TEST(AppModelWork, AViewAtOnceLeavesThePendingBuildToItsPause) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    model.startWork(true, false, true);
    f.clock.advance(milliseconds(100));
    // The last argument is false, so this view skips the pause. It must neither start the waiting
    // build early nor clear it.
    model.startWork(false, false, false);
    f.settle();
    EXPECT_EQ(f.fake->viewRecipes.size(), 1u);
    EXPECT_EQ(f.fake->buildRecipes.size(), 1u);
    EXPECT_TRUE(model.pendingBuild());
    // The build was requested 100 ms before the view, so 150 ms more complete its own 250 ms. Had
    // the view restarted the wait, the build would still be pending here.
    f.clock.advance(milliseconds(150));
    f.settle();
    EXPECT_EQ(f.fake->buildRecipes.size(), 2u);
    EXPECT_FALSE(model.pendingBuild());
}

TEST(AppModelWork, RunsMakeTheirProxyForTheCanvasLongEdge) {
    // The fit picture is rendered from a proxy at display size: every run
    // hands the controller the picture area's long edge in device pixels.
    WorkFixture f;
    AppModel& model = *f.model;
    // Set before opening, because the first build already takes its long edge from the canvas.
    model.canvas().pixelLongEdge = 1440;
    f.openLanded();
    ASSERT_EQ(f.fake->buildLongEdges.size(), 1u);
    EXPECT_EQ(f.fake->buildLongEdges.back(), 1440);

    // The pane grew: the next run reads the new edge.
    model.canvas().pixelLongEdge = 2880;
    model.startWork(false, false, false);
    f.settle();
    ASSERT_EQ(f.fake->viewLongEdges.size(), 1u);
    EXPECT_EQ(f.fake->viewLongEdges.back(), 2880);

    // Without a picture area the controller picks the size itself.
    model.canvas().pixelLongEdge.reset();
    model.startWork(true, false, false);
    f.settle();
    ASSERT_EQ(f.fake->buildLongEdges.size(), 2u);
    EXPECT_EQ(f.fake->buildLongEdges.back(), std::nullopt);
}

TEST(AppModelWork, BeforeTheFirstLandingAViewRequestBuilds) {
    WorkFixture f;
    // The first build is still going: its processing request is pending.
    f.fake->buildRuns.push_back({stage(ChainStage::preparing)});
    f.open();
    AppModel& model = *f.model;
    // No layers have landed that a view could develop. The open build will deliver a picture
    // anyway, so the request must not start a second run of either kind.
    model.startWork(false, false, false);
    f.settle();
    EXPECT_EQ(f.fake->buildRecipes.size(), 1u);
    EXPECT_EQ(f.fake->viewRecipes.size(), 0u);

    // The first build failed: nothing pending, nothing landed.
    f.fake->yieldBuild(failed("The master cannot be read.", false));
    f.settle();
    EXPECT_EQ(model.phase(), Phase::failed("The master cannot be read.", false));
    EXPECT_EQ(f.countLog("Failed: The master cannot be read."), 1u);
    // The failed build left no layers behind, so this view request has to become a build. Nothing
    // is scripted for it, so it lands at once and takes the phase from failed to ready.
    model.startWork(false, false, false);
    f.settle();
    EXPECT_EQ(f.fake->buildRecipes.size(), 2u);
    EXPECT_EQ(f.fake->viewRecipes.size(), 0u);
    EXPECT_EQ(model.phase(), Phase::ready());
}

TEST(AppModelWork, StartBuildStageTextFollowsTheRequestAlreadyPending) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    ProcessSettings starless;
    starless.starless = true;
    f.fake->buildRuns.push_back({stage(ChainStage::separatingStars)});
    model.startBuild(starless);
    // Read before settling, because the run's first stage event replaces this text as soon as it
    // is delivered.
    EXPECT_EQ(model.processRequest()->stage, "Preparing");
    f.settle();
    EXPECT_EQ(model.processRequest()->stage, "Separating stars (StarXTerminator)");
    EXPECT_EQ(model.phase(), Phase::ready());  // a processing build after a landing leaves the window alone
    const auto progress = model.chainProgress();
    // A second request while the first is unfinished reports that the current step is being
    // finished. The progress must stay where it was and not jump back to the start.
    model.startBuild(starless);
    EXPECT_EQ(model.processRequest()->stage, "Finishing current step");
    EXPECT_EQ(model.chainProgress(), progress);
    EXPECT_TRUE(f.fake->buildRecipes.back().starless);
}

// After a landing there is still a good picture to show, so an ordinary failure is reported beside
// it, while a missing tool takes over the whole window. Both ways end the processing request and
// log the sentence once.
TEST(AppModelWork, ProcessingBuildFailureAfterALanding) {
    for (const bool toolMissing : {false, true}) {
        SCOPED_TRACE(toolMissing);
        WorkFixture f;
        f.openLanded();
        AppModel& model = *f.model;
        ProcessSettings starless;
        starless.starless = true;
        model.setProcessDraft(starless);
        // Opening has already rendered, so the later check counts from here.
        const std::size_t renders = f.fake->fitRecipes.size();
        f.fake->buildRuns.push_back({stage(ChainStage::separatingStars), failed("StarXTerminator broke.", toolMissing)});
        model.startBuild(model.processDraft());
        f.settle();
        EXPECT_FALSE(model.processRequest());
        EXPECT_EQ(f.countLog("Failed: StarXTerminator broke."), 1u);
        // An ordinary failure puts the draft back to the settings of the current recipe and
        // renders once more. With a tool missing the draft keeps the starless choice, so it is
        // still there once the tool is installed.
        if (!toolMissing) {
            EXPECT_EQ(model.phase(), Phase::ready());
            EXPECT_EQ(model.processFailure(), "StarXTerminator broke.");
            EXPECT_EQ(model.processDraft(), AppModel::processSettings(model.recipe()));
            EXPECT_EQ(f.fake->fitRecipes.size(), renders + 1);
        } else {
            EXPECT_EQ(model.phase(), Phase::failed("StarXTerminator broke.", true));
            EXPECT_FALSE(model.processFailure());
            EXPECT_EQ(model.processDraft(), starless);
        }
    }
}

TEST(AppModelWork, CancelChainStopsOnlyTheView) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    // Both runs are left open in a stage, so a build and a view are under way side by side when
    // the cancellation comes. Only the view shows in the phase; the build shows through its
    // processing request.
    f.fake->buildRuns.push_back({stage(ChainStage::sharpening)});
    f.fake->viewRuns.push_back({stage(ChainStage::solvingStretch)});
    model.startBuild(model.processDraft());
    model.startView();
    f.settle();
    ASSERT_EQ(model.phase(), Phase::running("Solving stretch"));
    model.cancelChain();
    f.settle();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(f.countLog("Cancelled"), 1u);
    EXPECT_FALSE(model.viewRunning());
    EXPECT_TRUE(model.buildRunning());
    EXPECT_EQ(f.fake->openBuildRuns(), 1u);
    EXPECT_TRUE(model.processRequest());
    // Searching backwards from position 0 can match only at the start of the line, so this tests
    // for the prefix "Failed". A cancellation is not to be logged as a failure.
    for (const auto& line : model.statusLog()) EXPECT_EQ(line.rfind("Failed", 0), std::string::npos) << line;
}

TEST(AppModelWork, ReplacedRunIsSilentAndLandingOfALeftDocumentChangesNothing) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    // A view replaced by a newer one: its cancellation is not shown.
    f.fake->viewRuns.push_back({stage(ChainStage::solvingStretch)});
    model.startView();
    f.settle();
    model.startView();
    f.settle();
    EXPECT_EQ(f.countLog("Cancelled"), 0u);
    EXPECT_EQ(model.phase(), Phase::ready());
    // One completion is the opening build and the other the second view. The replaced view never
    // landed and must not count.
    EXPECT_EQ(model.chainCompletions(), 2);

    // A view whose landing outlives its document.
    f.fake->imageSizes.hold();
    model.startView();
    f.settle();
    model.closeMaster();
    f.fake->imageSizes.release();
    f.settle();
    // The late answer belongs to a document that is gone. It must not raise the count, bring back
    // a landed recipe or move the phase away from empty.
    EXPECT_EQ(model.chainCompletions(), 2);
    EXPECT_FALSE(model.landedChainRecipe());
    EXPECT_EQ(model.phase(), Phase::empty());
    EXPECT_TRUE(model.statusLog().empty());
}

TEST(AppModelWork, SkySampleEventsFollowGradientRemoval) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    Recipe keeping = model.recipe();
    keeping.removeGradient = false;  // the starting recipe removes it
    model.setRecipe(keeping);
    f.settle();
    velnor::GradientRemover::SampleReport report;
    report.boxes.resize(2);
    f.fake->sampleReports.setFallback(report);
    // The same report is delivered twice in this test, and only the recipe differs. So the recipe
    // alone decides whether the model keeps it.
    f.fake->viewRuns.push_back({Event{Event::SkySamples{report}}});
    model.startView();
    f.settle();
    EXPECT_FALSE(model.skySampleReport());  // the recipe does not remove the gradient

    Recipe removing = model.recipe();
    removing.removeGradient = true;
    model.setRecipe(removing);
    f.fake->viewRuns.push_back({Event{Event::SkySamples{report}}});
    model.startView();
    f.settle();
    EXPECT_EQ(model.skySampleReport(), report);
}

// ---- Progress ----

TEST(AppModelWork, ViewProgressPlansLearnsAndTheTickerEnds) {
    WorkFixture f;
    // 5500 x 4000 pixels are 22 megapixels, the size by which the learned rate is divided further
    // down. Without a crop the chain covers the whole frame.
    f.fake->masterSizes.setFallback(Size{5500, 4000});
    f.openLanded();
    AppModel& model = *f.model;
    f.fake->viewPlans.reply({ChainStage::solvingStretch, ChainStage::buildingPreview});
    f.fake->viewRuns.push_back({stage(ChainStage::solvingStretch)});
    model.startView();
    f.settle();
    ASSERT_TRUE(model.viewEstimator());
    // Solving is expected to take 8 s, which leaves 4 s of the total for building the preview. The
    // fractions below are parts of these 12 s.
    EXPECT_DOUBLE_EQ(model.viewEstimator()->plannedTotalSeconds(), 12.0);
    EXPECT_DOUBLE_EQ(*model.chainProgress(), 0.0);

    // The ticker moves the bar while the stage runs: 8 s expected, 8 s taken, half of it.
    f.clock.advance(milliseconds(8000));
    EXPECT_NEAR(*model.chainProgress(), 4.0 / 12.0, 1e-9);

    // The finished stage teaches its rate: 8 s on 22 MP.
    f.fake->yieldView(stage(ChainStage::buildingPreview));
    f.settle();
    EXPECT_NEAR(f.settings.number("stageSecondsPerMP:solve").value_or(0), 8.0 / 22.0, 1e-9);
    // A finished stage counts with its whole planned share, so the bar moves from 4/12 to 8/12
    // when the next stage begins, though the clock has not moved.
    EXPECT_NEAR(*model.chainProgress(), 8.0 / 12.0, 1e-9);

    f.fake->yieldView(done(model.recipe()));
    f.settle();
    // The ticker outlives the run until its next tick, where it sees that nothing is running and
    // stops. The last progress value must survive that tick.
    EXPECT_TRUE(model.progressTickerRunning());
    const auto last = model.chainProgress();
    f.clock.advance(milliseconds(100));
    EXPECT_FALSE(model.progressTickerRunning());
    EXPECT_EQ(model.chainProgress(), last);
}

TEST(AppModelWork, ChainMegapixelsCoverTheGrownCropOrTheWholeFrame) {
    struct Row {
        std::optional<CropRect> crop;
        bool cropEditorOpen;
        double megapixels;
    };
    // In the second row the crop spans 100 to 300 across and 100 to 200 down. Grown by 64 it spans
    // 36 to 364 and 36 to 264, which is 328 x 228 pixels. At the corner only two sides can grow,
    // so 100 becomes 164.
    const Row rows[] = {
        {std::nullopt, false, 0.8},
        {CropRect{100, 100, 200, 100}, false, 328.0 * 228.0 / 1e6},  // grown by 64 on each side
        {CropRect{0, 0, 100, 100}, false, 164.0 * 164.0 / 1e6},      // clamped at the frame's corner
        {CropRect{100, 100, 200, 100}, true, 0.8},                    // the crop editor shows the whole frame
        {CropRect{900, 700, 200, 200}, false, 0.75},                  // does not fit: the master's megapixels
    };
    WorkFixture f;
    // Differs on purpose from the 0.8 that the 1000 x 800 master size gives, so the expected value
    // tells which source was used. The last row reaches x = 1100 in a frame 1000 wide and
    // therefore falls back to this number.
    f.fake->megapixels.setFallback(0.75);
    f.openLanded();
    AppModel& model = *f.model;
    for (const Row& row : rows) {
        Recipe recipe = model.recipe();
        recipe.crop = row.crop;
        model.setRecipe(recipe);
        // The session is set on each pass, to null where the editor is closed, so that an open
        // editor does not carry over into the next row.
        model.setCropSession(row.cropEditorOpen ? std::shared_ptr<velnor::app::CropSession>(
                                                      velnor::app::CropSession::create(CropRect{0, 0, 1000, 800},
                                                                                       QSizeF(1000, 800)))
                                                : nullptr);
        ASSERT_TRUE(model.chainMegapixels());
        EXPECT_NEAR(*model.chainMegapixels(), row.megapixels, 1e-12);
        // While the crop editor is open the view is developed without the crop, since the user
        // needs the surroundings to move it. The crop in the recipe itself is not touched.
        EXPECT_EQ(model.viewRecipe().crop, row.cropEditorOpen ? std::nullopt : row.crop);
    }
}

TEST(AppModelWork, CropIsACutAndLivePreview) {
    WorkFixture f;
    // The built layers cover x from 100 to 500 and y from 100 to 400. A crop counts as a cut only
    // when it lies inside them: 150 to 250 does, while one starting at 0 or the whole frame needs
    // pixels that were not built.
    f.fake->builtRegions.setFallback(CropRect{100, 100, 400, 300});
    f.openLanded();
    AppModel& model = *f.model;
    EXPECT_TRUE(model.cropIsACut(CropRect{150, 150, 100, 100}));
    EXPECT_FALSE(model.cropIsACut(std::nullopt));
    EXPECT_FALSE(model.cropIsACut(CropRect{0, 0, 100, 100}));

    Recipe recipe = model.recipe();
    recipe.saturation = recipe.saturation + 0.2;  // applied only
    model.setRecipe(recipe);
    // Saturation is applied on top of statistics already measured, so a render of the old layers
    // shows it correctly. The balance trim changes what is measured, and the live preview bridges
    // the time until the chain has run.
    EXPECT_FALSE(model.previewLiveDuringChain());
    recipe.balanceTrimRed = 1.1;  // statistics again
    model.setRecipe(recipe);
    EXPECT_TRUE(model.previewLiveDuringChain());
}

// ---- Renders ----

TEST(AppModelWork, RendersKeepOnlyTheNewestRequest) {
    WorkFixture f;
    f.openLanded();
    AppModel& model = *f.model;
    // The landing and the starting tone have rendered already, so the checks count from here.
    const int before = f.fake->fitRenders.calls();
    f.fake->fitRenders.hold();
    model.requestRender();
    f.settle();
    ASSERT_EQ(f.fake->fitRenders.calls(), before + 1);
    EXPECT_TRUE(model.isRendering());
    Recipe recipe = model.recipe();
    // The first render is held, so these ten requests find one in flight. They share a single
    // waiting place, each taking over from the one before, and no further call goes out.
    for (int i = 1; i <= 10; ++i) {
        recipe.saturation = 0.1 * i;
        model.setRecipe(recipe);
        model.requestRender();
        f.settle();
    }
    EXPECT_EQ(f.fake->fitRenders.calls(), before + 1);
    f.fake->fitRenders.release();
    f.settle();
    f.fake->fitRenders.release();
    f.settle();
    EXPECT_EQ(f.fake->fitRenders.calls(), before + 2);
    // The one follow-up render carries the last of the ten recipes, with a saturation of 0.1 x 10.
    // The nine before it were never rendered.
    EXPECT_EQ(f.fake->fitRecipes.back(), recipe);
    EXPECT_FALSE(model.isRendering());
    EXPECT_EQ(model.rendersInFlight(), 0);
}

TEST(AppModelWork, RequestRenderQueuesOnlyWhileSomethingCanBeShown) {
    WorkFixture f;
    // No document is opened here, so the fake's count starts at zero and the phases can be set by
    // hand.
    AppModel& model = *f.model;
    for (const Phase& phase : {Phase::empty(), Phase::loading(), Phase::failed("x", false), Phase::running("x")}) {
        model.setPhase(phase);
        model.requestRender();
        f.settle();
    }
    EXPECT_EQ(f.fake->fitRenders.calls(), 0);
}

TEST(AppModelWork, StaleOrFailedRendersChangeNothingAndNeverStick) {
    enum class Case { otherSize, otherDocument, notReady, cancelled, error };
    for (const Case c : {Case::otherSize, Case::otherDocument, Case::notReady, Case::cancelled, Case::error}) {
        SCOPED_TRACE(static_cast<int>(c));
        WorkFixture f;
        f.openLanded();
        AppModel& model = *f.model;
        const QImage shown = model.fitImage();
        const auto histogram = model.histogram();
        // Starts from the fake's usual answer, so that only the changed fields set it apart. The
        // 0.5 share and the red image are marks that would show if a stale render were published.
        FitRender other = f.fake->fitRenders.answer().wait();
        other.image = solid(10, 10, Qt::red);
        other.clippedBlack = 0.5;
        switch (c) {
        case Case::otherSize:
            // The published picture is 400 pixels wide, so a render that reports 401 was made from
            // other layers and has to be dropped.
            other.layerWidth = 401;
            f.fake->fitRenders.reply(other);
            break;
        case Case::otherDocument:
            f.fake->fitRenders.reply(other);
            // Holding after the answer is set keeps that render in flight until another document
            // has been opened below.
            f.fake->fitRenders.hold();
            break;
        case Case::notReady:
            f.fake->fitRenders.fail(velnor::app::PipelineNotReady());
            break;
        case Case::cancelled:
            f.fake->fitRenders.fail(velnor::CancellationError());
            break;
        case Case::error:
            f.fake->fitRenders.fail(std::runtime_error("The renderer ran out of memory."));
            break;
        }
        model.requestRender();
        f.settle();
        if (c == Case::otherDocument) {
            model.open(f.dir / "other.tiff");
            f.fake->fitRenders.release();
            f.settle();
        }
        EXPECT_FALSE(model.isRendering());
        EXPECT_EQ(model.rendersInFlight(), 0);
        // Opening another document replaces what is shown, so the old image and histogram can be
        // compared only in the other cases. An equal cache key means that the very same image is
        // still in place.
        if (c != Case::otherDocument) {
            EXPECT_EQ(model.fitImage().cacheKey(), shown.cacheKey());
            EXPECT_EQ(model.histogram(), histogram);
        }
        EXPECT_NE(model.clippedBlack(), 0.5);
        EXPECT_EQ(f.countLog("Render failed: The renderer ran out of memory."), c == Case::error ? 1u : 0u);
        // A render that came too early or was cancelled is an ordinary event and stays out of the
        // log. Only a real error is worth a line.
        if (c != Case::error) {
            EXPECT_TRUE(model.statusLog().empty());
        }
    }
}

TEST(AppModelWork, TileFollowsAPublishedFitRender) {
    WorkFixture f;
    f.setPublished(Size{5000, 4000});
    f.openLanded();
    AppModel& model = *f.model;
    const PixelRect tile{1000, 1000, 800, 600};
    f.fake->tileRenders.setFallback(solid(800, 600, Qt::green));
    model.setVisibleTile(tile);
    model.requestRender();
    f.settle();
    // The tile waits 250 ms after the fit render has landed, so 249 ms must not request it and the
    // next millisecond must.
    f.clock.advance(milliseconds(249));
    f.settle();
    EXPECT_EQ(f.fake->tileRenders.calls(), 0);
    f.clock.advance(milliseconds(1));
    f.settle();
    EXPECT_EQ(f.fake->tileRenders.calls(), 1);
    EXPECT_EQ(model.tileRect(), tile);
    EXPECT_FALSE(model.tileImage().isNull());
    EXPECT_EQ(model.tileRecipe(), model.recipe());

    // A render with the same recipe keeps the tile until the next one lands;
    // another recipe drops it when its fit render is published.
    model.requestRender();
    f.settle();
    EXPECT_EQ(model.tileRect(), tile);
    Recipe recipe = model.recipe();
    recipe.saturation += 0.1;
    model.setRecipe(recipe);
    model.requestRender();
    f.settle();
    // The clock has not moved since the last render, so no new tile can have been requested. The
    // old one is gone because a fit picture with another saturation was published beneath it.
    EXPECT_FALSE(model.tileRect());
    EXPECT_TRUE(model.tileImage().isNull());
}

// The proxy averages away the noise that dips below a black level, so the
// clipping caption shows the share of the full picture, counted a moment after
// the fit render lands.
TEST(AppModelWork, ClippedShareIsCountedOnTheFullPicture) {
    WorkFixture f;
    f.setPublished(Size{5000, 4000});
    f.openLanded();
    AppModel& model = *f.model;
    // The proxy reports 0.0001 and the full count 0.06, far enough apart to tell which of the two
    // the model is showing.
    FitRender proxy = f.fake->fitRenders.answer().wait();
    proxy.clippedBlack = 0.0001;
    f.fake->fitRenders.setFallback(proxy);
    f.fake->clippedBlacks.setFallback(0.06);
    const int countsBefore = f.fake->clippedBlacks.calls();

    model.requestRender();
    f.settle();
    EXPECT_EQ(model.clippedBlack(), 0.0001);
    f.clock.advance(milliseconds(250));
    f.settle();
    ASSERT_EQ(f.fake->clippedBlacks.calls(), countsBefore + 1);
    EXPECT_EQ(f.fake->clippedBlackRecipes.back(), model.recipe());
    // The count has to use the snapshot the shown picture was rendered from. Otherwise its share
    // could describe other layers than those on screen.
    EXPECT_EQ(f.fake->clippedBlackSnapshots.back(), proxy.snapshot);
    EXPECT_EQ(model.clippedBlack(), 0.06);

    // A count overtaken by a newer picture is dropped; none is asked while a slider is dragged.
    f.fake->clippedBlacks.hold();
    model.requestRender();
    f.settle();
    f.clock.advance(milliseconds(250));
    f.settle();
    ASSERT_EQ(f.fake->clippedBlacks.heldCount(), 1u);
    // This render is published while the count of the previous picture is still held. When the
    // count is released, its 0.06 belongs to a picture no longer shown, and the proxy's own share
    // stays.
    model.requestRender();
    f.settle();
    f.fake->clippedBlacks.release();
    f.settle();
    EXPECT_EQ(model.clippedBlack(), 0.0001);
    model.setSliderDragging(true);
    model.requestRender();
    f.settle();
    f.clock.advance(milliseconds(1000));
    f.settle();
    // The two calls are the count that landed and the one that was overtaken. The clock stood
    // still between the newer render and the start of the drag, so its count never came due, and a
    // second of dragging adds none.
    EXPECT_EQ(f.fake->clippedBlacks.calls(), countsBefore + 2);
    EXPECT_EQ(model.clippedBlack(), 0.0001);
}

TEST(AppModelWork, TileIsDroppedWhenTheViewOrRecipeMovedMeanwhile) {
    for (const bool moveView : {true, false}) {
        SCOPED_TRACE(moveView);
        WorkFixture f;
        f.setPublished(Size{5000, 4000});
        f.openLanded();
        AppModel& model = *f.model;
        f.fake->tileRenders.setFallback(solid(800, 600, Qt::green));
        model.setVisibleTile(PixelRect{0, 0, 800, 600});
        model.requestRender();
        f.settle();
        // Held before the pause ends, so the tile request goes out but its answer arrives only
        // after the view or the recipe has moved.
        f.fake->tileRenders.hold();
        f.clock.advance(milliseconds(250));
        ASSERT_EQ(f.fake->tileRenders.calls(), 1);
        if (moveView) {
            // A shift of ten pixels is enough: the tile is kept only if its rectangle is still
            // exactly the visible one.
            model.setVisibleTile(PixelRect{10, 0, 800, 600});
        } else {
            Recipe recipe = model.recipe();
            recipe.contrast += 0.2;
            model.setRecipe(recipe);
        }
        f.fake->tileRenders.release();
        f.settle();
        EXPECT_TRUE(model.tileImage().isNull());
        EXPECT_FALSE(model.tileRect());
        EXPECT_FALSE(model.isRendering());
    }
}

TEST(AppModelWork, NoTileWhileDraggingPaintingOrForAnUnfitRectangle) {
    enum class Case { dragging, painting, outside, tooLarge, empty };
    for (const Case c : {Case::dragging, Case::painting, Case::outside, Case::tooLarge, Case::empty}) {
        SCOPED_TRACE(static_cast<int>(c));
        WorkFixture f;
        f.setPublished(Size{5000, 4000});
        f.openLanded();
        AppModel& model = *f.model;
        // This rectangle is a valid tile by itself, so in the dragging and painting cases only the
        // flag can stop it. The outside case reaches x = 5300 in a picture 5000 wide; the too
        // large one lies within the picture and fails on its area alone.
        PixelRect tile{0, 0, 800, 600};
        if (c == Case::dragging) model.setSliderDragging(true);
        if (c == Case::painting) model.setPaintingClipping(true);
        if (c == Case::outside) tile = PixelRect{4500, 0, 800, 600};
        if (c == Case::tooLarge) tile = PixelRect{0, 0, 4500, 4000};  // 18 million pixels
        if (c == Case::empty) tile = PixelRect{10, 10, 0, 600};
        model.setVisibleTile(tile);
        model.requestRender();
        f.settle();
        // Four times the tile's pause, so a tile that was merely late would show up as well.
        f.clock.advance(milliseconds(1000));
        f.settle();
        EXPECT_EQ(f.fake->tileRenders.calls(), 0);
    }
}

TEST(AppModelWork, BeforeViewShowsTheOpenedRecipe) {
    WorkFixture f;
    AppModel& model = *f.model;
    // Nothing has been opened yet, so there is no earlier look to show and the request must leave
    // the flag off.
    model.showBefore(true);
    EXPECT_FALSE(model.showingBefore());

    f.openLanded();
    const Recipe opened = *model.openedRecipe();
    Recipe edited = model.recipe();
    edited.saturation += 0.3;
    model.setRecipe(edited);
    const int renders = f.fake->fitRenders.calls();
    model.showBefore(true);
    f.settle();
    EXPECT_TRUE(model.showingBefore());
    ASSERT_EQ(f.fake->fitRenders.calls(), renders + 1);
    EXPECT_EQ(f.fake->fitRecipes.back(), opened);
    // The earlier look is rendered with exact statistics, since the landed ones belong to the
    // current recipe. Going back to the edited recipe needs none.
    EXPECT_TRUE(f.fake->fitExactStatistics.back());
    model.showBefore(false);
    f.settle();
    EXPECT_EQ(f.fake->fitRecipes.back(), edited);
    EXPECT_FALSE(f.fake->fitExactStatistics.back());

    // A look that needs other layers is never offered.
    edited.crop = CropRect{0, 0, 500, 400};
    model.setRecipe(edited);
    EXPECT_FALSE(model.beforeLook());
    model.showBefore(true);
    EXPECT_FALSE(model.showingBefore());
}

TEST(AppModelWork, VersionPreviewIsSavedOnlyFromThePictureOfTheRecipe) {
    for (const bool beforeHeld : {true, false}) {
        SCOPED_TRACE(beforeHeld);
        WorkFixture f;
        f.setPublished(Size{64, 48});
        ProjectPackage package(f.dir / "M31.velnor");
        fs::create_directories(package.mastersURL());
        fs::create_directories(package.previewsURL());
        StackRecord record;
        record.masterWidth = 64;
        record.masterHeight = 48;
        package.write(VelnorProject({ProjectVersion(1, record, Recipe())}));
        velnor::test::writeFile(package.masterURL(1), "II*\0 master");
        // An old preview in a different size and colour from the fit picture, so that an overwrite
        // can be recognised by its width. Its time and byte count are kept for the check that
        // nothing touched it.
        ASSERT_TRUE(solid(64, 48, Qt::yellow).save(QString::fromStdString(package.previewURL(1).string()), "JPG"));
        const auto stamp = fs::last_write_time(package.previewURL(1));
        const auto bytes = fs::file_size(package.previewURL(1));

        // The build stays open so that the earlier look or the crop editor is in place before the
        // landing. The first picture to land then already shows something other than the recipe.
        f.fake->buildRuns.push_back({stage(ChainStage::preparing)});
        f.open(package.url());
        AppModel& model = *f.model;
        ASSERT_TRUE(model.document() && model.document()->version);
        if (beforeHeld) {
            model.showBefore(true);
            ASSERT_TRUE(model.showingBefore());
        } else {
            model.setCropSession(velnor::app::CropSession::create(CropRect{0, 0, 64, 48}, QSizeF(64, 48)));
        }
        f.fake->yieldBuild(done(model.recipe()));
        f.settle();
        ASSERT_EQ(model.chainCompletions(), 1);
        ASSERT_GE(f.fake->fitRenders.calls(), 1);
        // The landing did render, but not the picture of the recipe, so the file stays as it was
        // and the need to save is remembered for a later render.
        EXPECT_TRUE(model.previewNeedsSaving);
        EXPECT_EQ(fs::last_write_time(package.previewURL(1)), stamp);
        EXPECT_EQ(fs::file_size(package.previewURL(1)), bytes);

        // Once the picture shows the recipe again, the preview is stored.
        if (beforeHeld) {
            // Leaving the earlier look requests a render by itself, while closing the crop session
            // is followed by an explicit request here.
            model.showBefore(false);
        } else {
            model.setCropSession(nullptr);
            model.requestRender();
        }
        f.settle();
        EXPECT_FALSE(model.previewNeedsSaving);
        QImage saved(QString::fromStdString(package.previewURL(1).string()));
        ASSERT_FALSE(saved.isNull());
        // The published 64 pixels give a fit picture 64 / 4 = 16 wide, while the old preview was
        // 64 wide.
        EXPECT_EQ(saved.width(), 16);  // the fit picture, not the old preview
    }
}

// ---- The starting recipe and the black point ----

TEST(AppModelTone, StartingRecipeTable) {
    // The directory is declared first and so destroyed last, after the variables that point into
    // it. They keep the user's own settings and installed tools out of the result.
    velnor::test::TempDir dir;
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    velnor::test::ScopedEnv path{"PATH", (dir / "bin").string()};
    const Recipe plain = AppModel::startingRecipe(std::nullopt);
    EXPECT_EQ(plain.stretchMode, velnor::StretchMode::ghs);
    EXPECT_TRUE(plain.removeGradient);
    EXPECT_FALSE(plain.starless);  // no tools found
    EXPECT_FALSE(plain.denoiseStrength);
    EXPECT_EQ(plain.sensor, "rec709");
    EXPECT_EQ(plain.removeGreen, 0);
    // The camera name is matched with its case: the same name in small letters gets no green
    // removal.
    EXPECT_EQ(AppModel::startingRecipe(std::string("ZWO SEESTAR S30 PRO")).removeGreen, 1.0);
    EXPECT_EQ(AppModel::startingRecipe(std::string("zwo seestar s30 pro")).removeGreen, 0);
    // The value is written through a temporary object and read by a later call, so it passes
    // through the stored settings and not through a shared instance.
    Settings().set("sensor", "a7iv");
    EXPECT_EQ(AppModel::startingRecipe(std::nullopt).sensor, "a7iv");
}

TEST(AppModelTone, FirstLandingTonesTheStartingRecipeWithoutAnUndoStep) {
    WorkFixture f;
    QUndoStack undo;
    // Attached before opening, so that a step pushed by the starting tone would be counted.
    f.model->undoStack = &undo;
    f.fake->autoBlackLevels.setFallback(0.031);
    f.openLanded();
    f.settle();
    const Recipe& toned = f.model->recipe();
    EXPECT_EQ(toned.blackLevel, 0.031);
    EXPECT_EQ(toned.skyTarget, 0.2);
    EXPECT_EQ(undo.count(), 0);
    // The toned recipe also becomes the saved and the opened one. The document therefore starts
    // without unsaved changes, and the earlier look shows the toned picture, not the untoned one.
    EXPECT_EQ(f.model->savedRecipe(), toned);
    EXPECT_EQ(f.model->openedRecipe(), toned);
    ASSERT_EQ(f.fake->autoBlackLevelRecipes.size(), 1u);
    // The sky target is already in the recipe when the black level is measured, because the level
    // found depends on the stretch that goes with it.
    EXPECT_EQ(f.fake->autoBlackLevelRecipes.front().skyTarget, 0.2);
    EXPECT_FALSE(fs::exists(Recipe::sidecarURL(f.master)));  // a stand-alone master's sidecar waits for a save
}

TEST(AppModelTone, AnEditDuringTheMeasurementWins) {
    WorkFixture f;
    // Landing does not wait for the measurement, so the document opens as ready while the answer
    // is held, and the edit falls between the two.
    f.fake->autoBlackLevels.hold();
    f.fake->autoBlackLevels.setFallback(0.031);
    f.openLanded();
    Recipe edited = f.model->recipe();
    edited.saturation = 1.4;
    f.model->setRecipe(edited);
    f.fake->autoBlackLevels.release();
    f.settle();
    EXPECT_EQ(f.model->recipe().saturation, 1.4);
    // The measured 0.031 is dropped altogether and not merged into the edit, so the black level
    // keeps its starting value of 0.
    EXPECT_EQ(f.model->recipe().blackLevel, 0);
}

// The black clipping count of the developed picture waits while the starting
// tone is measured. Once the tone is in place that picture is being replaced,
// so the count that waited is dropped, even when the toned picture's render
// is still under way when it looks again; the toned picture is counted.
TEST(AppModelTone, OnlyTheTonedPictureIsCountedOnceTheToneLands) {
    WorkFixture f;
    f.setPublished(Size{5000, 4000});
    f.fake->clippedBlacks.setFallback(0.06);
    f.fake->autoBlackLevels.hold();
    f.fake->autoBlackLevels.setFallback(0.031);
    f.openLanded();
    // Two pauses pass, so the count comes due, finds the measurement unfinished, and has to wait
    // again instead of running on the untoned picture.
    for (int look = 0; look < 2; ++look) {
        f.clock.advance(milliseconds(250));
        f.settle();
    }
    EXPECT_EQ(f.fake->clippedBlacks.calls(), 0);
    // Held before the tone is released, so the render of the toned picture is still under way when
    // the waiting count looks again.
    f.fake->fitRenders.hold();
    f.fake->autoBlackLevels.release();
    f.settle();
    ASSERT_EQ(f.model->recipe().blackLevel, 0.031);
    f.clock.advance(milliseconds(250));
    f.settle();
    EXPECT_EQ(f.fake->clippedBlacks.calls(), 0);
    f.fake->fitRenders.release();
    f.settle();
    f.clock.advance(milliseconds(250));
    f.settle();
    // Exactly one count in the whole test, requested a full pause after the toned picture landed.
    ASSERT_EQ(f.fake->clippedBlacks.calls(), 1);
    EXPECT_EQ(f.fake->clippedBlackRecipes.back(), f.model->recipe());
}

TEST(AppModelTone, AProjectVersionGetsItsTonedRecipeAtOnce) {
    WorkFixture f;
    ProjectPackage package(f.dir / "M31.velnor");
    fs::create_directories(package.mastersURL());
    package.write(VelnorProject({ProjectVersion(1, velnor::app::testing::record(3, 3, 60), std::nullopt)}));
    velnor::test::writeFile(package.masterURL(1), "II*\0 master");
    f.fake->autoBlackLevels.setFallback(0.02);
    f.open(package.url());
    // Reads the package back from disk until the version has a recipe. No save is requested here,
    // unlike for a stand-alone master, whose sidecar is not written at this point.
    ASSERT_TRUE(velnor::app::testing::waitUntil([&] { return package.read().versions().front().recipe.has_value(); }))
        << (f.model->statusLog().empty() ? "" : f.model->statusLog().back());
    ASSERT_EQ(f.model->phase(), Phase::ready());
    const auto stored = package.read().versions().front().recipe;
    ASSERT_TRUE(stored) << (f.model->statusLog().empty() ? "" : f.model->statusLog().back());
    EXPECT_EQ(stored->blackLevel, 0.02);
    EXPECT_EQ(*stored, f.model->recipe());
}

// After a change of stretch mode a black point above the new mode's automatic
// level comes down to it; a lower one, or none, stays without asking.
TEST(AppModelTone, AChangeOfModeLowersABlackPointThatClipsMoreThanAuto) {
    WorkFixture f;
    f.fake->autoBlackLevels.setFallback(0.1);
    f.openLanded();
    f.settle();
    struct Case {
        velnor::StretchMode mode;
        double before, after;
        bool asks;
    };
    // With an automatic level of 0.1, a black point of 0.3 in flat mode comes down to 0.1, while
    // 0.05 in ghs is measured against it and stays. A black point of 0 has nothing to lower, and
    // contrast mode does not use the level, so neither asks.
    for (const Case& c : {Case{velnor::StretchMode::flat, 0.3, 0.1, true},
                          Case{velnor::StretchMode::ghs, 0.05, 0.05, true}, Case{velnor::StretchMode::flat, 0, 0, false},
                          Case{velnor::StretchMode::contrast, 0.3, 0.3, false}}) {
        Recipe recipe = f.model->recipe();
        recipe.stretchMode = c.mode;
        recipe.blackLevel = c.before;
        f.model->setRecipe(recipe);
        f.settle();
        ASSERT_EQ(f.model->phase(), Phase::ready());
        // Taken anew for each case, after the recipe has settled, so that only requests made by
        // fitBlackPointToMode() are counted.
        const auto asked = f.fake->autoBlackLevelRecipes.size();
        f.model->fitBlackPointToMode();
        f.settle();
        EXPECT_EQ(f.fake->autoBlackLevelRecipes.size(), asked + (c.asks ? 1 : 0)) << c.before;
        EXPECT_EQ(f.model->recipe().blackLevel, c.after) << c.before;
    }
}

TEST(AppModelTone, BlackPointToolsFollowThePhaseAndStretch) {
    WorkFixture f;
    // The starting tone finds 0, so the 0.07 seen later can only come from the picked point.
    f.fake->autoBlackLevels.setFallback(0.0);
    f.fake->blackLevels.setFallback(0.07);
    f.openLanded();
    f.settle();
    Recipe cropped = f.model->recipe();
    cropped.crop = CropRect{100, 100, 800, 600};
    f.model->setRecipe(cropped);
    f.settle();
    ASSERT_EQ(f.model->phase(), Phase::ready());
    ASSERT_TRUE(f.model->canMakeBlack());
    f.model->makeBlack(QPointF(10.7, 5.2));
    f.settle();
    ASSERT_EQ(f.fake->blackLevelPoints.size(), 1u);
    // The fractions are cut off, not rounded: 10.7 becomes 10. The crop's origin of 100, 100 is
    // not added, so the point is counted from the corner of the cropped picture.
    EXPECT_EQ(f.fake->blackLevelPoints.front(), (std::pair<std::int64_t, std::int64_t>(10, 5)));
    EXPECT_EQ(f.model->recipe().blackLevel, 0.07);

    f.model->makeBlack(QPointF(std::nan(""), 3));  // no pixel
    EXPECT_EQ(f.fake->blackLevelPoints.size(), 1u);

    Recipe contrast = f.model->recipe();
    contrast.stretchMode = velnor::StretchMode::contrast;
    f.model->setRecipe(contrast);
    f.settle();
    EXPECT_FALSE(f.model->canMakeBlack());
    const auto asked = f.fake->autoBlackLevelRecipes.size();
    // In contrast mode both tools have to turn the request away themselves, without relying on the
    // caller to have checked canMakeBlack(). Neither reaches the pipeline.
    f.model->autoStretch();
    f.model->makeBlack(QPointF(1, 1));
    f.settle();
    EXPECT_EQ(f.fake->autoBlackLevelRecipes.size(), asked);
    EXPECT_EQ(f.fake->blackLevelPoints.size(), 1u);
}
