/*
 * Tests where windows are put on a small screen: first the placement arithmetic alone, on fixed
 * rectangles, then the real review, settings and main windows on the primary screen. The window
 * tests share one world that holds the model, the delegate and the main window. They show a
 * window, push its geometry off the screen, show it again and check the frame against the
 * available area. Events are processed after each show or move, because the window system may
 * answer later than the call returns.
 */
#include "app/kit/WindowPlacement.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <memory>
#include <string>

#include "app/model/AppModel.hpp"
#include "app/review/StackReviewWindow.hpp"
#include "app/settings/SettingsView.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/ground/Updater.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace velnor::app {
namespace {

TEST(WindowPlacement, SizesWithinTheScreenAndCentresOnTheOwnerWhereItFits) {
    // A 1024 × 768 screen under a 24-point menu bar; frames of 4 points with a 24-point title.
    const QRect available(0, 24, 1024, 744);
    // Owner and remembered rectangles include the frame, while sizes and results are the content
    // alone. The frame adds 8 points across and 28 down, so content of 600 × 400 takes 608 × 428
    // on the screen.
    const QMargins frame(4, 24, 4, 4);
    const QRect owner(100, 50, 800, 600);
    struct Case {
        const char* name;
        QSize size;
        QSize minimum;
        QRect owner;
        std::optional<QRect> remembered;
        QRect placed;
    };
    // In the first case the owner's centre is (500, 350), so the outer frame starts at (500 − 304,
    // 350 − 214) = (196, 136) and the content at (200, 160). In the second the centre is (1100,
    // 600); the frame would end at 1404 and 814, so it is pushed back to (1024 − 608, 768 − 428) =
    // (416, 340). The oversized 1600 × 1000 shrinks to 1024 − 8 = 1016 by 744 − 28 = 716. A
    // minimum wins over both the wished size and the screen.
    const Case cases[] = {
        {"centred on the owner", {600, 400}, {0, 0}, owner, std::nullopt, {200, 160, 600, 400}},
        {"owner near the edge: moved onto the screen", {600, 400}, {0, 0}, {700, 300, 800, 600}, std::nullopt,
         {420, 364, 600, 400}},
        {"no owner: centred on the screen", {600, 400}, {0, 0}, {}, std::nullopt, {212, 206, 600, 400}},
        {"a remembered place that fits stays", {600, 400}, {0, 0}, owner, QRect(10, 30, 608, 428),
         {14, 54, 600, 400}},
        {"a size and place from a larger screen come back within", {1600, 1000}, {0, 0}, owner,
         QRect(900, 700, 1608, 1028), {4, 48, 1016, 716}},
        {"a remembered place partly off the screen moves just onto it", {600, 400}, {0, 0}, owner,
         QRect(800, -40, 608, 428), {420, 48, 600, 400}},
        {"a least size above the screen keeps the top left corner", {500, 300}, {1100, 800}, owner, std::nullopt,
         {4, 48, 1100, 800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowPlacement::place(c.size, c.minimum, frame, available, c.owner, c.remembered), c.placed);
    }
}

// Answers no to each question and ignores each request, so the settings window can be opened
// without any update work.
class StillUpdater final : public Updater {
public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
};

/// The real window model and main window, with private data and home folders.
struct SmallScreenWorld {
    testing::ScriptedWindowModel world;
    // Both variables point into the folder of `world`, so they come after it; the model is made in
    // the constructor body, when they are already set.
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (world.dir / "data").string()};
    velnor::test::ScopedEnv home{"HOME", (world.dir / "home").string()};
    AppDelegate delegate{world.clock};
    // Declared last and so destroyed first, while the model and the delegate handed to it still
    // exist.
    std::unique_ptr<MainWindow> main;
    SmallScreenWorld() {
        world.model = world.makeModel();
        main = std::make_unique<MainWindow>(*world.model, delegate);
    }
};

/// Whether `window`'s frame is centred on `owner`'s, to the point.
::testing::AssertionResult centredOn(const QWidget& window, const QWidget& owner) {
    // QRect::center() gives whole points, so frames of odd and even size can differ by one in each
    // direction; a sum of two is let through.
    const QPoint offset = window.frameGeometry().center() - owner.frameGeometry().center();
    if (offset.manhattanLength() <= 2) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "off centre by " << offset.x() << ", " << offset.y();
}

TEST(WindowPlacement, TheReviewAndSettingsWindowsOpenWhollyOnTheMainWindowsSmallScreen) {
    SmallScreenWorld w;
    auto& world = w.world;
    auto& main = w.main;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The main window fills the small screen, moved by the user to hang a little over its left edge.
    main->show();
    QApplication::processEvents();
    main->setGeometry(available.left() - 60, available.top(), 900, 600);
    QApplication::processEvents();

    StackReport report = testing::nightReport();
    report.integration = 45 * 400.0;
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        world.model->setStackReview(StackReviewItem{"night-" + std::to_string(opening), report});
        QApplication::processEvents();
        QWidget* review = main->reviewWindow();
        ASSERT_TRUE(review && review->isVisible());
        EXPECT_TRUE(available.contains(review->frameGeometry())) << review->frameGeometry().x() << ","
                                                                  << review->frameGeometry().y();
        // Only the first opening has no earlier place and is centred on the main window. The
        // second starts from the geometry left at the end of the first pass and just has to lie
        // within the screen.
        if (opening == 0) {
            EXPECT_TRUE(centredOn(*review, *main));
        }
        // Closed and left with a size and place from a larger screen.
        review->close();
        QApplication::processEvents();
        review->setGeometry(available.right() + 100, available.bottom() - 50, 1500, 1000);
    }

    StillUpdater updater;
    SettingsWindow* settings = SettingsWindow::open(*world.model, updater, main.get());
    QApplication::processEvents();
    ASSERT_TRUE(settings && settings->isVisible());
    // The settings window may be larger than a small screen allows. Then only its top left corner
    // can be required to lie within, which keeps the title bar's start in reach.
    const bool fits = settings->frameGeometry().width() <= available.width() &&
                      settings->frameGeometry().height() <= available.height();
    EXPECT_TRUE(available.contains(settings->frameGeometry().topLeft()));
    if (fits) {
        EXPECT_TRUE(available.contains(settings->frameGeometry()));
    }
    // Moved off the screen and opened again: it comes back within.
    settings->move(available.right() - 20, available.bottom() - 20);
    // The result is dropped and `settings` is checked below, so this call has to bring back the
    // window that is already open.
    SettingsWindow::open(*world.model, updater, main.get());
    QApplication::processEvents();
    EXPECT_TRUE(available.contains(settings->frameGeometry().topLeft()));
    if (fits) {
        EXPECT_TRUE(available.contains(settings->frameGeometry()));
    }
    settings->close();
    // The main window goes here and not with `w`, because `updater` is declared later than `w` and
    // would be destroyed before it.
    main.reset();
    QApplication::processEvents();
}

TEST(WindowPlacement, TheMainWindowOpensAndComesBackWhollyOnASmallScreen) {
    SmallScreenWorld w;
    auto& main = w.main;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The window's own wish is larger than this screen: it is brought within, never below its minimum.
    ASSERT_TRUE(main->width() > available.width() || main->height() > available.height());
    const QSize least(900, 600);
    EXPECT_EQ(main->minimumSize(), least);
    // Taken before the first show, while the window still has the size it asked for itself.
    const QSize wished = main->size();
    const auto within = [&](const char* when) {
        SCOPED_TRACE(when);
        const QRect frame = main->frameGeometry();
        SCOPED_TRACE(::testing::Message() << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "×"
                                          << frame.height() << " in " << available.x() << "," << available.y() << " "
                                          << available.width() << "×" << available.height());
        EXPECT_GE(main->width(), least.width());
        EXPECT_GE(main->height(), least.height());
        // Shrunk only where the screen asks for it.
        if (main->width() > least.width()) {
            // A width between the minimum and the wish is right only if the frame fills the area:
            // on 1024 points with 8 of frame, a wish above 1016 has to end at exactly 1016.
            EXPECT_TRUE(main->width() == wished.width() || frame.width() == available.width());
        }
        if (main->height() > least.height()) {
            EXPECT_TRUE(main->height() == wished.height() || frame.height() == available.height());
        }
        // Wholly within where it fits; where the minimum does not, it starts at the area's top left.
        if (frame.width() <= available.width()) {
            EXPECT_GE(frame.left(), available.left());
            EXPECT_LE(frame.right(), available.right());
        } else {
            EXPECT_EQ(frame.left(), available.left());
        }
        if (frame.height() <= available.height()) {
            EXPECT_GE(frame.top(), available.top());
            EXPECT_LE(frame.bottom(), available.bottom());
        } else {
            EXPECT_EQ(frame.top(), available.top());
        }
    };
    main->show();
    QApplication::processEvents();
    within("first opening");

    // Closed with a size and place from a larger screen, then shown again (as the dock icon does).
    main->hide();
    QApplication::processEvents();
    main->setGeometry(available.right() - 100, available.bottom() - 80, 1600, 1000);
    main->show();
    QApplication::processEvents();
    within("shown again");

    main.reset();
    QApplication::processEvents();
}

}  // namespace
}  // namespace velnor::app
