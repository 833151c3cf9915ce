#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/stacking/StackModel.hpp"
#include "core/image/TIFFReader.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/support/SampleNight.hpp"

namespace velnor::app {
namespace {

using testing::row;
namespace fs = std::filesystem;

/// A player that counts its plays.
struct CountingPlayer : SoundPlaying {
    int plays = 0;
    void play() override { ++plays; }
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

FrameMetadata exposure(double seconds) {
    FrameMetadata m;
    m.exposureSeconds = seconds;
    return m;
}

/// A model on a manual clock whose chime, settings and job are the test's.
struct RunFixture {
    test::TempDir dir;
    testing::ManualClock clock;
    QUndoStack undo;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>(Settings::atPath(dir.path() / "app.json"));
    std::shared_ptr<CountingPlayer> player = std::make_shared<CountingPlayer>();
    /// When set, replaces the stack job.
    std::function<LaneTask<StackJob::Result>(const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback)>
        job;
    int jobsStarted = 0;
    std::unique_ptr<StackModel> model;

    RunFixture() {
        StackModel::Services services;
        services.clock = &clock;
        services.previewLoader = [](const fs::path&, const CancellationToken&) { return std::optional<StackPreview>(); };
        services.chime = StackChime{settings, player};
        services.defaults = settings;
        services.startJob = [this](const StackPlan& plan, StackJob::Log log, StackJob::Progress progress,
                                   LivePictureCallback live) {
            ++jobsStarted;
            if (job) return job(plan, std::move(log), std::move(progress), std::move(live));
            return StackJob::run(plan, model->scheduler(), std::move(log), std::move(progress), std::move(live));
        };
        model = std::make_unique<StackModel>(services);
        model->setUndoStack(&undo);
    }

    fs::path package() const { return dir.path() / "proj.velnor"; }

    /// Waits until the run has ended (phase no longer running).
    void waitForEnd() {
        QSignalSpy spy(model.get(), &StackModel::phaseChanged);
        for (int i = 0; i < 600 && model->phase().isRunning(); ++i) spy.wait(1000);
        ASSERT_FALSE(model->phase().isRunning());
    }
};

/// Eight 256 × 256 FITS lights (30 s, shifts of a few pixels) and three biases, shared by the suite.
class StackRunControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nightDir = new test::TempDir();
        night = new test::SampleNight::Written(velnor::app::testing::writeSmallStackNight(nightDir->path() / "night"));
    }
    static void TearDownTestSuite() {
        delete night;
        delete nightDir;
    }
    /// The night's frames as rows with their exposure read.
    static std::vector<StackFrame> rows() {
        std::vector<StackFrame> out;
        for (const auto& l : night->lights) {
            StackFrame f = row(l);
            f.metadata = exposure(30);
            out.push_back(f);
        }
        for (const auto& b : night->biases) {
            StackFrame f = row(b, FrameKind::bias);
            f.metadata = exposure(0.001);
            out.push_back(f);
        }
        return out;
    }
    static test::TempDir* nightDir;
    static test::SampleNight::Written* night;
};
test::TempDir* StackRunControl::nightDir = nullptr;
test::SampleNight::Written* StackRunControl::night = nullptr;

TEST_F(StackRunControl, RunsWriteNewVersionsOfTheProjectAndChimeWhenAsked) {
    RunFixture f;
    f.settings->set(StackChime::key, true);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    std::vector<std::string> stages;
    std::vector<double> fractions;
    QObject::connect(f.model.get(), &StackModel::phaseChanged, [&] {
        if (f.model->phase().isRunning()) stages.push_back(f.model->phase().text);
    });
    QObject::connect(f.model.get(), &StackModel::progressChanged, [&] {
        if (f.model->progress()) fractions.push_back(*f.model->progress());
    });
    f.model->run();
    ASSERT_TRUE(f.model->phase().isRunning());
    EXPECT_EQ(f.model->phase().text, "Building calibration masters");
    f.waitForEnd();

    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 0.97);
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Writing master"), stages.end());

    const fs::path v1 = f.package() / "masters" / "v1.tiff";
    const auto picture = TIFFReader::read(v1);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->isFloat);
    EXPECT_EQ(picture->bitsPerSample, 32);
    const VelnorProject project = ProjectPackage(f.package()).read();
    ASSERT_EQ(project.versions().size(), 1u);
    EXPECT_EQ(project.versions()[0].number, 1);
    EXPECT_FALSE(project.versions()[0].recipe);
    EXPECT_EQ(project.versions()[0].record.integration, std::optional<double>(240));
    EXPECT_TRUE(project.versions()[0].record.captures);

    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_TRUE(std::regex_match(f.model->statusLog().back(),
                                 std::regex(R"(Stacked 8 of 8 frames \(4 min integration\) into v1\.tiff in 0:0\d)")))
        << f.model->statusLog().back();
    EXPECT_EQ(f.model->loadedRecordMaster(), std::optional<fs::path>(v1));
    EXPECT_EQ(f.model->versions().size(), 1u);
    EXPECT_EQ(f.model->documentName(), std::optional<std::string>("proj \u00b7 version 1"));
    EXPECT_EQ(f.player->plays, 1);
    EXPECT_FALSE(f.model->diagnostics.empty());

    f.model->run();
    f.waitForEnd();
    EXPECT_TRUE(fs::exists(f.package() / "masters" / "v2.tiff"));
    EXPECT_EQ(ProjectPackage(f.package()).read().versions().size(), 2u);
    EXPECT_EQ(f.model->lastRunSource(), std::optional<fs::path>(v1));
    EXPECT_EQ(f.player->plays, 2);

    // A cancelled run logs so, writes no third version and plays nothing.
    f.model->run();
    ASSERT_NE(f.model->jobTask(), nullptr);
    f.model->jobTask()->cancel();
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_EQ(f.model->statusLog().back(), "Stacking cancelled");
    EXPECT_FALSE(fs::exists(f.package() / "masters" / "v3.tiff"));
    EXPECT_EQ(ProjectPackage(f.package()).read().versions().size(), 2u);
    EXPECT_EQ(f.player->plays, 2);
}

/// A job that ends at once with a made-up result; `before` runs first on the GUI thread.
StackJob::Result fakeResult(const StackPlan& plan, std::int64_t aligned, std::vector<std::string> skipped) {
    StackJob::Result result;
    result.report.aligned = aligned;
    result.report.skipped = std::move(skipped);
    result.record = StackJob::record(plan, ImageBuffer(4, 4), result.report, {}, IsoDate::distantPast());
    fs::create_directories(plan.outputURL.parent_path());
    std::ofstream(plan.outputURL) << "master";
    return result;
}

TEST(StackRunControlSummary, CountsTheStackedLightsAndTheirIntegration) {
    RunFixture f;
    std::vector<StackFrame> lights;
    for (int i = 0; i < 42; ++i) {
        StackFrame r = row(f.dir.path() / ("L" + std::to_string(i) + ".fits"));
        r.metadata = exposure(30);
        lights.push_back(r);
    }
    f.model->setFrames(lights);
    f.model->setOutputURL(f.package());
    f.job = [&f](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        f.clock.advance(std::chrono::milliseconds(125400));
        return LaneTask<StackJob::Result>::ready(
            fakeResult(plan, 40, {plan.lights[3].string(), plan.lights[7].string()}));
    };
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.model->lastRunSummary(), std::optional<std::string>("Stacked 40 of 42 frames into v1.tiff in 2:05"));
    EXPECT_EQ(f.model->statusLog().back(), "Stacked 40 of 42 frames (20 min integration) into v1.tiff in 2:05");
    ASSERT_TRUE(f.model->lastRunOutcome);
    EXPECT_EQ(f.model->lastRunOutcome->aligned, 40);
    EXPECT_EQ(f.model->lastRunOutcome->total, 42);
    EXPECT_EQ(f.model->lastRunOutcome->skipped, 2);
    const auto record = ProjectPackage(f.package()).read().versions().at(0).record;
    EXPECT_EQ(record.integration, std::optional<double>(1200));
    ASSERT_TRUE(record.stackSeconds);
    EXPECT_NEAR(*record.stackSeconds, 125.4, 1e-9);
    EXPECT_EQ(f.player->plays, 0);  // the chime setting is unset

    // One stacked light without its exposure drops the integration.
    std::vector<StackFrame> edited = f.model->frames();
    edited[0].metadata.reset();
    edited[0].metadata = FrameMetadata();
    f.model->setFrames(edited);
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.model->statusLog().back(), "Stacked 40 of 42 frames into v2.tiff in 2:05");
}

TEST(StackRunControlSummary, MosaicLightsInNoPanelDoNotCountTowardsTheIntegration) {
    RunFixture f;
    std::vector<StackFrame> lights;
    MosaicLayout layout;
    layout.folder = f.dir.path().string();
    layout.panels.push_back({1, {}});
    for (int i = 0; i < 4; ++i) {
        const fs::path url = f.dir.path() / ("M" + std::to_string(i) + ".fits");
        testing::writeFrame(url);
        StackFrame r = row(url);
        r.metadata = exposure(10);
        lights.push_back(r);
        if (i < 3) layout.panels[0].lights.push_back(fs::weakly_canonical(url).string());
    }
    f.model->setFrames(lights);
    f.model->setMosaic(layout);
    f.model->setOutputURL(f.package());
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 3, {}));
    };
    f.model->run();
    f.waitForEnd();
    const auto record = ProjectPackage(f.package()).read().versions().at(0).record;
    EXPECT_EQ(record.integration, std::optional<double>(30));
    EXPECT_EQ(record.lights.size(), 4u);
}

TEST(StackRunControlProject, AnUnreadableProjectFileStartsNoJob) {
    RunFixture f;
    f.model->setFrames({row(f.dir.path() / "a.fits"), row(f.dir.path() / "b.fits")});
    std::vector<StackFrame> rowsWithHeaders = f.model->frames();
    for (auto& r : rowsWithHeaders) r.metadata = exposure(1);
    f.model->setFrames(rowsWithHeaders);
    f.model->setOutputURL(f.package());
    fs::create_directories(f.package());
    std::ofstream(f.package() / "project.json") << "{ not json";
    f.model->run();
    EXPECT_EQ(f.jobsStarted, 0);
    EXPECT_EQ(f.model->phase(),
              StackModel::Phase::failed("The project file in proj could not be read, so no version was added."));
    EXPECT_EQ(f.model->statusLog().back(),
              "Stacking failed: The project file in proj could not be read, so no version was added.");
}

TEST(StackRunControlProject, AProjectFileSpoiledDuringTheRunIsLeftAsItIs) {
    RunFixture f;
    std::vector<StackFrame> frames = {row(f.dir.path() / "a.fits"), row(f.dir.path() / "b.fits")};
    for (auto& r : frames) r.metadata = exposure(1);
    f.model->setFrames(frames);
    f.model->setOutputURL(f.package());
    // Version 1 exists; the run will write version 2.
    ProjectPackage(f.package()).write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
    const std::string garbage = "{\"versions\": 7}";
    f.job = [&](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        std::ofstream(f.package() / "project.json", std::ios::trunc) << garbage;
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(slurp(f.package() / "project.json"), garbage);
    const auto& log = f.model->statusLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].rfind("Project file not written in proj: ", 0), 0u) << log[log.size() - 2];
    EXPECT_TRUE(log.back().starts_with("Stacked 2 of 2 frames"));
    EXPECT_TRUE(fs::exists(f.package() / "masters" / "v2.tiff"));
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
}

TEST(StackRunControlProject, CallbacksOfAnEndedOrEarlierRunChangeNothing) {
    RunFixture f;
    std::vector<StackFrame> frames = {row(f.dir.path() / "a.fits"), row(f.dir.path() / "b.fits")};
    for (auto& r : frames) r.metadata = exposure(1);
    f.model->setFrames(frames);
    f.model->setOutputURL(f.package());
    StackJob::Progress first;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    f.job = [&](const StackPlan&, StackJob::Log, StackJob::Progress progress, LivePictureCallback) {
        first = progress;
        return f.model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                        [release](const CancellationToken& token) -> StackJob::Result {
                                            while (!token.isCancelled() && !release->load())
                                                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                            throw CancellationError();
                                        });
    };
    f.model->run();
    ASSERT_TRUE(f.model->phase().isRunning());
    first(StackJob::Event::ofPipeline(StackingPipeline::Progress::detecting(1, 2)));
    QSignalSpy spy(f.model.get(), &StackModel::progressChanged);
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_EQ(f.model->phase().text, "Finding stars, frame 1 of 2");
    f.model->jobTask()->cancel();
    f.waitForEnd();
    // A late event of the ended run.
    first(StackJob::Event::ofPipeline(StackingPipeline::Progress::detecting(2, 2)));
    QTest::qWait(20);
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_FALSE(f.model->progress());
}

TEST(StackRunControlProject, ARunWaitsForPendingHeaderReadsAndStartsOnce) {
    RunFixture f;
    const fs::path a = f.dir.path() / "lights" / "a.fits";
    const fs::path b = f.dir.path() / "lights" / "b.fits";
    testing::writeFrame(a, test::FitsHeader().addReal("EXPTIME", 10.0));
    testing::writeFrame(b, test::FitsHeader().addReal("EXPTIME", 10.0));
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    f.model->add({a, b}, FrameKind::light);
    ASSERT_TRUE(f.model->headersPending());
    f.model->run();
    f.model->run();
    EXPECT_TRUE(f.model->isWaitingForHeaders());
    EXPECT_EQ(f.jobsStarted, 0);
    QSignalSpy spy(f.model.get(), &StackModel::phaseChanged);
    for (int i = 0; i < 100 && f.jobsStarted == 0; ++i) spy.wait(100);
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_FALSE(f.model->isWaitingForHeaders());
    for (const auto& frame : f.model->frames()) EXPECT_TRUE(frame.metadata);
    f.waitForEnd();
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_EQ(f.model->statusLog().back(), "Stacked 2 of 2 frames (20 sec integration) into v1.tiff in 0:00");
}

// ---- Projects and versions ----

TEST(ProjectVersions, LoadRestoresTheStackAndDeletesOnlyOtherVersions) {
    RunFixture f;
    const ProjectPackage package(f.package());
    StackRecord record;
    record.lights = {(f.dir.path() / "a.fits").string(), (f.dir.path() / "b.fits").string()};
    record.autoCropCoverage = 0.8;
    record.syntheticFlat = SyntheticFlat::Summary({0.9, 0.9, 0.9}, 2);
    package.write(VelnorProject({ProjectVersion(1, record, std::nullopt), ProjectVersion(2, record, std::nullopt),
                                 ProjectVersion(3, record, std::nullopt), ProjectVersion(4, record, std::nullopt)}));
    fs::create_directories(package.masterURL(4));  // a folder where a master file belongs
    f.model->setCropEnabled(true);
    f.model->load(record, package.masterURL(1), package);

    EXPECT_TRUE(f.model->isProject());
    EXPECT_EQ(f.model->documentName(), std::optional<std::string>("proj \u00b7 version 1"));
    EXPECT_EQ(f.model->loadedVersionNumber(), std::optional<std::int64_t>(1));
    EXPECT_EQ(f.model->outputURL(), std::optional<fs::path>(f.package()));
    EXPECT_FALSE(f.model->cropEnabled());
    EXPECT_TRUE(f.model->autoCrop());
    EXPECT_DOUBLE_EQ(f.model->autoCropCoverage(), 0.8);
    EXPECT_TRUE(f.model->flatFromLights());
    EXPECT_EQ(f.undo.count(), 0);
    EXPECT_EQ(f.model->frames().size(), 2u);
    ASSERT_EQ(f.model->versions().size(), 4u);

    f.model->deleteVersion(1);  // the loaded one
    EXPECT_EQ(f.model->versions().size(), 4u);
    f.model->openVersionNumber = [] { return std::optional<std::int64_t>(3); };
    f.model->deleteVersion(3);  // the one the window has open
    EXPECT_EQ(f.model->versions().size(), 4u);
    f.model->deleteVersion(2);
    EXPECT_EQ(f.model->versions().size(), 3u);
    f.model->deleteVersion(4);
    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_EQ(f.model->statusLog().back().rfind("Version 4 not deleted: ", 0), 0u) << f.model->statusLog().back();
    EXPECT_EQ(f.model->versions().size(), 3u);

    // Without a coverage auto-crop goes off at the default coverage; a stand-alone master has no versions.
    StackRecord plain = record;
    plain.autoCropCoverage.reset();
    plain.syntheticFlat.reset();
    f.model->load(plain, f.dir.path() / "stack.tiff", std::nullopt);
    EXPECT_FALSE(f.model->autoCrop());
    EXPECT_DOUBLE_EQ(f.model->autoCropCoverage(), 0.7);
    EXPECT_FALSE(f.model->flatFromLights());
    EXPECT_TRUE(f.model->versions().empty());
    EXPECT_EQ(f.model->documentName(), std::optional<std::string>("stack.tiff"));
    EXPECT_TRUE(f.model->outputURL());

    f.model->resetForOpenedMaster();
    EXPECT_FALSE(f.model->isProject());
    EXPECT_FALSE(f.model->documentName());
    f.model->newProject();
    EXPECT_TRUE(f.model->isProject());
}

TEST(ProjectVersions, ReviewFlaggedSelectsTheFirstLightTheStackLeftOut) {
    RunFixture f;
    std::vector<StackFrame> frames;
    for (const char* n : {"a.fits", "b.fits", "c.fits"}) frames.push_back(row(f.dir.path() / n));
    frames[1].qualityExempt = true;
    f.model->setFrames(frames);
    f.model->reviewFlagged();
    EXPECT_TRUE(f.model->showFlaggedOnly());
    EXPECT_EQ(f.model->frameSelection(), std::set<fs::path>{frames[1].url});
    frames[2].alignmentSkipped = true;
    f.model->setFrames(frames);
    f.model->reviewFlagged();
    EXPECT_EQ(f.model->frameSelection(), std::set<fs::path>{frames[2].url});
}

// ---- Chime ----

TEST(StackChime, PlaysOnlyWhenAskedAndLooksTheSoundUpOnce) {
    test::TempDir dir;
    auto settings = std::make_shared<Settings>(Settings::atPath(dir.path() / "app.json"));
    auto player = std::make_shared<CountingPlayer>();
    const StackChime chime{settings, player};
    chime.playIfWanted();
    EXPECT_EQ(player->plays, 0);
    settings->set(StackChime::key, true);
    chime.playIfWanted();
    EXPECT_EQ(player->plays, 1);
    settings->set(StackChime::key, false);
    chime.playIfWanted();
    EXPECT_EQ(player->plays, 1);

    int lookups = 0;
    BundledSound missing(QStringLiteral("no-such-sound"), [&lookups](const QString&, const QString& ext) {
        ++lookups;
        EXPECT_EQ(ext, QStringLiteral("wav"));
        return std::optional<QString>();
    });
    for (int i = 0; i < 3; ++i) missing.play();
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(missing.sound(), nullptr);

    EXPECT_TRUE(BundledSound::resourceLookup(QStringLiteral("stack-done"), QStringLiteral("wav")));
    EXPECT_FALSE(BundledSound::resourceLookup(QStringLiteral("no-such-sound"), QStringLiteral("wav")));
}

}  // namespace
}  // namespace velnor::app
