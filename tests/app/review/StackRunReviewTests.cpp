// A run of the stacking model over a folder of good and broken frames, and the review it ends in.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QLabel>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <stdexcept>
#include <thread>

#include "app/ground/Strings.hpp"
#include "app/review/ReviewTiles.hpp"
#include "app/review/StackReviewSheet.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/stacking/FrameVerdicts.hpp"
#include "core/image/FrameMetadata.hpp"
#include "core/image/TIFFReader.hpp"
#include "core/report/StackReport.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/stacking/StackRunFixture.hpp"
#include "tests/app/support/ProjectFileGate.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/core/project/RecordFixtures.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

using testing::row;
namespace fs = std::filesystem;

TEST_F(StackRunControl, AMixedFolderMarksItsBrokenFramesAndStacksTheGoodOnes) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "mixed";
    testing::writeMixedFolder(folder, {night->lights[0], night->lights[1], night->lights[2]});
    f.model->add({folder});
    QTRY_VERIFY_WITH_TIMEOUT(!f.model->headersPending() && !f.model->surveyPending(), 20000);

    // Each broken file carries the sentence loading it fails with, and is left out.
    const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const auto loadFailure = [&loader](const fs::path& file) -> std::string {
        try {
            loader.load(file, CancellationToken::none);
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "loaded";
    };
    ASSERT_EQ(f.model->frames().size(), 6u);
    for (const auto& frame : f.model->frames()) {
        const std::string name = frame.url.filename().string();
        SCOPED_TRACE(name);
        const bool broken = name == "truncated.fits" || name == "fake.fits" || name == "noise.fit";
        EXPECT_EQ(frame.included, !broken);
        if (broken) {
            ASSERT_TRUE(frame.warning);
            EXPECT_EQ(*frame.warning, loadFailure(frame.url));
            EXPECT_EQ(f.model->unreadableReason(frame.url), frame.warning);
            EXPECT_FALSE(frame.quality);
        } else {
            EXPECT_EQ(frame.warning, std::nullopt);
            EXPECT_TRUE(frame.quality);
        }
    }
    // The counts agree with the list; the skipped files stay in the log.
    const auto& log = f.model->statusLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "Not an image frame: notes.txt"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Not an image frame: photo.jpg"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Measuring stars in 3 frames\u2026"), log.end());
    EXPECT_EQ(log.back(), "Measured 3 frames, all kept");
    EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);
    EXPECT_EQ(f.model->keepLine(), "Keeping 3 of 6, noise about +41 %");
    // Checking a broken frame again does not put it into the run.
    f.model->setIncluded(true, {folder / "fake.fits"});
    EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);

    f.model->run();
    f.waitForEnd();
    ASSERT_EQ(f.model->phase(), StackModel::Phase::idle()) << f.model->phase().text;
    const StackRecord record = ProjectPackage(*f.model->outputURL()).read().versions().at(0).record;
    std::vector<std::string> stacked;
    for (const auto& light : record.lights) stacked.push_back(fs::path(light).filename().string());
    EXPECT_EQ(stacked, (std::vector<std::string>{night->lights[0].filename().string(),
                                                 night->lights[1].filename().string(),
                                                 night->lights[2].filename().string()}));
    // The broken files are kept apart with their reasons, not as lights the user left out.
    EXPECT_FALSE(record.excludedLights);
    ASSERT_TRUE(record.unreadableLights);
    ASSERT_EQ(record.unreadableLights->size(), 3u);
    for (const char* name : {"truncated.fits", "fake.fits", "noise.fit"})
        EXPECT_EQ(record.unreadableLights->at((folder / name).string()), loadFailure(folder / name)) << name;
    const StackReport review(record, {});
    EXPECT_EQ(review.totalCount, 6);
    EXPECT_EQ(review.stackedCount, 3);
    EXPECT_EQ(review.summary.leftOutCount(), 3);
    EXPECT_EQ(review.summary.uncheckedByEyeCount, 0);
    // Counted apart from the frames left out, each with its reason.
    std::string reasons;
    for (const char* name : {"fake.fits", "noise.fit", "truncated.fits"})
        reasons += (reasons.empty() ? "" : "\n") + std::string(name) + ": " + loadFailure(folder / name);
    EXPECT_EQ(StackedRows::rowsOf(review), (std::vector<StackedRows::Row>{
                                               {"stacked", 3, {}}, {"left out", 0, {}}, {"unreadable", 3, reasons}}));
    {
        StackReviewSheet sheet(review);
        sheet.resize(sheet.sizeHint());
        testing::saveScreenshot(sheet, "stack-review-mixed-night");
    }

    // Reopened, the project lists them unchecked with their reasons again.
    {
        RunFixture reopened;
        const ProjectPackage package(*f.model->outputURL());
        reopened.model->load(record, package.masterURL(1), package);
        QTRY_VERIFY_WITH_TIMEOUT(!reopened.model->headersPending(), 20000);
        ASSERT_EQ(reopened.model->frames(FrameKind::light).size(), 6u);
        EXPECT_EQ(reopened.model->includedFrames(FrameKind::light).size(), 3u);
        for (const char* name : {"truncated.fits", "fake.fits", "noise.fit"})
            EXPECT_EQ(reopened.model->unreadableReason(folder / name), loadFailure(folder / name)) << name;
        const StackRecord stored = package.read().versions().at(0).record;
        const StackReport again(stored, {});
        EXPECT_EQ(again.summary.leftOutCount() + again.stackedCount, again.totalCount);
        EXPECT_EQ(again.summary.uncheckedByEyeCount, 0);
        EXPECT_EQ(StackedRows::rowsOf(again), StackedRows::rowsOf(review));
    }

    // A failed run does not bring them back, nor does its recovery count them.
    f.job = [&f](const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback) {
        return f.model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                        [](const CancellationToken&) -> StackJob::Result {
                                            throw std::runtime_error("the disk is full");
                                        });
    };
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.model->includedFrames(FrameKind::light).size(), 3u);
    EXPECT_EQ(f.model->statusLog().back().rfind("Stacking failed: ", 0), 0u) << f.model->statusLog().back();
}

/// Adds the folder to the model and stacks it: the record of the version it made.
std::optional<StackRecord> stackedRecord(RunFixture& f, const fs::path& folder) {
    f.model->add({folder});
    if (!QTest::qWaitFor([&f] { return !f.model->headersPending() && !f.model->surveyPending(); }, 20000))
        return std::nullopt;
    f.model->run();
    f.waitForEnd();
    EXPECT_EQ(f.model->phase(), StackModel::Phase::idle()) << f.model->phase().text;
    return f.model->loadedRecord();
}

TEST_F(StackRunControl, ACloudyNightWithUnreadableFramesIsReviewedWhole) {
    RunFixture f;
    // The small night with a cloud over its fifth light, among broken files.
    const test::SampleNight::Written cloudy =
        testing::writeSmallStackNight(f.dir.path() / "cloudy", {{4, test::SampleNight::Defect::cloud}});
    const fs::path folder = f.dir.path() / "mixed";
    testing::writeMixedFolder(folder, cloudy.lights);
    const std::optional<StackRecord> record = stackedRecord(f, folder);
    ASSERT_TRUE(record);
    const StackReport review(*record, {});
    ASSERT_EQ(review.totalCount, 11);
    ASSERT_EQ(review.summary.unreadableCount, 3);
    // The clouded light is left out before its sky light is measured.
    const fs::path clouded = folder / cloudy.lights[4].filename();
    const auto cloud = std::find_if(review.frames.begin(), review.frames.end(),
                                    [&](const StackReport::Frame& frame) { return frame.path == clouded.string(); });
    ASSERT_NE(cloud, review.frames.end());
    ASSERT_FALSE(cloud->status.is(StackReport::Status::Kind::stacked));
    for (const auto& frame : review.frames) EXPECT_EQ(frame.light.has_value(), &frame != &*cloud) << frame.path;

    StackReviewSheet sheet(review);
    sheet.resize(sheet.sizeHint());
    // The sky tile counts the lights whose sky was measured: the clouded light's quality was measured by the
    // survey, which found no dim sky in it, so all 8 readable lights are clear; only the unreadable files have no
    // sky value and are named apart.
    const auto& tiles = sheet.tiles()->tiles();
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[1]->shownTitle(), "SKY");
    EXPECT_EQ(tiles[1]->hero().toStdString(), "100 % clear");
    EXPECT_EQ(tiles[1]->footer().toStdString(), "3 not measured: unreadable (3)");
    for (const QLabel* label : tiles[1]->findChildren<QLabel*>()) {
        if (label->text() == tiles[1]->footer()) {
            EXPECT_EQ(label->toolTip(), label->text());  // read whole on hover
        }
    }
    // The unreadable files are counted apart in the rows and the timeline's legend.
    auto* rows = qobject_cast<StackedRows*>(tiles[2]->picture());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows().size(), 3u);
    EXPECT_EQ(rows->rows()[1].label, "left out");
    EXPECT_EQ(rows->rows()[1].count, 1);
    EXPECT_EQ(rows->rows()[2].label, "unreadable");
    EXPECT_EQ(rows->rows()[2].count, 3);
    ASSERT_TRUE(sheet.framesCard());
    const auto* unreadable = sheet.framesCard()->findChild<QLabel*>("unreadableEntry");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->text(), "3 unreadable");
    EXPECT_EQ(unreadable->toolTip().toStdString(), rows->rows()[2].detail);
    testing::saveScreenshot(sheet, "stack-review-cloudy-unreadable-night");
}

/// Puts `value` into the file's DATE-OBS card, as a capture program may have written it.
void rewriteDateObs(const fs::path& file, const std::string& value) {
    std::string bytes = test::readFile(file);
    for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
        if (bytes.compare(at, 8, "DATE-OBS") != 0) continue;
        std::string card = "DATE-OBS= '" + value + "'";
        card.resize(80, ' ');
        bytes.replace(at, 80, card);
        break;
    }
    test::writeFile(file, bytes);
}

/// "YYYY-MM-DDTHH:MM:SS.mmm" of `time` on a clock `offset` east of UTC.
std::string capturedWallClock(Date time, std::chrono::seconds offset) {
    using namespace std::chrono;
    const auto wall = floor<milliseconds>(time + offset);
    const auto day = floor<days>(wall);
    const year_month_day date{day};
    const hh_mm_ss clock{wall - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

TEST_F(StackRunControl, CaptureTimesWithAnOffsetWithoutItsColonGiveTheNightItsTimeline) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "lights";
    fs::create_directories(folder);
    std::map<std::string, Date> captured;
    for (const auto& light : night->lights) {
        const fs::path copy = folder / light.filename();
        fs::copy_file(light, copy);
        const auto time = FrameMetadata::read(light).captureTime;
        ASSERT_TRUE(time);
        captured[copy.string()] = *time;
        // The camera's wall clock seven hours west of UTC, written as "-0700".
        rewriteDateObs(copy, capturedWallClock(*time, std::chrono::hours(-7)) + "-0700");
    }
    const std::optional<StackRecord> record = stackedRecord(f, folder);
    ASSERT_TRUE(record);
    const StackReport review(*record, {});
    EXPECT_FALSE(review.noCaptureTimes);
    ASSERT_TRUE(review.hasTimeline);
    ASSERT_EQ(review.frames.size(), captured.size());
    for (const auto& frame : review.frames) EXPECT_EQ(frame.time, captured.at(frame.path)) << frame.path;

    StackReviewSheet sheet(review);
    sheet.resize(sheet.sizeHint());
    EXPECT_FALSE(sheet.timeNoteLabel());
    EXPECT_TRUE(sheet.framesCard());
}

TEST_F(StackRunControl, ANightWithoutReadableCaptureTimesSaysSoAndStillShowsItsTracking) {
    RunFixture f;
    const fs::path folder = f.dir.path() / "lights";
    fs::create_directories(folder);
    for (const auto& light : night->lights) {
        fs::copy_file(light, folder / light.filename());
        // The old day/month/year form, with no time of day: no capture time is read.
        rewriteDateObs(folder / light.filename(), "19/12/17");
    }
    const std::optional<StackRecord> record = stackedRecord(f, folder);
    ASSERT_TRUE(record);
    const StackReport review(*record, {});
    ASSERT_TRUE(review.noCaptureTimes);
    EXPECT_FALSE(review.hasTimeline);

    StackReviewSheet sheet(review);
    sheet.resize(sheet.sizeHint());
    ASSERT_TRUE(sheet.timeNoteLabel());
    EXPECT_EQ(sheet.timeNoteLabel()->text().toStdString(),
              "The frames carry no capture time that can be read, so the night has no timeline. The tracking chart "
              "follows the frames in their order.");
    EXPECT_FALSE(sheet.framesCard());
    // The field moves of the stacked lights need no clock.
    ASSERT_EQ(sheet.tiles()->tiles().size(), 2u);
    EXPECT_EQ(sheet.tiles()->tiles()[0]->shownTitle(), "TRACKING");
    EXPECT_EQ(sheet.tiles()->tiles()[1]->shownTitle(), "STACKED");
    testing::saveScreenshot(sheet, "stack-review-no-capture-times");
}

}  // namespace
}  // namespace velnor::app
