/*
 * Exercises the three bars that lie over the canvas: progress with a stop, failure with one
 * action, and the note on left-out frames. Their owner passes state in through setters and gets
 * clicks back through callbacks, which the tests replace with counters. ChainProgressBar also runs
 * a timer for its elapsed time, tied to being shown and having a start time, and listens for
 * Escape. The last test lays all three out together for a screenshot.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/canvas/OverlayBars.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

TEST(ChainProgressBarTest, ElapsedTimeReadsWholeMinutesAndSeconds) {
    struct Case {
        qint64 agoMs;
        const char* text;
    };
    // Minutes are not folded into hours: 3,725 s is 62 × 60 + 5, so 62:05. Part seconds are
    // dropped, so 9.9 s reads 0:09, and a start in the future reads 0:00.
    const Case cases[] = {{75'000, "1:15"}, {3'725'000, "62:05"}, {9'900, "0:09"}, {-5'000, "0:00"}};
    ChainProgressBar bar;
    bar.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A little slack so the reading does not tip into the next second.
        const qint64 slack = c.agoMs >= 0 ? 50 : -50;
        // With the slack 9,900 ms becomes 9,950, which leaves 50 ms to read the text before it
        // would turn to 0:10.
        bar.setStartedAt(QDateTime::currentDateTimeUtc().addMSecs(-(c.agoMs + slack)));
        EXPECT_TRUE(bar.elapsedVisible());
        EXPECT_TRUE(bar.timerRunning());
        EXPECT_EQ(bar.elapsedText(), QString::fromUtf8(c.text));
    }
    bar.setStartedAt(std::nullopt);
    EXPECT_FALSE(bar.elapsedVisible());
    EXPECT_FALSE(bar.timerRunning());
}

// Both conditions are needed, so a hidden bar does not keep waking the event loop; hiding stops
// the timer although the start time is still set.
TEST(ChainProgressBarTest, TimerRunsOnlyWhileShownWithAStartTime) {
    ChainProgressBar bar;
    bar.setStartedAt(QDateTime::currentDateTimeUtc());
    EXPECT_FALSE(bar.timerRunning());
    bar.show();
    EXPECT_TRUE(bar.timerRunning());
    bar.hide();
    EXPECT_FALSE(bar.timerRunning());
}

TEST(ChainProgressBarTest, StageProgressAndStop) {
    ChainProgressBar bar;
    bar.setStage(QStringLiteral("Preparing"));
    EXPECT_EQ(bar.stageText(), QStringLiteral("Preparing…"));
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // share.
    EXPECT_EQ(bar.progressIndicator()->maximum(), 0);  // indeterminate
    bar.setProgress(0.25);
    // Compares the share, not the range: a quarter is right whatever maximum the bar picks.
    EXPECT_EQ(bar.progressIndicator()->value() * 4, bar.progressIndicator()->maximum());
    bar.setProgress(std::nullopt);
    EXPECT_EQ(bar.progressIndicator()->maximum(), 0);
    EXPECT_EQ(bar.progressIndicator()->width(), 180);
    EXPECT_EQ(bar.stopButton()->toolTip(), QStringLiteral("Stop after the current step"));

    int cancelled = 0;
    bar.setCancel([&] { ++cancelled; });
    QTest::mouseClick(bar.stopButton(), Qt::LeftButton);
    EXPECT_EQ(cancelled, 1);
}

TEST(ChainProgressBarTest, EscapeCancelsUnlessSwitchedOff) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new ChainProgressBar(&window);
    layout->addWidget(bar);
    int cancelled = 0;
    bar->setCancel([&] { ++cancelled; });
    window.show();
    window.activateWindow();
    // The key press is sent to the window, not to the bar, so it arrives as a shortcut, and Qt
    // matches shortcuts in the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
    bar->setEscapeEnabled(false);
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
}

// One button serves both cases. With the tool missing, the given text gives way to a fixed
// sentence and the click goes to the locate action; the next setFailure must undo both.
TEST(FailureBarTest, MissingToolShowsFixedSentenceAndLocate) {
    FailureBar bar;
    int retried = 0;
    int located = 0;
    bar.setRetry([&] { ++retried; });
    bar.setLocateTool([&] { ++located; });

    bar.setFailure(QStringLiteral("The render failed."), true);
    EXPECT_EQ(bar.shownText(),
              QStringLiteral("This step needs the RC-Astro command-line tool, and it was not found."));
    EXPECT_EQ(bar.actionButton()->text(), QStringLiteral("Locate rc-astro…"));
    QTest::mouseClick(bar.actionButton(), Qt::LeftButton);
    EXPECT_EQ(located, 1);
    EXPECT_EQ(retried, 0);

    bar.setFailure(QStringLiteral("The render failed."), false);
    EXPECT_EQ(bar.shownText(), QStringLiteral("The render failed."));
    EXPECT_EQ(bar.actionButton()->text(), QStringLiteral("Try Again"));
    QTest::mouseClick(bar.actionButton(), Qt::LeftButton);
    EXPECT_EQ(retried, 1);
    EXPECT_EQ(located, 1);
    EXPECT_LE(bar.maximumWidth(), 560);
}

// The two buttons must reach separate callbacks; each counter ending at 1 shows that neither click
// ran the other's action.
TEST(ExclusionBarTest, ReviewAndDismissCallTheirActions) {
    ExclusionBar bar;
    int reviewed = 0;
    int dismissed = 0;
    bar.setReview([&] { ++reviewed; });
    bar.setDismiss([&] { ++dismissed; });
    bar.setText(QStringLiteral("3 frames were left out of the stack."));
    EXPECT_EQ(bar.shownText(), QStringLiteral("3 frames were left out of the stack."));
    EXPECT_EQ(bar.dismissButton()->toolTip(), QStringLiteral("Dismiss"));
    EXPECT_EQ(bar.dismissButton()->accessibleName(), QStringLiteral("Dismiss"));
    QTest::mouseClick(bar.reviewButton(), Qt::LeftButton);
    QTest::mouseClick(bar.dismissButton(), Qt::LeftButton);
    EXPECT_EQ(reviewed, 1);
    EXPECT_EQ(dismissed, 1);
}

TEST(OverlayBarsTest, Screenshot) {
    QWidget backdrop;
    backdrop.setAutoFillBackground(true);
    QPalette grey = backdrop.palette();
    grey.setColor(QPalette::Window, QColor(70, 80, 95));
    backdrop.setPalette(grey);
    auto* layout = new QVBoxLayout(&backdrop);
    auto* progress = new ChainProgressBar(&backdrop);
    progress->setStage(QStringLiteral("Removing stars"));
    progress->setProgress(0.25);
    progress->setStartedAt(QDateTime::currentDateTimeUtc().addSecs(-75));
    auto* failure = new FailureBar(&backdrop);
    // The text can stay empty, because the missing-tool sentence takes its place.
    failure->setFailure(QString(), true);
    auto* exclusion = new ExclusionBar(&backdrop);
    exclusion->setText(QStringLiteral("3 frames were left out of the stack because their stars were trailed."));
    // Left alignment lets each bar take its own width instead of being stretched across the
    // backdrop.
    layout->addWidget(progress, 0, Qt::AlignLeft);
    layout->addWidget(failure, 0, Qt::AlignLeft);
    layout->addWidget(exclusion, 0, Qt::AlignLeft);
    backdrop.resize(640, 260);
    backdrop.show();
    // The widths below are settled by the layout, so pending events are handled first.
    QCoreApplication::processEvents();
    EXPECT_GT(progress->width(), 180);
    EXPECT_LE(exclusion->width(), 560);
    testing::saveScreenshot(backdrop, "canvas-overlay-bars");
}

}  // namespace
}  // namespace velnor::app
