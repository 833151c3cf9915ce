/*
 * Runs stacking jobs from a plan to a written master and checks what they report on the way. The
 * first two tests feed hand-made events and reports to StackJob::position and StackJob::record;
 * the others run jobs over plans of lights and biases. Recorder gathers events and log lines, and
 * RecordingRenderer writes the live picture calls into a shared Log; tests read both once the run
 * has returned or thrown. The fixture's night is shared by its tests, so each writes to a project
 * name of its own. The mosaic tests split the lights over panels and end in an expected
 * MosaicError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/stacking/KeptMaster.hpp"
#include "app/stacking/MosaicStackJob.hpp"
#include "app/stacking/StackJob.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

using Kind = StackJob::Event::Kind;
using Master = MasterBuilding::Progress::Master;
using PP = StackingPipeline::Progress;

StackPlan planOf(int lights, int darks, int flats, int biases) {
    StackPlan plan;
    for (int i = 0; i < lights; ++i) plan.lights.emplace_back("/l/" + std::to_string(i) + ".fits");
    for (int i = 0; i < darks; ++i) plan.darks.emplace_back("/d/" + std::to_string(i) + ".fits");
    for (int i = 0; i < flats; ++i) plan.flats.emplace_back("/f/" + std::to_string(i) + ".fits");
    for (int i = 0; i < biases; ++i) plan.biases.emplace_back("/b/" + std::to_string(i) + ".fits");
    return plan;
}

// An empty expected means that the event has no position at all. A Position with an empty fraction
// names a stage whose share of the work is not known.
struct PositionCase {
    const char* name;
    StackPlan plan;
    StackJob::Event event;
    std::optional<StackJob::Position> expected;
};

TEST(StackJobPosition, MapsEveryEventToItsStageAndFraction) {
    const StackPlan bare = planOf(20, 0, 0, 0);
    const StackPlan calibrated = planOf(20, 4, 5, 3);
    // With 12 calibration frames the expected values allow 0.01 a frame in the order bias, dark,
    // flat: the last bias gives 0.03, and flat 2 gives (3 + 4 + 2) × 0.01 = 0.09. Finding stars
    // then runs from 0.12 to 0.38, so frame 10 of 20 gives 0.25. Without calibration it starts at
    // 0 and is at 0.15 halfway, and aligning ends at 0.85, where stacking begins.
    const std::vector<PositionCase> cases = {
        {"detect without calibration", bare, StackJob::Event::ofPipeline(PP::detecting(10, 20)),
         StackJob::Position{"Finding stars, frame 10 of 20", 0.15}},
        {"align without calibration", bare, StackJob::Event::ofPipeline(PP::aligning(20, 20)),
         StackJob::Position{"Aligning frame 20 of 20", 0.85}},
        {"detect with calibration", calibrated, StackJob::Event::ofPipeline(PP::detecting(10, 20)),
         StackJob::Position{"Finding stars, frame 10 of 20", 0.25}},
        {"align with calibration", calibrated, StackJob::Event::ofPipeline(PP::aligning(0, 20)),
         StackJob::Position{"Aligning frame 0 of 20", 0.38}},
        {"flat frame", calibrated, StackJob::Event::ofCalibration(MasterBuilding::Progress::decoding(Master::flat, 2, 5)),
         StackJob::Position{"Building master flat, frame 2 of 5", 0.09}},
        {"bias frame", calibrated, StackJob::Event::ofCalibration(MasterBuilding::Progress::decoding(Master::bias, 3, 3)),
         StackJob::Position{"Building master bias, frame 3 of 3", 0.03}},
        {"stacking a master", calibrated, StackJob::Event::ofCalibration(MasterBuilding::Progress::stacking(Master::dark)),
         StackJob::Position{"Stacking master dark", std::nullopt}},
        {"calibrating", calibrated, StackJob::Event::calibrating(), StackJob::Position{"Building calibration masters", 0.0}},
        {"stacking", bare, StackJob::Event::ofPipeline(PP::stacking(18)), StackJob::Position{"Stacking 18 frames", 0.85}},
        {"joining", bare, StackJob::Event::joining(), StackJob::Position{"Joining panels", 0.93}},
        {"writing", bare, StackJob::Event::writing(), StackJob::Position{"Writing master", 0.97}},
        {"notice", calibrated, StackJob::Event::ofNotice({Master::dark, "/d/0.fits", 0.2, 0.1}), std::nullopt},
        {"left out", bare, StackJob::Event::ofPipeline(PP::leftOut(3, {})), std::nullopt},
        {"judged", bare, StackJob::Event::ofPipeline(PP::judged({})), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = StackJob::position(c.event, c.plan);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are known to agree here, so an absent position is a passed case; going on
        // would dereference empty optionals.
        if (!got) continue;
        EXPECT_EQ(got->stage, c.expected->stage);
        ASSERT_EQ(got->fraction.has_value(), c.expected->fraction.has_value());
        if (got->fraction) {
            EXPECT_NEAR(*got->fraction, *c.expected->fraction, 1e-12);
        }
    }
}

// An empty list in the plan, the report or the notices must give an absent optional and not an
// empty list, while flatFromLights is stored even when false. Width 5 and height 4 differ so that
// a swap would show.
TEST(StackJobRecord, LeavesEmptyFieldsAbsentAndSortsExemptPaths) {
    StackPlan plan = planOf(3, 0, 0, 1);
    plan.outputURL = "/p/proj.velnor/masters/v1.tiff";
    const ImageBuffer master(5, 4);
    StackingPipeline::Report report;
    report.aligned = 3;
    StackRecord empty = StackJob::record(plan, master, report, {}, IsoDate::distantPast());
    EXPECT_FALSE(empty.quality);
    EXPECT_FALSE(empty.autoExcluded);
    EXPECT_FALSE(empty.flaggedKept);
    EXPECT_FALSE(empty.alignmentSkipped);
    EXPECT_FALSE(empty.calibrationExcluded);
    EXPECT_FALSE(empty.excludedLights);
    EXPECT_FALSE(empty.excludedVerdicts);
    EXPECT_FALSE(empty.qualityExempt);
    EXPECT_FALSE(empty.integration);
    EXPECT_FALSE(empty.stackSeconds);
    EXPECT_FALSE(empty.captures);
    EXPECT_EQ(empty.flatFromLights, std::optional<bool>(false));
    EXPECT_EQ(empty.masterWidth, 5);
    EXPECT_EQ(empty.masterHeight, 4);
    EXPECT_EQ(empty.alignedCount, 3);
    EXPECT_EQ(empty.lights, (std::vector<std::string>{"/l/0.fits", "/l/1.fits", "/l/2.fits"}));
    EXPECT_EQ(empty.biases, (std::vector<std::string>{"/b/0.fits"}));

    // Given as b, a and expected back as a, b: a fixed order keeps equal sets of exemptions equal
    // in the record.
    plan.qualityExempt = {"/x/b.fits", "/x/a.fits"};
    plan.excludedLights = {"/l/9.fits"};
    report.skipped = {"/l/2.fits"};
    const StackRecord full =
        StackJob::record(plan, master, report, {{Master::dark, "/d/3.fits", 0.5, 0.25}}, IsoDate::distantPast());
    EXPECT_EQ(full.qualityExempt, (std::optional<std::vector<std::string>>{{"/x/a.fits", "/x/b.fits"}}));
    EXPECT_EQ(full.excludedLights, (std::optional<std::vector<std::string>>{{"/l/9.fits"}}));
    EXPECT_EQ(full.alignmentSkipped, (std::optional<std::vector<std::string>>{{"/l/2.fits"}}));
    ASSERT_TRUE(full.calibrationExcluded);
    EXPECT_EQ(full.calibrationExcluded->front(), StackRecord::CalibrationExclusion("/d/3.fits", 0.5, 0.25));
}

/// A renderer that records what it was given.
struct RecordingRenderer : LivePictureRendering {
    // The job receives the renderer as a unique_ptr and may destroy it before the test looks, so
    // the counts live in a Log that the test holds too.
    struct Log {
        std::mutex lock;
        std::vector<std::string> shown;
        int added = 0;
        int finished = 0;
        int made = 0;
        // Runs inside finish() while lock is held, so the hook must not take the same lock:
        // std::mutex is not recursive.
        std::function<void()> onFinish;
    };
    explicit RecordingRenderer(std::shared_ptr<Log> log) : log(std::move(log)) {}
    void show(const ImageBuffer&, const std::string& name, const std::vector<Star>&) override {
        std::lock_guard guard(log->lock);
        log->shown.push_back(name);
    }
    void add(const ImageBuffer&, const AlignedFrames::Footprint&) override {
        std::lock_guard guard(log->lock);
        ++log->added;
    }
    void finish() override {
        std::lock_guard guard(log->lock);
        ++log->finished;
        if (log->onFinish) log->onFinish();
    }
    std::shared_ptr<Log> log;

    static LivePictureRendering::Factory factory(const std::shared_ptr<Log>& log) {
        // The lambda keeps its own shared_ptr to the log, so it stays valid for as long as
        // Services holds it. It drops the LivePictureCallback, so no picture reaches the test
        // through this renderer; made counts how often a renderer was asked for.
        return [log](LivePictureCallback) {
            ++log->made;
            return std::make_unique<RecordingRenderer>(log);
        };
    }
};

/// Events and log lines of a run, gathered from the worker threads.
struct Recorder {
    std::mutex lock;
    std::vector<StackJob::Event> events;
    std::vector<std::string> lines;
    StackJob::Log log() {
        // The returned function captures this, so the Recorder must outlive the run it is handed
        // to. The line arrives as a view and is copied, because the text behind it may be gone
        // after the call.
        return [this](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        };
    }
    StackJob::Progress progress() {
        return [this](const StackJob::Event& e) {
            std::lock_guard guard(lock);
            events.push_back(e);
        };
    }
};

/// Eight 256 × 256 lights with small shifts and three biases.
class StackJobRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Written once for the whole suite, since no test changes the frames. The night lies below
        // dir, so dir has to be made first.
        dir = new test::TempDir();
        night = new test::SampleNight::Written(velnor::app::testing::writeSmallStackNight(dir->path() / "night"));
    }
    static void TearDownTestSuite() {
        delete night;
        delete dir;
    }
    StackPlan plan(const std::string& name) const {
        StackPlan plan;
        plan.lights = night->lights;
        plan.biases = night->biases;
        // The name keeps the outputs of the tests apart in the shared directory; with one place
        // for all, a master left by one test could upset another's check that no file was written.
        plan.outputURL = dir->path() / name / "masters" / "v1.tiff";
        return plan;
    }
    static test::TempDir* dir;
    static test::SampleNight::Written* night;
};
test::TempDir* StackJobRun::dir = nullptr;
test::SampleNight::Written* StackJobRun::night = nullptr;

TEST_F(StackJobRun, CalibratesStacksAndWritesAFloatMasterWithItsRecord) {
    ComputeScheduler scheduler;
    Recorder recorder;
    auto renderer = std::make_shared<RecordingRenderer::Log>();
    const StackPlan p = plan("a.velnor");
    StackJob::Services services;
    services.makeRenderer = RecordingRenderer::factory(renderer);
    auto task = StackJob::run(p, scheduler, recorder.log(), recorder.progress(), [](LivePicture) {}, services);
    // The callbacks come from worker threads. After wait() the run is over, so the recorder and
    // the renderer's log can be read below without taking their locks.
    const StackJob::Result result = task.wait();

    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.front().kind, Kind::calibrating);
    EXPECT_EQ(recorder.events.back().kind, Kind::writing);
    // Starts below zero so that the first fraction, the 0.0 of the calibrating event, passes.
    // Events without a position or a fraction are passed over; the others must not go back, even
    // where calibration hands over to the pipeline.
    double last = -1;
    for (const auto& e : recorder.events) {
        const auto at = StackJob::position(e, p);
        if (!at || !at->fraction) continue;
        EXPECT_GE(*at->fraction, last) << at->stage;
        last = *at->fraction;
    }
    // The last fraction reported is that of the writing event; no event stands for 1.0.
    EXPECT_DOUBLE_EQ(last, 0.97);

    const auto picture = TIFFReader::read(p.outputURL);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->isFloat);
    EXPECT_EQ(picture->bitsPerSample, 32);
    EXPECT_EQ(result.record.masterWidth, picture->image.width);
    EXPECT_EQ(result.record.lights.size(), 8u);
    EXPECT_EQ(result.record.biases.size(), 3u);
    EXPECT_EQ(result.record.alignedCount, result.report.aligned);
    EXPECT_FALSE(result.record.integration);

    EXPECT_EQ(renderer->made, 1);
    EXPECT_EQ(renderer->shown.size(), 8u);
    EXPECT_EQ(renderer->shown.front(), night->lights.front().filename().string());
    EXPECT_GE(renderer->added, 2);
    EXPECT_EQ(renderer->finished, 1);
}

TEST_F(StackJobRun, CancelledAtTheLastCheckWritesNothing) {
    auto renderer = std::make_shared<RecordingRenderer::Log>();
    std::atomic<bool> cancelled{false};
    // The flag goes up when the renderer is finished, late in the run but before anything is
    // written. This aims at the last look at the token; a cancel raised sooner could be caught by
    // an earlier check and would prove less.
    renderer->onFinish = [&cancelled] { cancelled = true; };
    StackJob::Services services;
    services.makeRenderer = RecordingRenderer::factory(renderer);
    StackPlan p = plan("b.velnor");
    p.biases.clear();
    Recorder recorder;
    const CancellationToken token([&cancelled] { return cancelled.load(); });
    EXPECT_THROW(StackJob::perform(p, recorder.log(), recorder.progress(), [](LivePicture) {}, services, token),
                 CancellationError);
    EXPECT_EQ(renderer->finished, 1);
    EXPECT_FALSE(std::filesystem::exists(p.outputURL));
    // The folder is checked as well as the file, since making it before the last check would leave
    // an empty project behind.
    EXPECT_FALSE(std::filesystem::exists(p.outputURL.parent_path()));
    for (const auto& e : recorder.events) EXPECT_NE(e.kind, Kind::writing);
}

TEST_F(StackJobRun, WithoutALivePictureCallbackNoRendererIsMadeAndACacheFallbackIsLogged) {
    auto renderer = std::make_shared<RecordingRenderer::Log>();
    StackJob::Services services;
    services.makeRenderer = RecordingRenderer::factory(renderer);
    FrameCacheLocation::FileManager files = FrameCacheLocation::FileManager::standard();
    services.fileManager = files;
    StackPlan p = plan("c.velnor");
    p.biases.clear();
    // This cache folder does not exist, so the run must fall back to another, say so in a line
    // that begins with the configured path, and still write its master.
    p.cacheDirectoryPath = (dir->path() / "no-such-disk").string();
    Recorder recorder;
    // The empty callback is the case under test: a factory is supplied, but with nobody to receive
    // the picture it must not be called.
    StackJob::perform(p, recorder.log(), recorder.progress(), {}, services, CancellationToken::none);
    EXPECT_EQ(renderer->made, 0);
    for (const auto& e : recorder.events) EXPECT_NE(e.kind, Kind::calibrating);
    const std::string prefix = "Frame cache folder " + p.cacheDirectoryPath.value();
    // rfind with start 0 can match at the beginning only, which makes this a starts-with test and
    // leaves the rest of the sentence open.
    EXPECT_TRUE(std::any_of(recorder.lines.begin(), recorder.lines.end(),
                            [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    EXPECT_TRUE(std::filesystem::exists(p.outputURL));
}

TEST_F(StackJobRun, AFailingRunDrainsTheRendererAndPassesItsErrorOn) {
    auto renderer = std::make_shared<RecordingRenderer::Log>();
    StackJob::Services services;
    services.makeRenderer = RecordingRenderer::factory(renderer);
    StackPlan p = plan("d.velnor");
    p.biases.clear();
    // The frames are 256 × 256, so a crop of 5000 × 5000 cannot fit and the pipeline throws. By
    // then the renderer exists, and it must still be finished exactly once.
    p.crop = CropRect{0, 0, 5000, 5000};
    Recorder recorder;
    EXPECT_THROW(StackJob::perform(p, recorder.log(), recorder.progress(), [](LivePicture) {}, services,
                                   CancellationToken::none),
                 PipelineError);
    EXPECT_EQ(renderer->finished, 1);
    EXPECT_FALSE(std::filesystem::exists(p.outputURL));
}

TEST_F(StackJobRun, AMasterItsPlaceCannotTakeIsKeptWithTheNoteThatOffersItAgain) {
    const test::TempDir data;
    // Kept masters go below XDG_DATA_HOME, so a private folder leaves the user's own data alone
    // and makes the count of one below dependable. Being declared after data, home is destroyed
    // first, so the variable is restored before its folder is deleted.
    const test::ScopedEnv home{"XDG_DATA_HOME", data.path().string()};
    StackPlan p = plan("e.velnor");
    p.biases.clear();
    // A file stands where the project's folder must be made.
    std::ofstream(dir->path() / "e.velnor") << "x";
    Recorder recorder;
    // Copied out of the handler so that the checks can follow it; if nothing is thrown it stays
    // empty and the first ASSERT fails.
    std::optional<StackJob::MasterNotWritten> failure;
    try {
        StackJob::perform(p, recorder.log(), recorder.progress(), {}, {}, CancellationToken::none);
    } catch (const StackJob::MasterNotWritten& e) {
        failure = e;
    }
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->kept);
    ASSERT_TRUE(failure->result);
    // Whatever becomes of the window now, the next launch finds it with all it needs.
    const std::vector<KeptMaster> waiting = KeptMaster::waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].file(), *failure->kept);
    EXPECT_EQ(waiting[0].note().sentence, failure->what());
    EXPECT_EQ(waiting[0].note().place, p.outputURL);
    EXPECT_EQ(waiting[0].note().record.lights, failure->result->record.lights);
    EXPECT_EQ(waiting[0].note().record.lights.size(), 8u);
    EXPECT_TRUE(TIFFReader::read(*failure->kept));
}

// ---- Mosaic ----

MosaicLayout layoutOf(const std::vector<std::vector<std::filesystem::path>>& panels) {
    MosaicLayout layout;
    layout.folder = "/m";
    std::int64_t id = 1;
    for (const auto& lights : panels) {
        MosaicLayout::Panel panel;
        panel.id = id++;
        // weakly_canonical resolves the part of the path that exists and accepts the rest, so
        // lights that were never written can be laid out too.
        for (const auto& l : lights) panel.lights.push_back(std::filesystem::weakly_canonical(l).string());
        layout.panels.push_back(panel);
    }
    return layout;
}

TEST(MosaicStackJob, APanelWithTooFewLightsFailsBeforeAnythingIsStacked) {
    test::TempDir dir;
    std::vector<std::filesystem::path> lights;
    for (int i = 0; i < 16; ++i) lights.push_back(dir.path() / ("l" + std::to_string(i) + ".fits"));
    StackPlan plan;
    plan.lights = lights;
    // Panel 1 gets one light and panel 2 the other 15, so the plan as a whole has plenty and the
    // refusal must come from looking at each panel. None of the files exists, which shows that the
    // count is checked before a frame is read.
    plan.mosaic = layoutOf({{lights[0]}, std::vector<std::filesystem::path>(lights.begin() + 1, lights.end())});
    Recorder recorder;
    const StackingPipeline pipeline = StackJob::pipeline(plan, std::nullopt, std::nullopt, {}, {});
    try {
        MosaicStackJob::run(*plan.mosaic, plan, pipeline, recorder.log(), recorder.progress(), CancellationToken::none);
        FAIL() << "expected tooFewLights";
    } catch (const MosaicError& e) {
        EXPECT_EQ(e.kind(), MosaicError::Kind::tooFewLights);
        EXPECT_EQ(e.id(), 1);
    }
    EXPECT_TRUE(recorder.lines.empty());
    EXPECT_TRUE(recorder.events.empty());
}

TEST(MosaicStackJob, StacksEachPanelAndCountsFramesAcrossTheMosaic) {
    test::TempDir dir;
    test::SampleNight::Parameters p;
    p.width = 256;
    p.height = 256;
    p.lights = 31;
    p.darks = 0;
    p.flats = 0;
    p.biases = 0;
    p.starCount = 80;
    p.driftPerFrame = 0.2;
    p.ditherPixels = 1;
    p.nebula = false;
    const auto night = test::SampleNight(p).write(dir.path() / "night");
    StackPlan plan;
    plan.lights = night.lights;  // the last light belongs to no panel
    plan.outputURL = dir.path() / "m.velnor" / "masters" / "v1.tiff";
    plan.mosaic = layoutOf({std::vector<std::filesystem::path>(night.lights.begin(), night.lights.begin() + 10),
                            std::vector<std::filesystem::path>(night.lights.begin() + 10, night.lights.begin() + 30)});
    auto renderer = std::make_shared<RecordingRenderer::Log>();
    StackJob::Services services;
    services.makeRenderer = RecordingRenderer::factory(renderer);
    Recorder recorder;
    // Both panels show the same field, so the join cannot place them side by
    // side; everything before it is what this test is about.
    try {
        StackJob::perform(plan, recorder.log(), recorder.progress(), [](LivePicture) {}, services,
                          CancellationToken::none);
        FAIL() << "the join of two copies of one field should not place them";
    } catch (const MosaicError& e) {
        EXPECT_EQ(e.kind(), MosaicError::Kind::panelNotPlaced);
    }

    const auto panel1 = std::find(recorder.lines.begin(), recorder.lines.end(), "Panel 1: 10 lights");
    const auto panel2 = std::find(recorder.lines.begin(), recorder.lines.end(), "Panel 2: 20 lights");
    ASSERT_NE(panel1, recorder.lines.end());
    ASSERT_NE(panel2, recorder.lines.end());
    EXPECT_LT(panel1, panel2);

    std::vector<std::string> stages;
    for (const auto& e : recorder.events)
        if (const auto at = StackJob::position(e, plan)) stages.push_back(at->stage);
    // Frame numbers run on across the panels: the second light of panel 2 is 10 + 2 = 12 of 30.
    // The light outside the panels must not raise the total to 31.
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Finding stars, frame 12 of 30"), stages.end());
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Aligning frame 30 of 30"), stages.end());
    EXPECT_EQ(std::find(stages.begin(), stages.end(), "Finding stars, frame 31 of 31"), stages.end());
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Joining panels"), 1);
    // The failed join is the last stage announced; no writing stage follows, which agrees with the
    // missing output file.
    EXPECT_EQ(stages.back(), "Joining panels");

    // Sub-frames of every panel are shown, no running stack is; the renderer is drained.
    EXPECT_EQ(renderer->shown.size(), 30u);
    EXPECT_EQ(renderer->added, 0);
    EXPECT_EQ(renderer->finished, 1);
    EXPECT_FALSE(std::filesystem::exists(plan.outputURL));
}

}  // namespace
}  // namespace velnor::app
