/*
 * Follows a stack review from the record of a loaded project version to the sheet and the window
 * that show it. The project fixture writes a package whose versions differ in their aligned count,
 * so a count tells which version was used. The window fixture builds an application model on a
 * scripted pipeline and a manual clock. The window takes its review from that model: it shows one
 * set there, builds one from a loaded record when it is shown, and drops it on closing. Events
 * have to be processed between a change and the check of its result.
 */
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/Panel.hpp"
#include "app/model/AppModel.hpp"
#include "app/review/ReviewTiles.hpp"
#include "app/review/StackReviewSheet.hpp"
#include "app/review/StackReviewWindow.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// The night of the review tests: 45 of 60 frames stacked, 400 s each, at 59.33° N, 18.07° E.
StackReport siteNight() {
    StackReport report = testing::nightReport();
    // 18,000 s, which the sheet shows as 5 h.
    report.integration = 45 * 400.0;
    report.site = ObservingSite{59.33, 18.07};
    return report;
}

/// A project M31.velnor of versions 1 to 3, each with its own aligned count.
struct ProjectFixture {
    // Declared before the package, whose path is taken from it.
    test::TempDir dir;
    ProjectPackage package{dir.path() / "M31.velnor"};

    static StackRecord record(std::int64_t aligned) {
        StackRecord r;
        r.alignedCount = aligned;
        // One light more than was aligned, so the number of lights and the aligned count cannot be
        // confused: 10 aligned means 11 lights.
        for (std::int64_t i = 0; i < aligned + 1; ++i) r.lights.push_back("/night/l" + std::to_string(i) + ".fits");
        r.masterWidth = 64;
        r.masterHeight = 48;
        return r;
    }

    ProjectFixture() {
        fs::create_directories(package.mastersURL());
        package.write(VelnorProject({ProjectVersion(1, record(10), std::nullopt),
                                     ProjectVersion(2, record(20), std::nullopt),
                                     ProjectVersion(3, record(30), std::nullopt)}));
    }
};

TEST(StackModelLoadedRecord, IsTheRecordOfTheLoadedVersion) {
    struct Case {
        std::optional<std::string> master;
        std::optional<std::int64_t> aligned;
    };
    // The version is told by the master's file name, whatever the case of its extension. A name
    // without a version number and a number that is not in the list both give no record, as does a
    // model into which nothing was loaded.
    const std::vector<Case> cases = {
        {"v2.TIFF", 20}, {"v3.tiff", 30}, {"x.tiff", std::nullopt}, {"v9.tiff", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        ProjectFixture p;
        testing::ModelFixture f;
        if (c.master) {
            const std::vector<ProjectVersion> listed = p.package.read().versions();
            // Version 1's record, with 10 aligned, is passed in every case. A result of 20 or 30
            // therefore has to come from the list, by way of the file name.
            f.model->load(listed[0].record, p.package.mastersURL() / *c.master, p.package, listed);
        }
        // The versions stay listed even when the master's name matches none of them; it is just
        // the loaded record that is missing.
        ASSERT_EQ(f.model->versions().size(), c.master ? 3u : 0u);
        const std::optional<StackRecord> record = f.model->loadedRecord();
        ASSERT_EQ(record.has_value(), c.aligned.has_value()) << c.master.value_or("none");
        if (record) {
            EXPECT_EQ(record->alignedCount, *c.aligned);
        }
    }
}

TEST(StackReviewSheet, HeaderLinesFollowTheReport) {
    {
        StackReviewSheet sheet(siteNight());
        EXPECT_EQ(sheet.heroLabel()->text(), "5 h from 45 frames");
        EXPECT_DOUBLE_EQ(sheet.heroLabel()->font().pointSizeF(), Panel::points(28));
        EXPECT_EQ(sheet.heroLabel()->font().weight(), QFont::DemiBold);
        ASSERT_TRUE(sheet.siteLabel());
        EXPECT_EQ(sheet.siteLabel()->text(), QString::fromUtf8("59.33° N, 18.07° E"));
        EXPECT_DOUBLE_EQ(sheet.siteLabel()->font().pointSizeF(), Panel::points(15));
        ASSERT_TRUE(sheet.verdictLabel());
        const StackReport night = siteNight();
        EXPECT_EQ(sheet.verdictLabel()->text().toStdString(), Strings::Review::verdict(night.summary, night.timeZone));
        EXPECT_TRUE(sheet.tiles());
        ASSERT_TRUE(sheet.framesCard());
        EXPECT_EQ(sheet.framesCard()->shownTitle(), "FRAMES");
        EXPECT_GE(sheet.minimumWidth(), 680);
        EXPECT_EQ(sheet.sizeHint().width(), 780);
    }
    {
        // No site: the hero sits right above the verdict.
        StackReport report = siteNight();
        report.site.reset();
        StackReviewSheet sheet(report);
        // The labels get their final places when the sheet has a size, is shown and has handled
        // its events, so the geometry is read after these steps.
        sheet.resize(sheet.sizeHint());
        sheet.show();
        QApplication::processEvents();
        EXPECT_FALSE(sheet.siteLabel());
        ASSERT_TRUE(sheet.verdictLabel());
        // QRect::bottom() is the last row inside the rectangle. Adding 1 gives the first row below
        // the hero, and the remaining 6 is the gap.
        EXPECT_EQ(sheet.verdictLabel()->geometry().top(), sheet.heroLabel()->geometry().bottom() + 1 + 6);
    }
    {
        // A steady night without clouds but with frames left out: no verdict
        // line; no timeline: no "Frames" card.
        StackReport report = siteNight();
        report.summary.mount.value = NightSummary::Mount::Steady{};
        report.summary.cloudSpans.clear();
        report.hasTimeline = false;
        // Confirms that the altered summary really yields an empty verdict, the condition for the
        // missing label below.
        ASSERT_EQ(Strings::Review::verdict(report.summary, report.timeZone), "");
        StackReviewSheet sheet(report);
        EXPECT_FALSE(sheet.verdictLabel());
        EXPECT_FALSE(sheet.framesCard());
        EXPECT_TRUE(sheet.siteLabel());
    }
}

/// A window model on the scripted pipeline with its own stacking model.
struct WindowFixture {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    testing::ManualClock clock;
    std::unique_ptr<AppModel> model;

    WindowFixture() {
        AppModel::Services services;
        services.pipeline = std::make_shared<testing::FakePipelineController>();
        services.clock = &clock;
        services.settings = Settings::atPath(dir.path() / "app.json");
        model = std::make_unique<AppModel>(services);
    }
};

TEST(StackReviewWindow, EmptyWithoutAReviewAndFilledByHandWithARecord) {
    WindowFixture w;
    StackReviewWindow window(*w.model);
    EXPECT_EQ(window.windowTitle(), "Stack Review");
    EXPECT_EQ(window.objectName(), "stack-review");
    EXPECT_TRUE(window.isWindow());
    window.show();
    QApplication::processEvents();
    // Nothing loaded: a clear area, and no review asked for.
    EXPECT_FALSE(w.model->stackReview());
    ASSERT_TRUE(window.placeholder());
    EXPECT_FALSE(window.sheet());
    EXPECT_GE(window.width(), 680);
    EXPECT_GE(window.height(), 200);
    EXPECT_GE(window.minimumWidth(), 680);
    EXPECT_GE(window.minimumHeight(), 200);
    EXPECT_EQ(w.model->appMode(), AppModel::AppMode::adjust);  // no flagged-frames fallback either
    window.close();

    // A loaded record: showing the window by hand builds its review.
    ProjectFixture p;
    const std::vector<ProjectVersion> listed = p.package.read().versions();
    // Record and master both belong to version 2, hence the 20 stacked frames expected below.
    w.model->stack().load(listed[1].record, p.package.masterURL(2), p.package, listed);
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(w.model->stackReview());
    // A copy of the id, since closing the window drops the review it is read from.
    const std::string first = w.model->stackReview()->id;
    ASSERT_TRUE(window.sheet());
    EXPECT_FALSE(window.placeholder());
    // A reference into the model's review, to be used only until the window closes.
    const StackReport& built = w.model->stackReview()->report;
    EXPECT_EQ(built.stackedCount, 20);
    EXPECT_EQ(window.sheet()->heroLabel()->text().toStdString(),
              Strings::Review::hero(built.integration, built.stackedCount, built.totalCount));

    // Closing drops it; reopening rebuilds a new one.
    window.close();
    QApplication::processEvents();
    EXPECT_FALSE(w.model->stackReview());
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(w.model->stackReview());
    // The record is still loaded, so showing the window again builds a review; its new id tells it
    // from the one that was dropped.
    EXPECT_NE(w.model->stackReview()->id, first);
    window.close();
}

TEST(StackReviewWindow, ShowsEachNewReview) {
    WindowFixture w;
    StackReviewWindow window(*w.model);
    // Set before the window is shown, so the window takes this review although no record is loaded
    // from which it could build one.
    w.model->setStackReview(StackReviewItem{"A", siteNight()});
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(window.sheet());
    EXPECT_EQ(window.sheet()->heroLabel()->text(), "5 h from 45 frames");
    testing::saveScreenshot(window, "stack-review-window");

    StackReport other = siteNight();
    // Without an integration time the headline falls back to the counts of stacked and total
    // frames.
    other.integration.reset();
    w.model->setStackReview(StackReviewItem{"B", other});
    QApplication::processEvents();
    // The sheet is fetched again after the events have run, because the new review may have
    // replaced the old widget.
    ASSERT_TRUE(window.sheet());
    EXPECT_EQ(window.sheet()->heroLabel()->text(), "45 of 60 frames stacked");
    window.close();
    EXPECT_FALSE(w.model->stackReview());
}

TEST(StackReviewWindow, EscapeAndCtrlWCloseItAndDropTheReview) {
    const std::vector<QKeyCombination> keys = {QKeyCombination(Qt::Key_Escape), Qt::CTRL | Qt::Key_W};
    for (const QKeyCombination key : keys) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        // Each key gets its own model and window, as the first key press closes the window and
        // drops the review.
        WindowFixture w;
        StackReviewWindow window(*w.model);
        w.model->setStackReview(StackReviewItem{"night", testing::nightReport()});
        window.show();
        QApplication::setActiveWindow(&window);
        // Qt matches window shortcuts in the active window, so the key has to wait until this one
        // is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // Pressed over the timeline, the key still reaches the window.
        ASSERT_TRUE(window.sheet() && window.sheet()->framesCard());
        QTest::keyClick(window.sheet()->framesCard()->content(), key.key(), key.keyboardModifiers());
        QApplication::processEvents();
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(w.model->stackReview());
    }
}

TEST(StackReviewWindow, AtItsNarrowestOnlyTheVerticalScrollBarShows) {
    WindowFixture w;
    StackReviewWindow window(*w.model);
    w.model->setStackReview(StackReviewItem{"night", testing::nightReport()});
    window.show();
    QApplication::processEvents();
    ASSERT_TRUE(window.sheet());
    // The narrowest window, too short for the sheet.
    window.resize(window.minimumWidth(), window.minimumHeight());
    QApplication::processEvents();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(window.width(), window.minimumWidth());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    // The vertical bar takes its width from the viewport. The window's minimum width has to cover
    // the bar on top of the sheet's own minimum, or the horizontal bar would appear as well.
    EXPECT_GE(scroll->viewport()->width(), window.sheet()->minimumWidth());
    window.close();
}

}  // namespace
}  // namespace velnor::app
