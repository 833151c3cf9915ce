/*
 * Shows the stack review window on a display and checks that it draws, fits its content and drops
 * its review when closed. The review lives in the AppModel: setting one there makes the main
 * window open a review window, and closing that window clears it again. One test builds the window
 * directly over a model, the other goes through MainWindow and opens it three times in a row.
 */
#include "app/review/StackReviewWindow.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "app/model/AppModel.hpp"
#include "app/review/StackReviewSheet.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

TEST(StackReviewWindowXvfb, ShownWindowDrawsTheReview) {
    test::TempDir dir;
    // Set before the model and the window are built, so a lookup of the XDG config folder lands in
    // the temporary directory instead of the user's home.
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    testing::ManualClock clock;
    AppModel::Services services;
    services.pipeline = std::make_shared<testing::FakePipelineController>();
    // The services hold only a pointer to the clock, so the clock is declared before the model and
    // outlives it.
    services.clock = &clock;
    services.settings = Settings::atPath(dir.path() / "app.json");
    AppModel model(services);
    StackReport report = testing::nightReport();
    report.integration = 45 * 400.0;
    report.site = ObservingSite{59.33, 18.07};
    model.setStackReview(StackReviewItem{"night", report});

    StackReviewWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    const auto path = testing::saveScreenshot(window, "stack_review_window_xvfb");
    const QImage shot(QString::fromStdString(path.string()));
    // Loading the saved file back proves that it was written and can be decoded; a failed load
    // gives a null QImage.
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 680);
    window.close();
    EXPECT_FALSE(model.stackReview());
}

TEST(StackReviewWindowXvfb, EveryOpeningFitsTheWholeReview) {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    testing::ManualClock clock;
    AppModel::Services services;
    services.pipeline = std::make_shared<testing::FakePipelineController>();
    services.clock = &clock;
    services.settings = Settings::atPath(dir.path() / "app.json");
    AppModel model(services);
    AppDelegate delegate(clock);
    MainWindow main(model, delegate);
    StackReport report = testing::nightReport();
    report.integration = 45 * 400.0;
    report.site = ObservingSite{59.33, 18.07};
    ASSERT_TRUE(report.hasTimeline);

    std::optional<QSize> first;
    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        // The review the main window asks for opens the window.
        model.setStackReview(StackReviewItem{"night-" + std::to_string(opening), report});
        // Fetched afresh on each pass, since the window of the pass before has been closed.
        auto* window = qobject_cast<StackReviewWindow*>(main.reviewWindow());
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QTest::qWait(50);
        EXPECT_EQ(window->size(), window->sizeHint());
        auto* scroll = window->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "the Frames card is cut";
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        ASSERT_TRUE(window->sheet());
        // Hidden scroll bars could also come from a scroll bar policy, so the heights are compared
        // as well.
        EXPECT_LE(window->sheet()->height(), scroll->viewport()->height());
        if (!first) {
            first = window->size();
            testing::saveScreenshot(*window, "stack_review_window_first_open_xvfb");
        }
        // Trivially true on the first pass; later it fails if the 700 by 300 of the pass before is
        // carried over.
        EXPECT_EQ(window->size(), *first);
        // Resized by the user, closed and opened again: the content decides once more.
        window->resize(700, 300);
        window->close();
        QApplication::processEvents();
        EXPECT_FALSE(model.stackReview());
    }
}

}  // namespace
}  // namespace velnor::app
