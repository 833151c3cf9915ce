#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>

#include <stdexcept>
#include <thread>

#include "app/ground/Strings.hpp"
#include "app/stacking/KeptMaster.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/stacking/FrameVerdicts.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/report/StackReport.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/OutputLock.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/stacking/StackRunFixture.hpp"
#include "tests/app/support/ProjectFileGate.hpp"
#include "tests/core/project/RecordFixtures.hpp"
#include "tests/support/FolderSwap.hpp"
#include "tests/support/SampleNight.hpp"

namespace velnor::app {
namespace {

using testing::row;
namespace fs = std::filesystem;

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
    f.waitForStart();
    // The run starts once its version is numbered, at its first stage.
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "Building calibration masters");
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
    f.waitForStart();
    ASSERT_NE(f.model->jobTask(), nullptr);
    f.model->jobTask()->cancel();
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_EQ(f.model->statusLog().back(), "Stacking cancelled");
    EXPECT_FALSE(fs::exists(f.package() / "masters" / "v3.tiff"));
    EXPECT_EQ(ProjectPackage(f.package()).read().versions().size(), 2u);
    EXPECT_EQ(f.player->plays, 2);
}

TEST_F(StackRunControl, ARunAddsItsVersionToAProjectOfManyLongNights) {
    // Thirteen versions of a 2,600-light night: a real project's size, past what
    // the project file could once hold.
    RunFixture f;
    const ProjectPackage package(f.package());
    const StackRecord earlier = test::nightRecord(2'600);
    std::vector<ProjectVersion> versions;
    for (std::int64_t n = 1; n <= 13; ++n) versions.emplace_back(n, earlier, std::nullopt);
    package.write(VelnorProject(std::move(versions)));
    ASSERT_GT(fs::file_size(package.projectFileURL()), std::uintmax_t{32} << 20);

    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_TRUE(fs::exists(package.masterURL(14)));
    const VelnorProject project = package.read();
    ASSERT_EQ(project.versions().size(), 14u);
    EXPECT_EQ(project.versions()[0].record, earlier);
    EXPECT_EQ(project.versions()[13].number, 14);
    EXPECT_EQ(f.model->versions().size(), 14u);
}

TEST_F(StackRunControl, ALightDamagedAfterItWasAddedIsMarkedAndTryingAgainRunsWithoutIt) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "M31" / "lights";
    fs::create_directories(folder);
    std::vector<fs::path> lights;
    for (std::size_t i = 0; i < 4; ++i) {
        lights.push_back(folder / night->lights[i].filename());
        fs::copy_file(night->lights[i], lights.back());
    }
    f.model->add({folder});
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->headersPending() && !f.model->surveyPending(), 20000);
    ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 4u);

    // Cut to its header: the data it promises is no longer there.
    const fs::path damaged = lights[2];
    fs::resize_file(damaged, 2880);
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase().kind, StackModel::Phase::Kind::failed);
    const std::string sentence = f.model->phase().text;
    EXPECT_NE(sentence.find(damaged.filename().string()), std::string::npos) << sentence;
    const auto marked = std::find_if(f.model->frames().begin(), f.model->frames().end(),
                                     [&](const StackFrame& frame) { return frame.url == damaged; });
    ASSERT_NE(marked, f.model->frames().end());
    EXPECT_FALSE(marked->included);
    EXPECT_EQ(marked->warning, std::optional<std::string>(sentence));
    EXPECT_EQ(f.model->unreadableReason(damaged), std::optional<std::string>(sentence));
    // Checking it again does not put it back into the run.
    f.model->setIncluded(true, {damaged});
    EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);

    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase(), StackModel::Phase::idle()) << f.model->phase().text;
    const StackRecord record = ProjectPackage(*f.model->outputURL()).read().versions().at(0).record;
    EXPECT_EQ(record.lights.size(), 3u);
    EXPECT_EQ(std::count(record.lights.begin(), record.lights.end(), damaged.string()), 0);
    ASSERT_TRUE(record.unreadableLights);
    EXPECT_EQ(record.unreadableLights->count(damaged.string()), 1u);
    EXPECT_FALSE(record.excludedLights);
}

TEST_F(StackRunControl, ALightDeletedAfterItWasAddedIsNamedAsMissingAndNoOtherIsSetApart) {
    // Calibrated lights: the road the run takes for them depends on every light being there.
    RunFixture f;
    const fs::path folder = f.dir.path() / "night";
    fs::create_directories(folder);
    std::vector<StackFrame> frames;
    std::vector<fs::path> lights;
    for (const auto& source : rows()) {
        StackFrame copy = source;
        copy.url = folder / source.url.filename();
        fs::copy_file(source.url, copy.url);
        if (copy.kind == FrameKind::light) lights.push_back(copy.url);
        frames.push_back(std::move(copy));
    }
    f.model->setFrames(frames);
    f.model->setOutputURL(f.package());
    ASSERT_EQ(lights.size(), 8u);

    const fs::path gone = lights[5];
    const fs::path aside = f.dir.path() / "aside.fits";
    fs::rename(gone, aside);
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase().kind, StackModel::Phase::Kind::failed);
    const std::string sentence = f.model->phase().text;
    EXPECT_EQ(sentence, gone.filename().string() + " is missing on disk; put it back, or uncheck or remove it, to stack.");
    // Nothing is set apart: every light keeps its check and none is called unreadable.
    EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 8u);
    for (const auto& light : lights) EXPECT_FALSE(f.model->unreadableReason(light)) << light;

    // Put back, it stacks with the others.
    fs::rename(aside, gone);
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase(), StackModel::Phase::idle()) << f.model->phase().text;
    const StackRecord record = ProjectPackage(*f.model->outputURL()).read().versions().at(0).record;
    EXPECT_EQ(record.lights.size(), 8u);
    EXPECT_FALSE(record.unreadableLights);
}

TEST(StackRunEnd, OnlyAnErrorAboutReadingAFileThatIsThereSetsItApart) {
    struct Case {
        const char* name;
        // The failure the run ends in, given the folder of the lights.
        std::function<void(const fs::path&)> fail;
        bool setsApart;
    };
    const std::vector<Case> cases{
        {"calibration of the wrong kind",
         [](const fs::path& dir) { throw ImageLoadError(ImageLoadError::Kind::rgbCalibrationOnFITS, dir / "a.fits"); },
         false},
        {"a file gone during the run",
         [](const fs::path& dir) { throw ImageLoadError(ImageLoadError::Kind::cannotOpen, dir / "gone.fits"); }, false},
        {"a file that cannot be read", [](const fs::path& dir) { throw FITSReadError::truncated(dir / "a.fits"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture f;
        const fs::path dir = f.dir.path();
        std::vector<StackFrame> frames;
        for (const char* name : {"a.fits", "b.fits", "gone.fits"}) {
            frames.push_back(testing::row(dir / name));
            frames.back().metadata = exposure(1);
        }
        std::ofstream(dir / "a.fits") << "light";
        std::ofstream(dir / "b.fits") << "light";
        std::ofstream(dir / "gone.fits") << "light";
        f.model->setFrames(frames);
        f.model->setOutputURL(f.package());
        f.job = [&c, &f, dir](const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback) {
            fs::remove(dir / "gone.fits");
            return f.model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                            [&c, dir](const CancellationToken&) -> StackJob::Result {
                                                c.fail(dir);
                                                return {};
                                            });
        };
        f.model->run();
        f.waitForEnd();
        ASSERT_EQ(f.model->phase().kind, StackModel::Phase::Kind::failed);
        EXPECT_EQ(f.model->unreadableReason(dir / "a.fits").has_value(), c.setsApart);
        EXPECT_FALSE(f.model->unreadableReason(dir / "gone.fits"));
        EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), c.setsApart ? 2u : 3u);
    }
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
    f.waitForStart();
    EXPECT_EQ(f.jobsStarted, 0);
    EXPECT_EQ(f.model->phase(),
              StackModel::Phase::failed("The project file in proj could not be read, so no version was added."));
    EXPECT_EQ(f.model->statusLog().back(),
              "Stacking failed: The project file in proj could not be read, so no version was added.");
}

TEST(StackRunControlProject, AProjectFileSpoiledDuringTheRunIsLeftAsItIs) {
    RunFixture f;
    f.twoLightsIntoTheProject();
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

// A master that no version lists appeared in the project after it was opened
// (a run ended between writing its master and recording it): the next run
// takes it back as version 2, says so, and becomes version 3.
TEST(StackRunControlProject, ARunTakesBackAnUnlistedMasterBeforeItNumbersItsOwn) {
    RunFixture f;
    f.twoLightsIntoTheProject();
    const ProjectPackage package(f.package());
    package.write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
    std::ofstream(package.masterURL(1)) << "master";
    std::ofstream(package.masterURL(2)) << "master";
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    f.model->run();
    f.waitForEnd();
    std::vector<std::int64_t> numbers;
    const VelnorProject written = package.read();
    for (const ProjectVersion& v : written.versions()) numbers.push_back(v.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(fs::exists(package.masterURL(3)));
    const auto& log = f.model->statusLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Version 2 was taken back into the project from its master ");
    })) << log.front();
}

// The window and a command-line run into one project: the window numbers its
// version under the project's lock and holds its master's output lock (the
// command line's) until the version is recorded, so the second writer of one
// number is refused in one sentence instead of replacing the first's master.
TEST(StackRunControlProject, TheWindowAndAnotherRunNeverWriteOneVersionNumber) {
    RunFixture f;
    f.twoLightsIntoTheProject();
    const ProjectPackage package(f.package());
    package.write(VelnorProject({ProjectVersion(4, StackRecord(), std::nullopt)}));
    std::ofstream(package.masterURL(4)) << "master";
    const std::string refusal = "Another run is writing v5.tiff in proj; wait for it to end and try again.";
    {
        const OutputLock commandLine(package.masterURL(5));
        f.model->run();
        f.waitForEnd();
        EXPECT_EQ(f.jobsStarted, 0);
        EXPECT_EQ(f.model->phase().text, refusal);
        ASSERT_FALSE(f.model->statusLog().empty());
        EXPECT_EQ(f.model->statusLog().back(), "Stacking failed: " + refusal);
        EXPECT_FALSE(fs::exists(package.masterURL(5)));
    }
    std::optional<bool> freeWhileRunning;
    f.job = [&](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        freeWhileRunning = OutputLock::tryTake(plan.outputURL).has_value();
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    f.model->run();
    f.waitForEnd();
    ASSERT_TRUE(freeWhileRunning);
    EXPECT_FALSE(*freeWhileRunning);
    std::vector<std::int64_t> numbers;
    const VelnorProject written = package.read();
    for (const ProjectVersion& v : written.versions()) numbers.push_back(v.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{4, 5}));
    // Recorded: the lock is let go, and its file with it.
    EXPECT_TRUE(OutputLock::tryTake(package.masterURL(5)));
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(package.masterURL(5))));
}

TEST(StackRunControlProject, CallbacksOfAnEndedOrEarlierRunChangeNothing) {
    RunFixture f;
    f.twoLightsIntoTheProject();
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
    f.waitForStart();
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
    const fs::path a = f.dir.path() / "M31" / "lights" / "a.fits";
    const fs::path b = f.dir.path() / "M31" / "lights" / "b.fits";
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
    // The star survey of the two lights runs beside the stack and may log its
    // own line after the run's, so the run's line is looked for, once.
    const auto& log = f.model->statusLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Stacked 2 of 2 frames (20 sec integration) into v1.tiff in 0:00"), 1);
}

// ---- What a run that does not finish leaves, and what a finished one records ----

/// Twelve FITS lights on disk as the star survey leaves them: all measured, the
/// third and seventh soft, so the quality check has left those two out; the
/// model holds them with the survey's medians.
/// Twelve surveyed lights, two of them soft (3 and 7) and left out by the
/// check; light 11 has the given FWHM when one is given.
void surveyedNight(StackModel& model, const fs::path& folder, std::optional<double> fwhm11 = std::nullopt) {
    std::vector<StackFrame> rows;
    for (int i = 1; i <= 12; ++i) {
        const fs::path url = folder / ("L_" + std::to_string(i) + ".fits");
        testing::writeFrame(url);
        StackFrame r = row(url);
        r.metadata = exposure(30);
        FrameQuality q;
        q.starCount = 120 + i;
        q.fwhm = i == 3 || i == 7 ? 5.0 : 2.5 + 0.01 * i;
        if (i == 11 && fwhm11) q.fwhm = *fwhm11;
        q.eccentricity = 0.3;
        q.background = 0.1;
        r.quality = q;
        r.surveyed = true;
        rows.push_back(r);
    }
    const auto medians = FrameVerdicts::judgeSurveyedLights(rows);
    ASSERT_TRUE(medians);
    model.setFrames(rows);
    model.setQualityMedians(medians);
}

/// The report and record the pipeline gives for the plan's lights: every one
/// measured, aligned and stacked, judged against the medians of the plan's set.
StackJob::Result stackedResult(const StackPlan& plan, const std::vector<StackFrame>& rows) {
    StackJob::Result result;
    std::vector<FrameQuality> qualities;
    for (const auto& light : plan.lights) {
        for (const auto& r : rows)
            if (r.url == light && r.quality) {
                result.report.quality.emplace(light.string(), *r.quality);
                qualities.push_back(*r.quality);
            }
    }
    result.report.qualityMedians = QualityGate::medians(qualities);
    result.report.aligned = static_cast<std::int64_t>(plan.lights.size());
    result.record = StackJob::record(plan, ImageBuffer(4, 4), result.report, {}, IsoDate::distantPast());
    fs::create_directories(plan.outputURL.parent_path());
    std::ofstream(plan.outputURL) << "master";
    return result;
}

/// The parts of each row that a run's verdicts touch.
std::vector<std::tuple<bool, bool, bool, std::optional<std::string>>> verdicts(const std::vector<StackFrame>& rows) {
    std::vector<std::tuple<bool, bool, bool, std::optional<std::string>>> out;
    for (const auto& r : rows) out.emplace_back(r.included, r.autoExcluded, r.alignmentSkipped, r.note);
    return out;
}

TEST(StackRunEnd, ACancelledOrFailedRunLeavesTheVerdictsOfTheListAsTheyWere) {
    for (const bool cancels : {true, false}) {
        SCOPED_TRACE(cancels ? "cancelled" : "failed");
        RunFixture f;
        surveyedNight(*f.model, f.dir.path() / "lights");
        f.model->setOutputURL(f.package());
        ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 10u);

        // A first run stacks the ten lights the check kept.
        f.job = [&f](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
            return LaneTask<StackJob::Result>::ready(stackedResult(plan, f.model->frames()));
        };
        f.model->run();
        f.waitForEnd();
        ASSERT_EQ(f.model->phase(), StackModel::Phase::idle());
        const auto before = f.model->frames();
        const auto mediansBefore = f.model->qualityMedians();
        ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 10u);

        // A second run judges its set, leaves a light out, then is stopped or fails.
        f.job = [&f, cancels](const StackPlan& plan, StackJob::Log, StackJob::Progress progress, LivePictureCallback) {
            StackingPipeline::Judgement judgement({}, std::nullopt, {{plan.lights[0].string(), {QualityFlag::trailed}}},
                                                  {});
            for (const auto& light : plan.lights) judgement.quality.emplace(light.string(), FrameQuality{});
            progress(StackJob::Event::ofPipeline(StackingPipeline::Progress::judged(judgement)));
            return f.model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                            [cancels](const CancellationToken& token) -> StackJob::Result {
                                                if (!cancels) throw std::runtime_error("the disk is full");
                                                while (!token.isCancelled())
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                throw CancellationError();
                                            });
        };
        const int started = f.jobsStarted;
        f.model->run();
        f.waitForStart();
        // A run that fails at once may have ended already; one that is stopped runs until it is.
        ASSERT_EQ(f.jobsStarted, started + 1);
        if (cancels) {
            ASSERT_TRUE(f.model->phase().isRunning());
            QTRY_VERIFY_WITH_TIMEOUT(!f.model->frames()[0].included, 5000);  // the judgement has landed
            f.model->jobTask()->cancel();
        }
        f.waitForEnd();
        EXPECT_EQ(f.model->phase().isRunning(), false);
        QTest::qWait(20);
        EXPECT_EQ(verdicts(f.model->frames()), verdicts(before));
        EXPECT_EQ(f.model->qualityMedians(), mediansBefore);
        EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 10u);
        EXPECT_EQ(*f.model->frames()[2].note, *before[2].note);
        EXPECT_FALSE(f.model->surveyPending()) << "nothing is left to measure";
    }
}

// A light soft only beside the ten lights the check kept: the run, judging
// those ten against their own medians, leaves it out, and the estimate says so.
TEST(StackRunStart, TheKeepLineCountsTheLightsTheRunsGateWillLeaveOut) {
    RunFixture f;
    surveyedNight(*f.model, f.dir.path() / "lights", 3.62);
    const auto included = f.model->includedFrames(FrameKind::light);
    ASSERT_EQ(included.size(), 10u);
    ASSERT_TRUE(f.model->frames()[10].included);
    // What the run's gate does with the lights it is given.
    std::vector<FrameQuality> given;
    for (const auto& light : included) given.push_back(*light.quality);
    const auto medians = QualityGate::medians(given);
    ASSERT_TRUE(medians);
    EXPECT_EQ(QualityGate::flags(*f.model->frames()[10].quality, *medians, QualityGate::Thresholds{}),
              std::vector<QualityFlag>{QualityFlag::soft});
    EXPECT_EQ(f.model->keepLine(), "Keeping 9 of 12, noise about +15 %");
    // Exempt from the gate, it is kept.
    std::vector<StackFrame> edited = f.model->frames();
    edited[10].qualityExempt = true;
    f.model->setFrames(edited);
    EXPECT_EQ(f.model->keepLine(), "Keeping 10 of 12, noise about +10 %");
}

// The estimate judges the lights with the run's own gate, which leaves a value
// that is not finite out of its own median only: the first light's FWHM of 2
// still counts, so the FWHM median is 2 and the lights of 3 and 3.5 px are soft.
TEST(StackRunStart, TheKeepLineJudgesAValueThatIsNotFiniteAsTheRunsGateDoes) {
    RunFixture f;
    const double fwhms[] = {2, 2, 2, 3, 3.5};
    std::vector<StackFrame> rows;
    for (int i = 0; i < 5; ++i) {
        StackFrame r = row(f.dir.path() / ("L_" + std::to_string(i) + ".fits"));
        FrameQuality q{100, fwhms[i], 0.2, 0.05};
        q.unevenness = i == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.1;
        r.quality = q;
        rows.push_back(r);
    }
    f.model->setFrames(rows);
    EXPECT_EQ(f.model->keepLine(), "Keeping 3 of 5, noise about +29 %");
}

TEST(StackRunEnd, LightsTheQualityCheckLeftOutStayApartFromThoseTheUserUnchecked) {
    RunFixture f;
    surveyedNight(*f.model, f.dir.path() / "lights");
    const fs::path byHand = f.model->frames()[10].url;
    f.model->setIncluded(false, {byHand});
    f.model->setOutputURL(f.package());
    f.job = [&f](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(stackedResult(plan, f.model->frames()));
    };
    f.model->run();
    f.waitForEnd();
    const std::string soft3 = f.model->frames()[2].url.string();
    const std::string soft7 = f.model->frames()[6].url.string();

    // The record keeps the check's two with their flags and quality; the user's one is only excluded.
    const VelnorProject project = ProjectPackage(f.package()).read();
    ASSERT_EQ(project.versions().size(), 1u);
    const StackRecord& record = project.versions()[0].record;
    EXPECT_EQ(record.lights.size(), 9u);
    ASSERT_TRUE(record.excludedLights);
    EXPECT_EQ(record.excludedLights->size(), 3u);
    ASSERT_TRUE(record.autoExcluded);
    EXPECT_EQ(*record.autoExcluded, (std::map<std::string, std::vector<QualityFlag>>{
                                        {soft3, {QualityFlag::soft}}, {soft7, {QualityFlag::soft}}}));
    ASSERT_TRUE(record.quality);
    EXPECT_TRUE(record.quality->contains(soft3));
    EXPECT_FALSE(record.autoExcluded->contains(byHand.string()));

    // The run's counts add up to the twelve lights of the list: nine stacked,
    // two left out by the check before the run, one left out by the user.
    ASSERT_TRUE(f.model->lastRunOutcome);
    const StackModel::RunOutcome& outcome = *f.model->lastRunOutcome;
    EXPECT_EQ(outcome.total, 12);
    EXPECT_EQ(outcome.aligned, 9);
    EXPECT_EQ(outcome.flags.size(), 2u);
    EXPECT_EQ(outcome.skipped, 0);
    EXPECT_EQ(outcome.leftOutByYou, 1);
    EXPECT_EQ(outcome.unreadable, 0);
    ASSERT_TRUE(f.model->lastRunSummary());
    EXPECT_TRUE(f.model->lastRunSummary()->starts_with("Stacked 9 of 12 frames into ")) << *f.model->lastRunSummary();

    // The review counts them as left out by quality, and only the unchecked one as left out by you.
    const StackReport report(record, {});
    EXPECT_EQ(report.summary.uncheckedByEyeCount, 1);
    EXPECT_EQ(report.summary.leftOutCount(), 3);

    // Reopened, the two carry their verdicts and notes and are what "Flagged only" lists.
    const auto notes = std::make_pair(*f.model->frames()[2].note, *f.model->frames()[6].note);
    f.model->load(record, ProjectPackage(f.package()).masterURL(1), ProjectPackage(f.package()));
    const auto rowOf = [&f](const std::string& path) {
        for (const auto& r : f.model->frames())
            if (r.url.string() == path) return r;
        ADD_FAILURE() << "no row " << path;
        return StackFrame();
    };
    EXPECT_TRUE(rowOf(soft3).autoExcluded);
    EXPECT_FALSE(rowOf(soft3).included);
    EXPECT_EQ(rowOf(soft3).note, notes.first);
    EXPECT_EQ(rowOf(soft7).note, notes.second);
    EXPECT_FALSE(rowOf(byHand.string()).autoExcluded);
    EXPECT_FALSE(rowOf(byHand.string()).note);
    f.model->setShowFlaggedOnly(true);
    EXPECT_EQ(testing::names(f.model->listedFrames(FrameKind::light)),
              (std::vector<std::string>{"L_3.fits", "L_7.fits"}));
}

// The run refuses a light of another size than the night's even when it is
// checked, so the estimate does not count it as kept, nor judge it with the others.
TEST(StackRunStart, TheKeepLineLeavesOutALightOfAnotherSizeCheckedAgain) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "lights";
    fs::create_directories(folder);
    for (int i = 1; i <= 4; ++i) {
        const std::int64_t width = i == 3 ? 4 : 8, height = i == 3 ? 3 : 6;
        const std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height), 1000);
        velnor::test::FitsFileWriter::writeUInt16(folder / ("L_" + std::to_string(i) + ".fits"), width, height,
                                                  samples, {});
    }
    f.model->add({folder});
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->headersPending() && !f.model->surveyPending(), 20000);
    ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);
    EXPECT_EQ(f.model->keepLine(), "Keeping 3 of 4, noise about +15 %");
    f.model->setIncluded(true, {folder / "L_3.fits"});
    ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 4u);
    EXPECT_EQ(f.model->keepLine(), "Keeping 3 of 4, noise about +15 %");
}

TEST(StackRunEnd, ALightOfAnotherSizeIsRecordedWithItsReasonNotAsLeftOutByTheUser) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "lights";
    for (int i = 1; i <= 4; ++i) {
        const std::int64_t width = i == 3 ? 4 : 8, height = i == 3 ? 3 : 6;
        const std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height), 1000);
        fs::create_directories(folder);
        velnor::test::FitsFileWriter::writeUInt16(folder / ("L_" + std::to_string(i) + ".fits"), width, height,
                                                  samples, {});
    }
    f.model->add({folder});
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->headersPending() && !f.model->surveyPending(), 20000);
    ASSERT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);
    f.model->setOutputURL(f.package());
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 3, {}));
    };
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase(), StackModel::Phase::idle()) << f.model->phase().text;

    const std::string small = (folder / "L_3.fits").string();
    const StackRecord record = ProjectPackage(f.package()).read().versions().at(0).record;
    ASSERT_TRUE(record.otherSizeLights);
    EXPECT_EQ(*record.otherSizeLights,
              (std::map<std::string, std::string>{{small, "4x3 pixels, unlike the other lights' 8x6"}}));
    const StackReport report(record, {});
    EXPECT_EQ(report.summary.uncheckedByEyeCount, 0);
    EXPECT_EQ(report.summary.otherSizeCount, 1);
    EXPECT_EQ(report.totalCount, 4);
    ASSERT_TRUE(f.model->lastRunOutcome);
    EXPECT_EQ(f.model->lastRunOutcome->otherSize, 1);
    EXPECT_EQ(f.model->lastRunOutcome->leftOutByYou, 0);
    EXPECT_EQ(f.model->lastRunOutcome->total, 4);
}

TEST(StackRunStart, AnUnwritableProjectPlaceIsRefusedBeforeAnythingIsStacked) {
    RunFixture f;
    std::vector<StackFrame> frames = {row(f.dir.path() / "a.fits"), row(f.dir.path() / "b.fits")};
    for (auto& r : frames) {
        testing::writeFrame(r.url);
        r.metadata = exposure(1);
    }
    f.model->setFrames(frames);
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };

    // Below a file: no one can make a folder there, root included.
    const fs::path file = f.dir.path() / "notes";
    std::ofstream(file) << "x";
    struct Case {
        fs::path package;
        std::string sentence;
    };
    std::vector<Case> cases{{file / "M31.velnor", "Cannot keep the project in " + file.string() + ": Not a directory."},
                            {file, "Cannot keep the project in " + file.string() + ": Not a directory."}};
    const testing::UnwritableFolder locked(f.dir.path() / "locked");
    if (!locked.reason.empty())
        cases.push_back({locked.path / "night" / "M31.velnor",
                         "Cannot keep the project in " + locked.path.string() + ": " + locked.reason + "."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package.string());
        EXPECT_EQ(StackModel::locationProblem(c.package), c.sentence);
        // The place is checked again when the run starts: nothing runs.
        f.model->setOutputURL(c.package);
        f.model->run();
        EXPECT_EQ(f.jobsStarted, 0);
        EXPECT_EQ(f.model->phase(), StackModel::Phase::failed(c.sentence));
        EXPECT_EQ(f.model->statusLog().back(), "Stacking failed: " + c.sentence);
    }
    if (locked.reason.empty()) std::cout << "[ note ] no unwritable folder could be made here\n";
    // A writable place, new or existing, passes and runs.
    EXPECT_EQ(StackModel::locationProblem(f.dir.path() / "new" / "deeper" / "M31.velnor"), std::nullopt);
    f.model->setOutputURL(f.package());
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_EQ(StackModel::locationProblem(f.package()), std::nullopt);
}

TEST(StackRunStart, ALinkedProjectFolderIsNeitherStackedIntoNorDeletedThrough) {
    RunFixture f;
    std::vector<StackFrame> frames = {row(f.dir.path() / "a.fits"), row(f.dir.path() / "b.fits")};
    for (auto& r : frames) {
        testing::writeFrame(r.url);
        r.metadata = exposure(1);
    }
    f.model->setFrames(frames);
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    const ProjectPackage package(f.package());
    StackRecord record;
    package.write(VelnorProject({ProjectVersion(1, record, std::nullopt), ProjectVersion(2, record, std::nullopt)}));
    for (const std::int64_t n : {1, 2}) std::ofstream(package.masterURL(n)) << "master";
    // The masters folder moved out of the project and linked back in.
    const fs::path outside = f.dir.path() / "outside";
    fs::create_directories(outside);
    fs::rename(package.mastersURL(), outside / "masters");
    fs::create_directory_symlink(outside / "masters", package.mastersURL());

    const std::string sentence = ProjectPackageError::linkedFolder(package.mastersURL()).what();
    EXPECT_EQ(StackModel::locationProblem(package.url()), sentence);
    f.model->setOutputURL(package.url());
    f.model->run();
    EXPECT_EQ(f.jobsStarted, 0);
    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_EQ(f.model->statusLog().back(), "Stacking failed: " + sentence);

    f.model->load(record, package.masterURL(1), package);
    waitForVersions(*f.model);
    f.model->deleteVersion(2);
    waitForVersions(*f.model);
    EXPECT_EQ(f.model->statusLog().back(), "Version 2 not deleted: " + sentence);
    EXPECT_TRUE(fs::exists(outside / "masters" / "v2.tiff"));
    EXPECT_EQ(f.model->versions().size(), 2u);

    // The project folder itself swapped for a link to another project: nothing there is deleted.
    const fs::path other = f.dir.path() / "Other.velnor";
    fs::create_directories(other / "masters");
    fs::copy_file(package.projectFileURL(), other / "project.json");
    std::ofstream(other / "masters" / "v2.tiff") << "other master";
    fs::rename(package.url(), f.dir.path() / "Moved.velnor");
    fs::create_directory_symlink(other, package.url());
    f.model->deleteVersion(2);
    waitForVersions(*f.model);
    EXPECT_EQ(f.model->statusLog().back(),
              "Version 2 not deleted: " + std::string(ProjectPackageError::linkedFolder(package.url()).what()));
    EXPECT_TRUE(fs::exists(other / "masters" / "v2.tiff"));
    EXPECT_EQ(ProjectPackage(other).read().versions().size(), 2u);
}

// ---- A master that cannot be written at the end ----

/// The real stack job, with `spoil` run on its worker just before it writes the master.
auto spoilingJob(RunFixture& f, std::function<void(const StackPlan&)> spoil) {
    return [&f, spoil](const StackPlan& plan, StackJob::Log log, StackJob::Progress progress,
                       LivePictureCallback live) {
        StackJob::Progress watched = [spoil, plan, progress](const StackJob::Event& event) {
            if (event.kind == StackJob::Event::Kind::writing) spoil(plan);
            progress(event);
        };
        return StackJob::run(plan, f.model->scheduler(), std::move(log), std::move(watched), std::move(live));
    };
}

/// The frame cache folder the fixture's settings name.
fs::path useCacheFolder(RunFixture& f) {
    const fs::path cache = f.dir.path() / "cache";
    fs::create_directories(cache);
    f.settings->set(FrameCacheLocation::defaultsKey, cache.string());
    return cache;
}

const std::string keptEnding = "; it is kept until you choose another place.";

TEST_F(StackRunControl, AMasterItsPlaceCannotTakeIsKeptAndWrittenElsewhereWithoutStackingAgain) {
    RunFixture f;
    const fs::path cache = useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    // While the run works, a file takes the place where the project's folder must
    // be made (as a drive that went away, and it stops root too).
    f.job = spoilingJob(f, [&f](const StackPlan&) {
        fs::remove_all(f.package());
        std::ofstream(f.package()) << "x";
    });
    f.model->run();
    f.waitForEnd();

    ASSERT_EQ(f.model->phase().kind, StackModel::Phase::Kind::failed);
    const std::string sentence = f.model->phase().text;
    const std::string start = "The master could not be written in " + (f.package() / "masters").string() + ": ";
    EXPECT_EQ(sentence.rfind(start, 0), 0u) << sentence;
    EXPECT_TRUE(sentence.ends_with(keptEnding)) << sentence;
    EXPECT_GT(sentence.size(), start.size() + keptEnding.size()) << "the system's reason";
    EXPECT_EQ(f.model->statusLog().back(), "Stacking failed: " + sentence);
    ASSERT_TRUE(f.model->keptMaster());
    const StackModel::KeptStack kept = *f.model->keptMaster();
    // Where a reboot leaves it alone, not in the cache folder.
    EXPECT_EQ(kept.file().parent_path(), f.dir.path() / "data" / "velnor" / "kept");
    EXPECT_FALSE(fs::exists(cache / kept.file().filename()));
    const auto picture = TIFFReader::read(kept.file());
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->isFloat);
    EXPECT_EQ(kept.result.record.lights.size(), 8u);
    EXPECT_EQ(kept.result.record.integration, std::optional<double>(240));
    EXPECT_TRUE(kept.result.record.captures);

    // Try Again looks at the place first: nothing is stacked, the master stays kept.
    f.model->run();
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_EQ(f.model->phase(),
              StackModel::Phase::failed("Cannot keep the project in " + f.package().string() + ": Not a directory."));
    EXPECT_TRUE(f.model->keptMaster());

    // Another place takes it as its first version, without stacking again.
    const fs::path elsewhere = f.dir.path() / "elsewhere.velnor";
    f.model->writeKeptMaster(elsewhere);
    f.waitForStart();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::running("Writing master"));
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_EQ(f.jobsStarted, 1);
    const fs::path v1 = elsewhere / "masters" / "v1.tiff";
    EXPECT_EQ(f.model->outputURL(), std::optional<fs::path>(elsewhere));
    EXPECT_EQ(f.model->loadedRecordMaster(), std::optional<fs::path>(v1));
    const VelnorProject project = ProjectPackage(elsewhere).read();
    ASSERT_EQ(project.versions().size(), 1u);
    EXPECT_EQ(project.versions()[0].record.integration, std::optional<double>(240));
    EXPECT_EQ(project.versions()[0].record.lights, kept.result.record.lights);
    EXPECT_FALSE(f.model->keptMaster());
    EXPECT_FALSE(fs::exists(kept.file()));
    EXPECT_TRUE(std::regex_match(f.model->statusLog().back(),
                                 std::regex(R"(Stacked 8 of 8 frames \(4 min integration\) into v1\.tiff in 0:0\d)")))
        << f.model->statusLog().back();

    // The very master a run stacking there directly writes.
    f.job = nullptr;
    const fs::path direct = f.dir.path() / "direct.velnor";
    f.model->setOutputURL(direct);
    f.model->run();
    f.waitForEnd();
    ASSERT_TRUE(fs::exists(direct / "masters" / "v1.tiff"));
    EXPECT_TRUE(slurp(v1) == slurp(direct / "masters" / "v1.tiff")) << "the written master differs";
}

TEST_F(StackRunControl, AFailedWriteLeavesTheEarlierVersionsAndNoLaterActionButADiscardDeletesItsKeptMaster) {
    RunFixture f;
    useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    f.model->run();
    f.waitForEnd();
    const ProjectPackage package(f.package());
    const fs::path masters = f.package() / "masters";
    ASSERT_TRUE(fs::exists(masters / "v1.tiff"));
    const std::string v1 = slurp(masters / "v1.tiff");
    const std::string projectFile = slurp(package.projectFileURL());

    // Ways the next master's place fails, root or not: a folder where the file
    // must go, and the masters folder made read-only while the run works.
    std::optional<testing::UnwritableFolder> readOnly;
    struct Case {
        std::string name;
        std::function<void(const StackPlan&)> spoil;
    };
    std::vector<Case> cases{
        {"a folder in its place", [](const StackPlan& plan) { fs::create_directories(plan.outputURL); }}};
    if (!testing::UnwritableFolder(f.dir.path() / "probe").reason.empty())
        cases.push_back({"a read-only masters folder", [&](const StackPlan&) { readOnly.emplace(masters); }});
    else
        std::cout << "[ note ] no read-only folder could be made here\n";
    const fs::path file = f.dir.path() / "notes";
    std::ofstream(file) << "x";
    std::vector<fs::path> keptFiles;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.job = spoilingJob(f, c.spoil);
        f.model->run();
        f.waitForEnd();
        const std::string sentence = f.model->phase().text;
        EXPECT_EQ(sentence.rfind("The master could not be written in " + masters.string() + ": ", 0), 0u) << sentence;
        EXPECT_TRUE(sentence.ends_with(keptEnding)) << sentence;
        if (readOnly) {
            EXPECT_EQ(sentence, "The master could not be written in " + masters.string() + ": " + readOnly->reason +
                                    keptEnding);
        }
        ASSERT_TRUE(f.model->keptMaster());
        const fs::path kept = f.model->keptMaster()->file();
        EXPECT_TRUE(fs::exists(kept));
        // The earlier version and the project file are as they were.
        EXPECT_TRUE(slurp(masters / "v1.tiff") == v1);
        EXPECT_EQ(slurp(package.projectFileURL()), projectFile);
        EXPECT_EQ(package.read().versions().size(), 1u);

        // A place that cannot take it either leaves it kept.
        f.model->writeKeptMaster(file / "M31.velnor");
        EXPECT_EQ(f.model->phase(),
                  StackModel::Phase::failed("Cannot keep the project in " + file.string() + ": Not a directory."));
        EXPECT_TRUE(fs::exists(kept));

        // Emptying the workspace (New Stack, opening a project) lets go of it
        // here, and it stays kept, with its note, for a later launch.
        f.model->resetChoices();
        EXPECT_FALSE(f.model->keptMaster());
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_TRUE(fs::exists(KeptMaster::notePath(kept)));
        keptFiles.push_back(kept);
        readOnly.reset();
        f.model->setFrames(rows());
        f.model->setOutputURL(f.package());
    }
    // Another run that fails keeps its own master beside the earlier one.
    f.job = spoilingJob(f, [](const StackPlan& plan) { fs::create_directories(plan.outputURL); });
    f.model->run();
    f.waitForEnd();
    ASSERT_TRUE(f.model->keptMaster());
    keptFiles.push_back(f.model->keptMaster()->file());
    for (const fs::path& kept : keptFiles) EXPECT_TRUE(fs::exists(kept)) << kept;

    // A run that succeeds elsewhere lets go of the one the workspace holds and deletes none.
    f.job = nullptr;
    f.model->setOutputURL(f.dir.path() / "elsewhere.velnor");
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_TRUE(fs::exists(f.dir.path() / "elsewhere.velnor" / "masters" / "v1.tiff"));
    EXPECT_FALSE(f.model->keptMaster());
    std::vector<fs::path> waiting;
    for (const KeptMaster& master : KeptMaster::waiting()) waiting.push_back(master.file());
    // Every one waits, the newest first.
    EXPECT_EQ(waiting, std::vector<fs::path>(keptFiles.rbegin(), keptFiles.rend()));
}

TEST_F(StackRunControl, AKeptMasterOutlivesTheModelAndTheNextOneOffersItAgain) {
    RunFixture f;
    useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    f.job = spoilingJob(f, [&f](const StackPlan&) {
        fs::remove_all(f.package());
        std::ofstream(f.package()) << "x";
    });
    f.model->run();
    f.waitForEnd();
    ASSERT_TRUE(f.model->keptMaster());
    const StackModel::KeptStack kept = *f.model->keptMaster();
    const std::string sentence = f.model->phase().text;
    const std::string keptBytes = slurp(kept.file());
    const auto urls = [](const StackModel& model) {
        std::vector<fs::path> list;
        for (const auto& frame : model.frames()) list.push_back(frame.url);
        return list;
    };
    const std::vector<fs::path> rowsBefore = urls(*f.model);

    // The window ends (a quit): the master and what it needs stay.
    f.model.reset();
    ASSERT_TRUE(fs::exists(kept.file()));
    ASSERT_TRUE(fs::exists(KeptMaster::notePath(kept.file())));

    // The next launch's model offers it again, once.
    RunFixture next;
    test::ScopedEnv sameData{"XDG_DATA_HOME", (f.dir.path() / "data").string()};
    ASSERT_TRUE(next.model->offerKeptMaster());
    EXPECT_FALSE(next.model->offerKeptMaster()) << "one is kept already";
    ASSERT_TRUE(next.model->keptMaster());
    EXPECT_EQ(next.model->keptMaster()->file(), kept.file());
    EXPECT_EQ(next.model->phase(), StackModel::Phase::failed(sentence));
    EXPECT_EQ(next.model->outputURL(), std::optional<fs::path>(f.package()));
    EXPECT_TRUE(next.model->isProject());
    EXPECT_EQ(urls(*next.model), rowsBefore);
    EXPECT_FALSE(next.model->loadedRecordMaster());

    // It goes to another place as the version the run would have written.
    const fs::path elsewhere = next.dir.path() / "elsewhere.velnor";
    next.model->writeKeptMaster(elsewhere);
    next.waitForEnd();
    EXPECT_EQ(next.model->phase(), StackModel::Phase::idle());
    EXPECT_EQ(next.jobsStarted, 0);
    EXPECT_TRUE(slurp(elsewhere / "masters" / "v1.tiff") == keptBytes);
    const VelnorProject project = ProjectPackage(elsewhere).read();
    ASSERT_EQ(project.versions().size(), 1u);
    EXPECT_EQ(project.versions()[0].record.integration, std::optional<double>(240));
    EXPECT_EQ(project.versions()[0].record.lights, kept.result.record.lights);
    EXPECT_FALSE(fs::exists(kept.file()));
    EXPECT_FALSE(fs::exists(KeptMaster::notePath(kept.file())));
    EXPECT_TRUE(KeptMaster::waiting().empty()) << "nothing waits any more";
}

TEST_F(StackRunControl, AProjectFolderThatBecomesALinkDuringTheRunKeepsTheStackAndTakesNothingOutside) {
    RunFixture f;
    useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    const fs::path masters = f.package() / "masters";
    const fs::path outside = f.dir.path() / "outside";
    fs::create_directories(masters);
    fs::create_directories(outside);
    // The check at the start passes; the folder is swapped for a link while the run works.
    f.job = spoilingJob(f, [&](const StackPlan&) {
        fs::rename(masters, f.dir.path() / "masters-aside");
        fs::create_directory_symlink(outside, masters);
    });
    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase().kind, StackModel::Phase::Kind::failed);
    const std::string sentence = f.model->phase().text;
    EXPECT_TRUE(sentence.ends_with(keptEnding)) << sentence;
    EXPECT_NE(sentence.find("is a symbolic link"), std::string::npos) << sentence;
    ASSERT_TRUE(f.model->keptMaster());
    EXPECT_TRUE(fs::exists(f.model->keptMaster()->file()));
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the link";
}

// The project folder swapped for a link to another project once the run
// has opened it, before it numbers its version: the numbering, the lock
// files, the master, the stored preview and the project file all stay in the
// folder the run opened, nothing of the other project changes, the run says
// its folder moved and hands over no master (the path names another one now).
TEST_F(StackRunControl, AProjectFolderSwappedForALinkDuringTheRunChangesNothingOutsideAndSaysItMoved) {
    RunFixture f;
    useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    const ProjectPackage other(f.dir.path() / "other.velnor");
    other.write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
    test::writeFile(other.masterURL(1), "the other project's master");
    test::writeFile(other.masterURL(3), "an unlisted master of the other project");
    fs::create_directories(other.previewsURL());
    test::writeFile(other.previewURL(1), "the other project's preview");
    const auto before = test::folderSnapshot(other.url());
    const fs::path moved = f.dir.path() / "moved.velnor";
    std::vector<fs::path> handedOver;
    f.model->onMasterWritten = [&handedOver](const fs::path& master) { handedOver.push_back(master); };

    waitForVersions(*f.model);
    testing::ProjectFileGate gate;
    gate.hold();
    f.model->run();
    for (int i = 0; i < 300 && gate.waiting() == 0; ++i) QTest::qWait(10);
    ASSERT_EQ(gate.waiting(), 1);
    test::swapForLink(f.package(), other.url(), moved);
    gate.release();
    f.waitForEnd();
    waitForVersions(*f.model);

    EXPECT_EQ(test::folderSnapshot(other.url()), before);
    const std::string sentence = Strings::Stack::projectFolderMoved(f.package().string());
    EXPECT_EQ(f.model->phase(), StackModel::Phase::failed(sentence));
    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_EQ(f.model->statusLog().back(), sentence);
    EXPECT_TRUE(handedOver.empty()) << "the master the path names now is another project's";
    EXPECT_FALSE(f.model->loadedRecordMaster());
    EXPECT_FALSE(f.model->keptMaster());
    const ProjectPackage opened(moved);
    EXPECT_TRUE(TIFFReader::read(opened.masterURL(1)));
    EXPECT_TRUE(opened.read().versionNumbered(1));
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(opened.masterURL(1))));
    EXPECT_FALSE(gate.ranOutOfPatience());
}

// A project folder that is a link is refused, in one sentence, before anything is stacked.
TEST(StackRunStart, AProjectFolderThatIsALinkIsRefused) {
    RunFixture f;
    f.twoLightsIntoTheProject();
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    const fs::path elsewhere = f.dir.path() / "elsewhere.velnor";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, f.package());
    const std::string sentence = ProjectPackageError::linkedFolder(f.package()).what();
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.jobsStarted, 0);
    EXPECT_EQ(f.model->phase(), StackModel::Phase::failed(sentence));
    ASSERT_FALSE(f.model->statusLog().empty());
    EXPECT_EQ(f.model->statusLog().back(), "Stacking failed: " + sentence);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Two windows stacking into one project that does not exist yet: the first
// claims version 1 under the project's lock and holds its master's output lock
// while it runs, so the second is refused until the first is recorded, and
// then takes version 2.
TEST(StackRunControlProject, TwoWindowsStackingIntoOneNewProjectNeverWriteOneVersionNumber) {
    RunFixture first;
    first.twoLightsIntoTheProject();
    ASSERT_FALSE(fs::exists(first.package()));
    const ProjectPackage package(first.package());
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::optional<bool> heldWhileRunning;
    first.job = [&](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        try {
            heldWhileRunning = !OutputLock::tryTake(plan.outputURL).has_value();
        } catch (const OutputLockError&) {
            heldWhileRunning = false;
        }
        return first.model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                            [release, plan](const CancellationToken&) -> StackJob::Result {
                                                while (!release->load())
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                return fakeResult(plan, 2, {});
                                            });
    };
    first.model->run();
    first.waitForStart();
    ASSERT_TRUE(first.model->phase().isRunning());
    ASSERT_TRUE(heldWhileRunning);
    EXPECT_TRUE(*heldWhileRunning) << "another window could write v1.tiff meanwhile";

    RunFixture second;
    second.twoLightsIntoTheProject();
    second.model->setOutputURL(first.package());
    second.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };
    second.model->run();
    second.waitForEnd();
    const std::string refusal = "Another run is writing v1.tiff in proj; wait for it to end and try again.";
    EXPECT_EQ(second.jobsStarted, 0);
    EXPECT_EQ(second.model->phase(), StackModel::Phase::failed(refusal));

    release->store(true);
    first.waitForEnd();
    second.model->run();
    second.waitForEnd();
    EXPECT_EQ(second.jobsStarted, 1);
    std::vector<std::int64_t> numbers;
    const VelnorProject written = package.read();
    for (const ProjectVersion& v : written.versions()) numbers.push_back(v.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(package.masterURL(1))));
}

// A kept master placed into a project that does not exist yet is numbered as
// every other version: its master's output lock is held while it is copied.
TEST(StackRunControlProject, AKeptMasterPlacedIntoANewProjectHoldsItsNumbersLockWhileItIsWritten) {
    RunFixture f;
    StackRecord record;
    KeptMaster::keep(KeptMaster::Note{{}, record, f.dir.path() / "gone.velnor" / "masters" / "v1.tiff",
                                      "The master could not be written.", std::nullopt},
                     [](const fs::path& place) { TIFFWriter().writeLinear32F(ImageBuffer(4, 4), place); });
    ASSERT_TRUE(f.model->offerKeptMaster());
    const fs::path kept = f.model->keptMaster()->file();
    const std::string bytes = slurp(kept);
    // The copy waits on a pipe until the test has looked at the lock.
    fs::remove(kept);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);

    const ProjectPackage package(f.package());
    f.model->writeKeptMaster(f.package());
    f.waitForStart();
    ASSERT_TRUE(f.model->phase().isRunning());
    bool held = false;
    try {
        held = !OutputLock::tryTake(package.masterURL(1)).has_value();
    } catch (const OutputLockError&) {
    }
    EXPECT_TRUE(held) << "another window could write v1.tiff meanwhile";
    // Written once the copy has opened the pipe.
    int pipe = -1;
    for (int i = 0; i < 500 && pipe < 0; ++i) {
        pipe = ::open(kept.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe < 0) QTest::qWait(10);
    }
    ASSERT_GE(pipe, 0) << "the kept master was never read";
    ::fcntl(pipe, F_SETFL, 0);
    EXPECT_EQ(::write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(pipe);
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_TRUE(package.read().versionNumbered(1));
    EXPECT_EQ(slurp(package.masterURL(1)), bytes);
    EXPECT_FALSE(fs::exists(OutputLock::lockFile(package.masterURL(1))));
    EXPECT_FALSE(f.model->keptMaster());
}

int folderFlushThatFails(int) {
    errno = EIO;
    return -1;
}

// The master is in place but its folder could not be flushed: the run
// succeeds and says so in the log, and no second copy is kept.
TEST_F(StackRunControl, AMasterInPlaceWhoseFolderCannotBeFlushedIsAWarningNotAFailure) {
    RunFixture f;
    useCacheFolder(f);
    f.model->setFrames(rows());
    f.model->setOutputURL(f.package());
    std::atomic<AtomicFile::FolderFlush> earlier = nullptr;
    f.job = spoilingJob(f, [&earlier](const StackPlan&) {
        earlier = AtomicFile::replaceFolderFlush(&folderFlushThatFails);
    });
    f.model->run();
    f.waitForEnd();
    ASSERT_TRUE(earlier.load());
    AtomicFile::replaceFolderFlush(earlier);
    const ProjectPackage package(f.package());
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_TRUE(TIFFReader::read(package.masterURL(1)));
    const auto& lines = f.model->statusLog();
    EXPECT_NE(std::find(lines.begin(), lines.end(), Strings::Stack::masterFolderNotFlushed(package.masterURL(1).string())),
              lines.end());
    EXPECT_FALSE(f.model->keptMaster());
    EXPECT_TRUE(KeptMaster::waiting().empty());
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
    waitForVersions(*f.model);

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
    EXPECT_FALSE(f.model->isReadingVersions());
    EXPECT_EQ(f.model->versions().size(), 4u);
    f.model->openVersionNumber = [] { return std::optional<std::int64_t>(3); };
    f.model->deleteVersion(3);  // the one the window has open
    EXPECT_FALSE(f.model->isReadingVersions());
    EXPECT_EQ(f.model->versions().size(), 4u);
    f.model->deleteVersion(2);
    waitForVersions(*f.model);
    EXPECT_EQ(f.model->versions().size(), 3u);
    f.model->deleteVersion(4);
    waitForVersions(*f.model);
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

// The version list is read, and a version deleted, on the project-file
// worker: held there, the window's event loop keeps turning and the list
// waits for the answer.
TEST(ProjectVersions, ListingAndDeletingVersionsLeaveTheWindowTurning) {
    RunFixture f;
    const ProjectPackage package(f.package());
    const StackRecord record;
    package.write(VelnorProject({ProjectVersion(1, record, std::nullopt), ProjectVersion(2, record, std::nullopt),
                                 ProjectVersion(3, record, std::nullopt)}));
    testing::ProjectFileGate gate;
    const std::vector<std::function<void()>> steps = {
        [&] { f.model->load(record, package.masterURL(1), package); },
        [&] { f.model->deleteVersion(2); },
    };
    const std::size_t before[] = {0, 3}, after[] = {3, 2};
    for (std::size_t k = 0; k < steps.size(); ++k) {
        gate.hold();
        steps[k]();
        bool turned = false;
        QTimer::singleShot(0, [&turned] { turned = true; });
        for (int i = 0; i < 300 && gate.waiting() <= static_cast<int>(k); ++i) QTest::qWait(10);
        QTest::qWait(20);
        EXPECT_EQ(gate.waiting(), static_cast<int>(k) + 1) << k;
        EXPECT_TRUE(turned) << k;
        EXPECT_TRUE(f.model->isReadingVersions()) << k;
        EXPECT_EQ(f.model->versions().size(), before[k]) << k;
        gate.release();
        waitForVersions(*f.model);
        EXPECT_EQ(f.model->versions().size(), after[k]) << k;
    }
    EXPECT_FALSE(gate.ranOutOfPatience());
}

// A run's start, and the write of a kept master, read the project file that
// numbers the new version on the project-file worker: held there, the window's
// event loop keeps turning, Start Stack waits, and the work goes on once the
// read is done.
TEST(ProjectVersions, StartingARunLeavesTheWindowTurningWhileTheProjectFileIsRead) {
    RunFixture f;
    f.twoLightsIntoTheProject();
    const ProjectPackage package(f.package());
    package.write(VelnorProject({ProjectVersion(1, StackRecord(), std::nullopt)}));
    f.job = [](const StackPlan& plan, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return LaneTask<StackJob::Result>::ready(fakeResult(plan, 2, {}));
    };

    testing::ProjectFileGate gate;
    gate.hold();
    f.model->run();
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    for (int i = 0; i < 300 && gate.waiting() == 0; ++i) QTest::qWait(10);
    QTest::qWait(20);
    EXPECT_EQ(gate.waiting(), 1);
    EXPECT_TRUE(turned);
    EXPECT_TRUE(f.model->isWaitingForHeaders());
    EXPECT_FALSE(f.model->phase().isRunning());
    f.model->run();  // a second Start Stack meanwhile starts nothing more
    gate.release();
    f.waitForEnd();
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle());
    EXPECT_TRUE(fs::exists(package.masterURL(2)));
    EXPECT_EQ(package.read().versions().size(), 2u);

    // A reset while the read is held forgets the run: nothing starts.
    gate.hold();
    f.model->run();
    for (int i = 0; i < 300 && gate.waiting() < 2; ++i) QTest::qWait(10);
    f.model->resetChoices();
    EXPECT_FALSE(f.model->isWaitingForHeaders());
    gate.release();
    QTest::qWait(50);
    EXPECT_EQ(f.jobsStarted, 1);
    EXPECT_FALSE(f.model->phase().isRunning());
    EXPECT_FALSE(gate.ranOutOfPatience());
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
