/*
 * Runs the controller from opening a master to a finished build, with fake outside tools in place
 * of the real ones. Most tests open the master, ask for a plan, run a build or view, and compare
 * the stages it reported with that plan. Others check what survives a failure, a cancellation or a
 * newer run, by looking at the published image size, the next plan, the number of tool runs and
 * the leftover work folders. The race tests hold a build at a hook, so their order does not depend
 * on timing.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/PipelineController.hpp"
#include "tests/app/pipeline/PipelineControllerWorld.hpp"
#include "tests/support/BuiltPaths.hpp"

using namespace velnor;
using namespace velnor::app;
using namespace velnor::app::testing;
namespace fs = std::filesystem;

TEST_F(PipelineControllerTest, OpenGivesTheQuickLookAndTheMasterSize) {
    const QImage look = controller->open(masterPath).wait();
    ASSERT_FALSE(look.isNull());
    EXPECT_LE(std::max(look.width(), look.height()), 1024);
    EXPECT_EQ(controller->masterSize().wait(), (Controller::Size{1200, 800}));
    // 1200 x 800 is 960,000 pixels, or 0.96 megapixels.
    EXPECT_DOUBLE_EQ(*controller->masterMegapixels().wait(), 0.96);
    // Opening publishes only the quick look; the image size stays empty until a build or view has
    // finished.
    EXPECT_EQ(controller->imageSize().wait(), std::nullopt);
}

// The first result is not awaited before the second open, which supersedes it. Waiting on the
// superseded one throws instead of returning an image.
TEST_F(PipelineControllerTest, OfTwoQuickOpensTheFirstIsCancelled) {
    auto first = controller->open(masterPath);
    auto second = controller->open(masterPath);
    EXPECT_THROW(first.wait(), CancellationError);
    EXPECT_FALSE(second.wait().isNull());
    EXPECT_EQ(controller->masterSize().wait(), (Controller::Size{1200, 800}));
}

// The failed open is remembered, so the build reports a failure sentence of its own. A missing
// image file must not be reported as a missing tool.
TEST_F(PipelineControllerTest, AMissingFileFailsTheOpenAndALaterBuildTheSameWay) {
    EXPECT_ANY_THROW(controller->open(dir / "absent.tiff").wait());
    const auto failure = build(starlessRecipe()).failure();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->sentence.empty());
    EXPECT_FALSE(failure->toolMissing);
}

TEST_F(PipelineControllerTest, PlansBeforeAnyOpenAndBeforeAnyBuild) {
    EXPECT_TRUE(controller->workPlan(starlessRecipe(), {}).wait().empty());
    EXPECT_TRUE(controller->viewPlan(starlessRecipe()).wait().empty());
    const auto noImage = build(starlessRecipe()).failure();
    ASSERT_TRUE(noImage);
    EXPECT_EQ(noImage->sentence, "No image loaded");

    openMaster();
    // The view plan already lists its stages after an open, but the view itself still fails
    // because no build has published layers to show.
    EXPECT_EQ(controller->viewPlan(starlessRecipe()).wait(), (std::vector<S>{S::solvingStretch, S::buildingPreview}));
    const auto nothingBuilt = view(starlessRecipe()).failure();
    ASSERT_TRUE(nothingBuilt);
    EXPECT_EQ(*nothingBuilt, (Event::Failed{"No image loaded", false}));
}

TEST_F(PipelineControllerTest, ABuildReportsItsPlanAndThePlansFollowTheCaches) {
    openMaster();
    const Recipe base = cropped(starlessRecipe(), baseCrop);
    // The plan has to be read before the build, because the build fills the caches and would
    // shorten it.
    const auto planned = controller->workPlan(base, {}).wait();
    const Outcome run = build(base);
    ASSERT_TRUE(run.isDone()) << (run.failure() ? run.failure()->sentence : "");
    EXPECT_EQ(run.stages(), planned);
    const std::vector<S> expected = {S::preparing,          S::removingGradient,   S::separatingStars,
                                     S::repairingStarSites, S::repairingStarSites, S::definingStars,
                                     S::solvingStretch,     S::buildingPreview};
    EXPECT_EQ(run.stages(), expected);
    // The sky samples come right after the sky fit, before the first layer stage; `done` ends the stream.
    const auto events = run.withoutLog();
    // Eight stages plus the sky samples and the final done event make ten. Events 0 and 1 are
    // preparing and removingGradient, which puts the samples at index 2.
    ASSERT_EQ(events.size(), expected.size() + 2);
    EXPECT_TRUE(std::holds_alternative<Event::SkySamples>(events[2].value));
    EXPECT_EQ(events.back(), (Event{Event::Done{base}}));
    EXPECT_EQ(controller->imageSize().wait(), (Controller::Size{600, 400}));
    // The region is 128 pixels wider and taller than the 600 x 400 crop: 728 - 600 and 528 - 400.
    // That margin is what lets a crop move a little without new tool runs.
    EXPECT_EQ(controller->builtRegion().wait(), (CropRect{236, 136, 728, 528}));
    EXPECT_TRUE(workFolders().empty());

    struct Case {
        const char* name;
        Recipe recipe;
        std::vector<S> plan;
    };
    Recipe saturated = base;
    saturated.saturation = 0.4;
    Recipe turned = base;
    turned.rotation = QuarterTurn::half;
    Recipe sampled = base;
    sampled.skySamples.push_back(SkySample{100, 100, SkySample::Kind::sky});
    // The stages shared by edits that rebuild the layers. Sky samples put a new sky fit in front
    // but reuse the separated stars; a crop beyond the region keeps the sky fit but needs a new
    // separation.
    const std::vector<S> rest = {S::repairingStarSites, S::repairingStarSites, S::definingStars, S::solvingStretch,
                                 S::buildingPreview};
    std::vector<S> sampledPlan = {S::removingGradient};
    sampledPlan.insert(sampledPlan.end(), rest.begin(), rest.end());
    std::vector<S> beyondPlan = {S::separatingStars};
    beyondPlan.insert(beyondPlan.end(), rest.begin(), rest.end());
    // The moved crop ends at 310 + 600 = 910 and 210 + 400 = 610, inside the region's edges at 964
    // and 664, so only the preview is remade. The crop at 0, 0 starts left of 236 and above 136,
    // so it falls outside.
    const Case cases[] = {
        {"apply-only edit", saturated, {S::solvingStretch}},
        {"sky samples", sampled, sampledPlan},
        {"crop moved inside the region", cropped(base, {310, 210, 600, 400}), {S::solvingStretch, S::buildingPreview}},
        {"crop beyond the region", cropped(base, {0, 0, 600, 400}), beyondPlan},
    };
    for (const auto& c : cases) EXPECT_EQ(controller->workPlan(c.recipe, {}).wait(), c.plan) << c.name;
    // Only the first stage is compared: a rotation has to start again from preparing.
    const auto turnedPlan = controller->workPlan(turned, {}).wait();
    ASSERT_FALSE(turnedPlan.empty());
    EXPECT_EQ(turnedPlan.front(), S::preparing);
    EXPECT_EQ(controller->viewPlan(saturated).wait(), (std::vector<S>{S::solvingStretch}));
}

TEST_F(PipelineControllerTest, ASkySampleEditRerunsNoOutsideTool) {
    openMaster();
    const Recipe base = cropped(starlessRecipe(), baseCrop);
    ASSERT_TRUE(build(base).isDone());
    const int runs = toolRuns();
    // The recipe needs the outside tool just for star separation, hence one run.
    EXPECT_EQ(runs, 1);

    Recipe sampled = base;
    sampled.skySamples.push_back(SkySample{120, 90, SkySample::Kind::sky});
    const auto planned = controller->workPlan(sampled, {}).wait();
    const Outcome run = build(sampled);
    ASSERT_TRUE(run.isDone());
    EXPECT_EQ(run.stages(), planned);
    EXPECT_EQ(std::count(planned.begin(), planned.end(), S::separatingStars), 0);
    EXPECT_EQ(toolRuns(), runs);

    // A crop beyond the built region cuts a new tool input, so the tool runs again.
    ASSERT_TRUE(build(cropped(sampled, {0, 0, 500, 300})).isDone());
    EXPECT_EQ(toolRuns(), runs + 1);
}

// Both builds use the same recipe, so the first is cancelled because a newer one started, not
// because its result would differ.
TEST_F(PipelineControllerTest, OfTwoQuickBuildsTheFirstIsCancelled) {
    openMaster();
    Listener first(controller->runBuild(starlessRecipe(), std::nullopt, {}));
    Listener second(controller->runBuild(starlessRecipe(), std::nullopt, {}));
    EXPECT_TRUE(first.finish().isCancelled());
    EXPECT_TRUE(second.finish().isDone());
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(PipelineControllerTest, TheWorkFolderIsGoneAfterFailureAndCancellation) {
    openMaster();
    {
        // The fake tool starts but exits with code 3, so the failure is not a missing tool. The
        // scope restores normal behaviour before the next part.
        velnor::test::ScopedEnv failing("FAKE_RC_ASTRO_EXIT", "3");
        const auto failure = build(starlessRecipe()).failure();
        ASSERT_TRUE(failure);
        EXPECT_FALSE(failure->toolMissing);
    }
    EXPECT_TRUE(workFolders().empty());

    // Cancelled while the tool runs.
    velnor::test::ScopedEnv slow("FAKE_RC_ASTRO_DELAY_MS", "20000");
    bool sawFolder = false;
    // The stage event can arrive before the work folder exists, so the callback waits for the
    // folder and only then cancels. The delay of 20 seconds keeps the tool running meanwhile.
    Listener cancelled(controller->runBuild(starlessRecipe(), std::nullopt, {}), [&](const Event& event) {
        const auto* stage = std::get_if<Event::Stage>(&event.value);
        if (stage && stage->stage == S::separatingStars) {
            sawFolder = QTest::qWaitFor([&] { return !workFolders().empty(); }, runTimeoutMs);
            controller->cancelBuild();
        }
    });
    EXPECT_TRUE(cancelled.finish().isCancelled());
    // Without this check, the empty folder list below would also pass if no folder had ever been
    // made.
    EXPECT_TRUE(sawFolder);
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(PipelineControllerTest, AMissingRcAstroFailsAndKeepsWhatWasPublished) {
    openMaster();
    const Recipe base = cropped(starlessRecipe(), baseCrop);
    ASSERT_TRUE(build(base).isDone());
    // Removed only after a good build, so there is a published result to keep. The next crop lies
    // partly outside the built region and therefore needs the tool.
    fs::remove(rcAstro);

    const auto failure = build(cropped(base, {0, 0, 500, 300})).failure();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->toolMissing);
    EXPECT_FALSE(failure->sentence.empty());
    // The failed build asked for 500 x 300; the size still being 600 x 400 shows that nothing of
    // it was published.
    EXPECT_EQ(controller->imageSize().wait(), (Controller::Size{600, 400}));
    EXPECT_EQ(controller->viewPlan(base).wait(), (std::vector<S>{S::solvingStretch}));
    // The prepared image is still cached, so a repeat of the first recipe does not start from the
    // beginning.
    EXPECT_NE(controller->workPlan(base, {}).wait().front(), S::preparing);
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(PipelineControllerTest, StarNet2WithoutAcceptedTermsAsksToReviewThem) {
    openMaster();
    install(velnor::test::fakeStarNet(), "starnet2");
    fs::copy_file(velnor::test::fakeStarNetLicence(), bin / "LICENSE.txt", fs::copy_options::overwrite_existing);
    // The program is installed but its terms were not accepted, so the failure must point to the
    // terms and not claim that the tool is missing.
    PipelineConfiguration config;
    config.tools = ToolSelection(StarRemovalEngine::starNet2, DenoiseEngine::noiseXTerminator, std::nullopt,
                                 std::nullopt, LicenseAcceptances::standard());
    const auto failure = build(starlessRecipe(), config).failure();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->toolMissing);
    const std::string suffix = " Review them in Settings, Tools.";
    // Guards the subtraction below: with a shorter sentence the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(failure->sentence.size(), suffix.size());
    EXPECT_EQ(failure->sentence.substr(failure->sentence.size() - suffix.size()), suffix);
}

TEST_F(PipelineControllerTest, AWholeFrameViewParksTheCroppedViewUntilItsCropReturns) {
    openMaster();
    const Recipe base = cropped(starlessRecipe(), baseCrop);
    ASSERT_TRUE(build(base).isDone());

    Recipe whole = base;
    // No crop means the whole frame, so the view needs a preview of its own at 1200 x 800.
    whole.crop.reset();
    const Outcome wide = view(whole);
    ASSERT_TRUE(wide.isDone());
    EXPECT_EQ(wide.stages(), (std::vector<S>{S::solvingStretch, S::buildingPreview}));
    EXPECT_EQ(controller->imageSize().wait(), (Controller::Size{1200, 800}));

    // buildingPreview is absent because the cropped preview was set aside rather than dropped when
    // the wide view replaced it.
    EXPECT_EQ(controller->viewPlan(base).wait(), (std::vector<S>{S::solvingStretch}));
    const Outcome back = view(base);
    ASSERT_TRUE(back.isDone());
    EXPECT_EQ(back.stages(), (std::vector<S>{S::solvingStretch}));
    EXPECT_EQ(controller->imageSize().wait(), (Controller::Size{600, 400}));
}

TEST_F(PipelineControllerTest, ABuildMadeStaleWhileItsProxyIsMadeStoresNothing) {
    openMaster();
    std::atomic<int> proxies{0};
    std::latch release(1);
    std::atomic<bool> held{false};
    Controller::Hooks hooks;
    // Stops only the first build to reach its proxy: fetch_add returns the earlier count, 0 for
    // the first and 1 for the next, which passes freely. The flag is set before waiting so that
    // the test knows the build is held.
    hooks.beforeProxy = [&] {
        if (proxies.fetch_add(1) == 0) {
            held = true;
            release.wait();
        }
    };
    controller->setHooks(hooks);
    Listener older(controller->runBuild(starlessRecipe(), std::nullopt, {}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, runTimeoutMs));

    const Recipe newer = cropped(starlessRecipe(), baseCrop);
    // The newer build has to finish while the older one is still held; the older is released only
    // afterwards and finds itself out of date.
    EXPECT_TRUE(Listener(controller->runBuild(newer, std::nullopt, {})).finish().isDone());
    release.count_down();
    EXPECT_TRUE(older.finish().isCancelled());
    // The older recipe covers the whole frame, so 1200 x 800 here would mean that it had
    // overwritten the newer result.
    EXPECT_EQ(controller->imageSize().wait(), (Controller::Size{600, 400}));
    EXPECT_EQ(controller->viewPlan(newer).wait(), (std::vector<S>{S::solvingStretch}));
}

TEST_F(PipelineControllerTest, AViewRunDuringABuildsPublicationMakesItShowTheNewestRecipe) {
    openMaster();
    std::atomic<int> proxies{0};
    std::latch release(1);
    std::atomic<bool> held{false};
    Controller::Hooks hooks;
    hooks.beforeProxy = [&] {
        if (proxies.fetch_add(1) == 0) {
            held = true;
            release.wait();
        }
    };
    controller->setHooks(hooks);
    Recipe shown = starlessRecipe();
    // The last argument lets the build ask for the recipe to show when it publishes, which may
    // have changed since the run started.
    Listener building(controller->runBuild(starlessRecipe(), std::nullopt, {}, [&] { return shown; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, runTimeoutMs));
    // Changed while the build is held at the hook, so the build reads the new value only after
    // count_down.
    shown.saturation = 0.3;
    controller->cancelView();  // as a view run starting now would
    release.count_down();
    const Outcome run = building.finish();
    ASSERT_TRUE(run.isDone());
    // The done event carries the recipe actually shown, with saturation 0.3, and not the one the
    // build was started with.
    EXPECT_EQ(std::get<Event::Done>(run.ending().value).recipe, shown);
    EXPECT_EQ(controller->viewPlan(shown).wait(), (std::vector<S>{S::solvingStretch}));
}

TEST_F(PipelineControllerTest, DestroyingTheControllerMidRunEndsTheRunCancelled) {
    openMaster();
    velnor::test::ScopedEnv slow("FAKE_RC_ASTRO_DELAY_MS", "20000");
    // The controller is destroyed from inside its own event callback while the tool is still in
    // its delay. The listener outlives it and must still receive a cancelled ending, or finish
    // would have nothing to return.
    Listener listener(controller->runBuild(starlessRecipe(), std::nullopt, {}), [&](const Event& event) {
        const auto* stage = std::get_if<Event::Stage>(&event.value);
        if (stage && stage->stage == S::separatingStars) controller.reset();
    });
    EXPECT_TRUE(listener.finish().isCancelled());
    EXPECT_FALSE(controller);
}
