/*
 * Drives a window model on a scripted pipeline through the moments after a stacking run, without
 * running a stack. The hand-over tests call the stacking model's callbacks in the order a run
 * would: the start of the job, the run's outcome, then the written master. From there the model
 * copies the old version's look into the new one on disk and either opens the new master or offers
 * it, so the tests wait for events before they read the project, the log and the banner. The last
 * tests use the same fixture for the review of excluded frames and for the retired color rows.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUndoStack>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/RetiredColorRows.hpp"
#include "app/model/AppModel.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/report/StackReport.hpp"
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
using velnor::QualityFlag;
using velnor::Recipe;
using velnor::Settings;
using velnor::StackRecord;
using velnor::StackReport;
using velnor::VelnorProject;
using velnor::app::AppModel;
using velnor::app::allRetiredColorRows;
using velnor::app::StackModel;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using velnor::app::testing::waitUntil;
using Phase = AppModel::Phase;
using Size = velnor::app::PipelineService::Size;

namespace {

/// A window model on the scripted pipeline with its own stacking model, a
/// stand-alone master M42.tiff and a project N.velnor whose version 1 (a
/// 64-pixel master, recipe with a crop) was stacked again as version 2 (a
/// 100-pixel master, no recipe yet).
struct HandOverFixture : velnor::app::testing::ScriptedWindowModel {
    QUndoStack undo;
    // The temporary folder belongs to the base, so it exists before these members build their
    // paths from it.
    fs::path m42 = dir / "M42.tiff";
    ProjectPackage project{dir / "N.velnor"};
    Recipe v1Look;

    HandOverFixture() {
        velnor::test::writeFile(m42, "II*\0 master");
        fs::create_directories(project.mastersURL());
        StackRecord first = velnor::app::testing::record(12, 15, 180);
        StackRecord second = first;
        // The width is the one difference between the two records, 64 against 100, and it is what
        // makes a crop drawn on version 1 unusable on version 2.
        second.masterWidth = 100;
        v1Look.crop = CropRect{0, 0, 32, 24};
        // This value marks the stored look: finding 0.35 in version 2 means the recipe came from
        // the project and not from an unsaved edit.
        v1Look.saturation = 0.35;
        project.write(VelnorProject({ProjectVersion(1, first, v1Look), ProjectVersion(2, second, std::nullopt)}));
        for (std::int64_t n : {1, 2}) velnor::test::writeFile(project.masterURL(n), "II*\0 master");

        model = makeModel();
        // The window model and its stacking model share one undo history, so undo counts in the
        // tests cover both.
        model->undoStack = &undo;
        model->stack().setUndoStack(&undo);
        // Picture sizes come from these fallback answers, which is why the master files above need
        // no real image content.
        fake->masterSizes.setFallback(Size{64, 48});
        fake->imageSizes.setFallback(Size{64, 48});
        fake->megapixels.setFallback(0.003);
        fake->autoBlackLevels.setFallback(0.0);
    }

    // Hides the base's version so that calls through this fixture use the same wait of 30.
    static void settle() { ScriptedWindowModel::settle(30); }

    void openLanded(const fs::path& master) {
        // The count is taken before the open, so a build that lands quickly still counts as a new
        // one. Waiting for the ready phase alone would not do, since a document opened earlier may
        // have left it there. A failed ASSERT leaves this helper but not the calling test.
        const auto landed = model->chainCompletions();
        model->open(master);
        ASSERT_TRUE(waitUntil([&] { return model->chainCompletions() > landed; }));
        settle();
        ASSERT_EQ(model->phase(), Phase::ready());
    }

    /// What a successful run of the stacking model leaves before it hands over.
    void finishRun(const fs::path& source) {
        // Call this before onMasterWritten, which builds the banner and the log line from these
        // values. With 14 of 15 aligned and one soft light, the banner reads "Stacked 14 of 15
        // frames. 1 excluded: 1 soft."
        StackModel::RunOutcome outcome;
        outcome.aligned = 14;
        outcome.total = 15;
        outcome.flags["/lights/l3.fits"] = {QualityFlag::soft};
        model->stack().lastRunOutcome = outcome;
        model->stack().setLastRunSummary(std::string("Stacked 14 of 15 frames in 3 min."));
        model->stack().setLastRunSource(source);
    }

    // Compares whole lines, so a note joined to the run's summary does not count as the note on
    // its own.
    std::size_t countLog(const std::string& line) const {
        const auto& lines = model->statusLog();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

const std::string cropNote =
    "Adjustments carried over from version 1, but the master changed: the crop was dropped, draw it again.";

}  // namespace

TEST(AppModelSessionHandOver, TheSameMasterStillOpenHandsOverToTheNewOne) {
    HandOverFixture f;
    f.openLanded(f.project.masterURL(1));
    // An edit not saved yet is part of the carried look, and is saved on leaving.
    Recipe edited = f.model->recipe();
    // Differs from the stored 0.35, so the check on version 2 can tell which look was carried
    // over.
    edited.saturation = 0.6;
    f.model->setRecipe(edited);
    // Remembers the master open at this moment. The model moves on by itself later because version
    // 1 is still open when the new master arrives.
    f.model->stack().onJobStarted();
    f.finishRun(f.project.masterURL(1));

    f.model->stack().onMasterWritten(f.project.masterURL(2));
    ASSERT_TRUE(waitUntil([&] {
        // Both conditions are needed: the document already names its new master while the phase is
        // still loading.
        return f.model->document() && f.model->document()->master == f.project.masterURL(2) &&
               f.model->phase().kind == Phase::Kind::ready;
    }));
    f.settle();
    const VelnorProject stored = f.project.read();
    ASSERT_TRUE(stored.versionNumbered(2)->recipe);
    EXPECT_EQ(stored.versionNumbered(2)->recipe->saturation, 0.6);
    EXPECT_FALSE(stored.versionNumbered(2)->recipe->crop);  // the master's pixels changed
    // Leaving version 1 saved the edit there too, replacing 0.35.
    EXPECT_EQ(stored.versionNumbered(1)->recipe->saturation, 0.6);
    // The crop note is appended to the summary as a single line, so the count of the bare note
    // below stays at zero.
    EXPECT_EQ(f.countLog("Stacked 14 of 15 frames in 3 min. " + cropNote), 1u);
    EXPECT_EQ(f.countLog(cropNote), 0u);
    EXPECT_EQ(f.model->visibleExclusionBanner(), QString("Stacked 14 of 15 frames. 1 excluded: 1 soft."));
    // The master was opened at once, so nothing is left to offer.
    EXPECT_FALSE(f.model->stack().pendingMaster());
}

TEST(AppModelSessionHandOver, AnotherMasterOpenedMeanwhileIsNotLeft) {
    HandOverFixture f;
    // With no master remembered here, M42 opened afterwards counts as the user's own choice, and
    // the new master must not replace it.
    f.model->stack().onJobStarted();  // nothing open at the start
    f.openLanded(f.m42);
    f.finishRun(f.project.masterURL(1));
    f.model->stack().onMasterWritten(f.project.masterURL(2));
    // The look is carried over off the GUI thread; then the master is offered.
    ASSERT_TRUE(waitUntil([&] { return f.model->stack().pendingMaster().has_value(); }));
    f.settle();
    EXPECT_EQ(f.model->document()->master, f.m42);
    EXPECT_EQ(f.model->stack().pendingMaster(), f.project.masterURL(2));
    // Since the new master is not opened here, the crop note stands as a line of its own.
    EXPECT_EQ(f.countLog(cropNote), 1u);
    // The banner exists but belongs to version 2's master, so it stays invisible while M42 is the
    // open document.
    ASSERT_TRUE(f.model->exclusionBanner());
    EXPECT_FALSE(f.model->visibleExclusionBanner());
    // The stored look of version 1 was carried over.
    EXPECT_EQ(f.project.read().versionNumbered(2)->recipe->saturation, 0.35);

    // The banner waits for its master, and another opening discards it.
    f.openLanded(f.project.masterURL(2));
    EXPECT_EQ(f.model->visibleExclusionBanner(), QString("Stacked 14 of 15 frames. 1 excluded: 1 soft."));
    f.openLanded(f.m42);
    EXPECT_FALSE(f.model->exclusionBanner());
}

TEST(AppModelSessionHandOver, AFailedCarryOverIsLoggedAndTheMasterStillOpens) {
    HandOverFixture f;
    f.openLanded(f.project.masterURL(1));
    f.model->stack().onJobStarted();
    f.finishRun(f.project.masterURL(1));
    // Broken after version 1 has opened and before the hand-over, so that the carry-over is the
    // step that meets the unreadable project.
    velnor::test::writeFile(f.project.projectFileURL(), "{\"versions\": [ broken");
    f.model->stack().onMasterWritten(f.project.masterURL(2));
    // The new master opens, and the failure is told after the summary once it has.
    ASSERT_TRUE(waitUntil([&] {
        return f.model->document() && f.model->document()->master == f.project.masterURL(2) &&
               f.model->phase().kind == Phase::Kind::ready;
    }));
    f.settle();
    const auto& lines = f.model->statusLog();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // Just the start is compared, because the text after it is the reason given by the failing
        // read.
        return l.starts_with("Stacked 14 of 15 frames in 3 min. Recipe save failed: ");
    })) << (lines.empty() ? "" : lines.back());
}

TEST(AppModelSessionHandOver, TheBannerCountsEachFrameUnderItsMainFlag) {
    // One run's flags and counts, with the banner text they must give. In the second case frame
    // "a" is dim and trailed but counts once, as trailed, although dim comes first in its list.
    // Frame "b" has no flags and is not counted, and zero skipped frames add no sentence.
    struct Case {
        std::map<std::string, std::vector<QualityFlag>> flags;
        std::int64_t aligned, total, skipped;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"a", {QualityFlag::soft}}, {"b", {QualityFlag::dim}}, {"c", {QualityFlag::dim}}},
         37,
         40,
         1,
         "Stacked 37 of 40 frames. 3 excluded: 1 soft, 2 dim. 1 skipped: no star match."},
        {{{"a", {QualityFlag::dim, QualityFlag::trailed}}, {"b", {}}}, 9, 10, 0,
         "Stacked 9 of 10 frames. 1 excluded: 1 trailed."},
    };
    for (const Case& c : cases) {
        HandOverFixture f;
        StackModel::RunOutcome outcome;
        outcome.flags = c.flags;
        outcome.aligned = c.aligned;
        outcome.total = c.total;
        outcome.skipped = c.skipped;
        f.model->stack().lastRunOutcome = outcome;
        f.model->stack().onMasterWritten(f.project.masterURL(2));
        // Checked without waiting: the banner is set inside onMasterWritten, while the carry-over
        // goes on in the background.
        ASSERT_TRUE(f.model->exclusionBanner());
        EXPECT_EQ(f.model->exclusionBanner()->text, c.text);
        EXPECT_EQ(f.model->exclusionBanner()->master, f.project.masterURL(2));
        // Lets the background work answer before the fixture and its folder are destroyed.
        f.settle();
    }
}

TEST(AppModelSessionReview, TheReviewReadsEveryOtherVersion) {
    HandOverFixture f;
    // Light l0 was judged by versions 1 to 3, l1 only by version 4.
    // Version 3 stacked l2 and l3 and the user left l0 and l1 out.
    auto judged = [](std::int64_t aligned, std::map<std::string, std::vector<QualityFlag>> flags) {
        StackRecord r = velnor::app::testing::record(aligned, 4, 60);
        r.autoExcluded = std::move(flags);
        // Version 3 is the one built with two aligned frames, so this count singles it out for the
        // left-out lights.
        if (aligned == 2) {
            r.lights = {"/lights/l2.fits", "/lights/l3.fits"};
            r.excludedLights = std::vector<std::string>{"/lights/l0.fits", "/lights/l1.fits"};
        }
        return r;
    };
    const std::vector<ProjectVersion> versions = {
        ProjectVersion(1, judged(1, {{"/lights/l0.fits", {QualityFlag::soft}}}), std::nullopt),
        ProjectVersion(2, judged(1, {{"/lights/l0.fits", {QualityFlag::dim}}}), std::nullopt),
        ProjectVersion(3, judged(2, {{"/lights/l0.fits", {QualityFlag::background}}}), std::nullopt),
        ProjectVersion(4, judged(1, {{"/lights/l1.fits", {QualityFlag::trailed}}}), std::nullopt),
    };
    f.project.write(VelnorProject(versions));
    // Versions 1 and 2 already have their master files from the fixture.
    for (std::int64_t n : {3, 4}) velnor::test::writeFile(f.project.masterURL(n), "II*\0 master");
    // Read back from disk so that the expected summaries rest on the same stored records the model
    // is given. Index 2 is version 3.
    const std::vector<ProjectVersion> read = f.project.read().versions();
    f.model->stack().load(read[2].record, f.project.masterURL(3), f.project, read);
    ASSERT_EQ(f.model->stack().versions().size(), 4u);

    f.model->reviewExclusions();
    ASSERT_TRUE(f.model->stackReview());
    const std::string firstId = f.model->stackReview()->id;
    // Version 3 itself is left out, and version 4 stays in although it is newer than the one under
    // review.
    const std::vector<ProjectVersion> others = {read[0], read[1], read[3]};
    // The left-out frames are counted under the verdicts of those versions.
    const auto& summary = f.model->stackReview()->report.summary;
    EXPECT_EQ(summary, StackReport(read[2].record, others).summary);
    const std::vector<ProjectVersion> earlierOnly = {read[0], read[1]};
    // Light l1 was judged by version 4 alone, so a review that looked at earlier versions only
    // would give this other summary and fail here.
    EXPECT_NE(summary, StackReport(read[2].record, earlierOnly).summary);

    // Every request is a new review.
    f.model->reviewExclusions();
    EXPECT_NE(f.model->stackReview()->id, firstId);
}

TEST(AppModelSessionReview, WithoutARecordTheStackingWorkspaceListsTheFlaggedFrames) {
    HandOverFixture f;
    // The starting mode is checked so that the switch to stack below can be put down to the
    // request.
    ASSERT_EQ(f.model->appMode(), AppModel::AppMode::adjust);
    f.model->reviewExclusions();
    EXPECT_FALSE(f.model->stackReview());
    EXPECT_EQ(f.model->appMode(), AppModel::AppMode::stack);
    EXPECT_TRUE(f.model->stack().showFlaggedOnly());
}

TEST(AppModelSessionRetiredRows, ARowShownStaysUntilItIsReset) {
    HandOverFixture f;
    f.openLanded(f.m42);
    // Steps left from opening are dropped, so the counts below start at zero.
    f.undo.clear();
    const auto& rows = allRetiredColorRows();
    const std::string red = rows[0].descriptor.key;
    Recipe tinted = f.model->recipe();
    tinted.shadowTintRed = 5;
    f.model->setRecipe(tinted);
    EXPECT_EQ(f.model->shownRetiredColorKeys(), std::set<std::string>{red});
    ASSERT_EQ(f.undo.count(), 1);
    f.undo.undo();
    EXPECT_EQ(f.model->recipe().shadowTintRed, 0);
    EXPECT_EQ(f.model->shownRetiredColorKeys(), std::set<std::string>{red});  // still shown
    f.undo.redo();
    ASSERT_EQ(f.model->recipe().shadowTintRed, 5);

    f.clock.advance(std::chrono::seconds(2));  // past the merging of quick repeats
    f.model->resetRetiredColorRow(rows[0]);
    EXPECT_EQ(f.model->recipe().shadowTintRed, 0);
    EXPECT_EQ(f.undo.count(), 2);
    // The value was zero after the undo as well and the row stayed, so it is the reset that hides
    // it.
    EXPECT_TRUE(f.model->shownRetiredColorKeys().empty());
}
