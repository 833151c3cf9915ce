/*
 * Runs the real main window over a model whose pipeline is a fake, and checks what the user would
 * see as documents open, modes change and the window closes. A test acts on the model, the
 * delegate or a button, lets events settle, then looks widgets up by object name and reads their
 * state. Time that the delegate and model wait on comes from a manual clock, while the fades and
 * symbol animations run in real time. The window, its model and the delegate are tied together
 * when the window is shown, so hooks that a test wants to override after that must be set after
 * show().
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/model/AppModel.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/AreaCrossFade.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/shell/StatusBar.hpp"
#include "app/kit/SymbolButton.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/shell/WelcomePane.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackSettingCards.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::app::AppDelegate;
using velnor::app::AppModel;
using velnor::app::MainWindow;
using velnor::app::StackModel;
using velnor::app::StackStatusBar;
using velnor::app::WelcomeView;
using velnor::app::testing::Documents;

namespace {

/// The real window on a model over the fake pipeline, with settings of its own.
struct WindowFixture : velnor::app::testing::ScriptedWindowModel {
    // Built on the clock of the base fixture, so advancing that clock also drives the delegate's
    // quit grace.
    AppDelegate delegate{clock};
    std::unique_ptr<MainWindow> window;

    WindowFixture() {
        // Both fallbacks describe the same 64 by 48 picture: 64 × 48 / 1e6 is 0.003072 megapixels.
        // Change them together.
        fake->megapixels.setFallback(64.0 * 48 / 1e6);
        fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
        model = makeModel();
        window = std::make_unique<MainWindow>(*model, delegate);
        window->resize(1100, 700);
    }
    // The window was built on references to the model, so it goes first. The model follows while
    // the fake and the settings of the base still exist.
    ~WindowFixture() {
        window.reset();
        model.reset();
    }
    /// What a published render of the master would set.
    void publish(int width, int height) {
        // The phase is set last, so that whatever reacts to ready finds the size and picture
        // already in place.
        model->setImageWidth(width);
        model->setImageHeight(height);
        model->setFitImage(velnor::app::testing::solid(width, height, QColor(60, 70, 120)));
        model->setPhase(AppModel::Phase::ready());
    }
    // Searches the current window at each call and gives null when no child of that type has the
    // name. Pointers from it die with the window.
    template <class T>
    T* child(const char* name) const {
        return window->findChild<T*>(name);
    }
    // Asks whether the widget would show inside the window, so its own hidden state counts and not
    // that of the window. A name that matches no widget also gives false.
    bool visible(const char* name) const {
        auto* widget = child<QWidget>(name);
        return widget && widget->isVisibleTo(window.get());
    }
};

}  // namespace

TEST(MainWindow, NothingOpenShowsTheWelcomeView) {
    WindowFixture fixture;
    MainWindow& window = *fixture.window;
    window.show();
    WindowFixture::settle();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Velnor"));
    EXPECT_EQ(window.shown(), MainWindow::Shown::welcome);
    EXPECT_EQ(fixture.child<QStackedWidget>("mainArea")->currentWidget(), &window.welcomeView());
    EXPECT_FALSE(fixture.visible("inspectorArea"));
    EXPECT_FALSE(fixture.visible("statusArea"));
    EXPECT_FALSE(fixture.visible("modePicker"));
    // The export button keeps its place with nothing open and is merely disabled, unlike the mode
    // picker, which is hidden.
    EXPECT_TRUE(fixture.visible("exportButton"));
    EXPECT_FALSE(fixture.child<QToolButton>("exportButton")->isEnabled());
    EXPECT_FALSE(fixture.child<QToolButton>("adjustmentsButton")->isEnabled());
    EXPECT_TRUE(window.windowFilePath().isEmpty());
    // The window hands its undo stack to both models.
    EXPECT_EQ(fixture.model->undoStack.data(), &window.undoStack());
    EXPECT_EQ(fixture.model->stack().undoStack(), &window.undoStack());
    velnor::app::testing::saveScreenshot(window, "main_window_welcome");
}

TEST(MainWindow, AStandaloneMasterIsAdjustedWithItsStatusBar) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    MainWindow& window = *fixture.window;
    window.show();
    fixture.model->open(docs.m42);
    WindowFixture::settle();
    EXPECT_EQ(window.shown(), MainWindow::Shown::adjust);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("M42.tiff"));
    EXPECT_EQ(window.windowFilePath(), QString::fromStdString(docs.m42.string()));
    EXPECT_FALSE(fixture.visible("statusArea"));  // no picture published yet

    fixture.publish(64, 48);
    WindowFixture::settle();
    EXPECT_TRUE(fixture.visible("statusBar"));
    EXPECT_EQ(fixture.child<QLabel>("pictureSize")->text(), QStringLiteral("64 × 48 px"));
    // The zoom figure after "Fit" depends on the room the layout leaves, so just the start of the
    // text is fixed.
    const QString zoom = fixture.child<QToolButton>("zoomMenu")->text();
    EXPECT_TRUE(zoom.startsWith(QStringLiteral("Fit "))) << zoom.toStdString();
    EXPECT_TRUE(fixture.visible("inspectorArea"));
    EXPECT_FALSE(fixture.visible("modePicker"));
    EXPECT_TRUE(fixture.child<QToolButton>("adjustmentsButton")->isEnabled());
    velnor::app::testing::saveScreenshot(window, "main_window_master");
}

TEST(MainWindow, AreasCrossFadeAndTheExportSymbolMoves) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    MainWindow& window = *fixture.window;
    window.show();
    // The animations need a window that is really on screen; a symbol button off screen skips its
    // own, as a later test shows.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    velnor::app::AreaCrossFade& fade = window.areaFade();
    EXPECT_FALSE(fade.isFading());

    // Opening a master cross-fades from the welcome view to the adjust workspace,
    // which takes input at once under the fading picture.
    fixture.model->open(docs.m42);
    // No events are processed after open, so the switch and the start of the fade must both happen
    // within that call.
    ASSERT_EQ(window.shown(), MainWindow::Shown::adjust);
    ASSERT_TRUE(fade.isFading());
    EXPECT_EQ(fade.animation()->duration(), 350);
    EXPECT_EQ(fade.animation()->easingCurve().type(), QEasingCurve::InOutQuad);
    // The fading picture is that of the old view. It starts near full opacity and thins out, so
    // soon after the start it must still be above one half.
    EXPECT_GT(fade.opacity(), 0.5);
    // The fade lies over the whole main area, so without this flag it would swallow clicks meant
    // for the new view beneath it.
    EXPECT_TRUE(fade.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(fade.geometry(), fixture.child<QStackedWidget>("mainArea")->rect());
    EXPECT_EQ(fixture.child<QStackedWidget>("mainArea")->currentIndex(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fade.isFading(); }, 5000));
    EXPECT_FALSE(fade.isVisible());

    // A landed chain run bounces the export symbol; an export swaps its symbol with a transition.
    auto* exportButton = fixture.child<velnor::app::SymbolButton>("exportButton");
    ASSERT_TRUE(exportButton);
    EXPECT_EQ(exportButton->symbol(), QStringLiteral("square.and.arrow.up"));
    // The spy has to exist before the animation is triggered, or its start goes unseen. The first
    // argument of stateChanged is the new state, which is why at(0) is read below.
    const auto started = [](QAbstractAnimation* animation) {
        return std::make_unique<QSignalSpy>(animation, &QAbstractAnimation::stateChanged);
    };
    const auto bounces = started(exportButton->bounceAnimation());
    // Opening the master may already have completed runs, so the wait is for a rise above this
    // count and not for a fixed number.
    const auto landed = fixture.model->chainCompletions();
    fixture.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(velnor::app::testing::waitUntil([&] { return fixture.model->chainCompletions() > landed; }));
    ASSERT_FALSE(bounces->isEmpty());
    EXPECT_EQ(bounces->front().at(0).value<QAbstractAnimation::State>(), QAbstractAnimation::Running);
    // Lets the bounce finish first, so that the symbol swap is watched on a button at rest.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exportButton->isBouncing(); }, 5000));
    const auto replaces = started(exportButton->replaceAnimation());
    fixture.model->setJustExported(true);
    WindowFixture::settle();
    EXPECT_EQ(exportButton->symbol(), QStringLiteral("checkmark.circle"));
    ASSERT_FALSE(replaces->isEmpty());
    EXPECT_EQ(replaces->front().at(0).value<QAbstractAnimation::State>(), QAbstractAnimation::Running);
    EXPECT_EQ(exportButton->replaceAnimation()->duration(), 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exportButton->isReplacing(); }, 5000));
    // At rest the button draws the new symbol alone.
    const QSize room = exportButton->iconSize();
    // Both pixmaps are rendered at the same size and compared as images, so any trace of the old
    // symbol left by the transition would show.
    EXPECT_EQ(exportButton->icon().pixmap(room).toImage(),
              velnor::app::symbolIcon(QStringLiteral("checkmark.circle")).pixmap(room).toImage());
}

TEST(SymbolButton, TheSpringSettlesAndTheBounceComesBack) {
    using velnor::app::SymbolButton;
    EXPECT_EQ(SymbolButton::spring(0), 0);
    EXPECT_EQ(SymbolButton::spring(1), 1);
    // A damping fraction of 0.85 overshoots a little and settles.
    double peak = 0;
    // Samples the curve at 101 evenly spaced points from 0 to 1. The peak must pass 1, which
    // proves an overshoot, but by less than 2 percent.
    for (int i = 0; i <= 100; ++i) peak = std::max(peak, SymbolButton::spring(i / 100.0));
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(peak, 1.02);
    EXPECT_NEAR(SymbolButton::spring(0.99), 1, 0.01);
    EXPECT_EQ(SymbolButton::bounceScale(0), 1);
    EXPECT_EQ(SymbolButton::bounceScale(1), 1);
    // The bounce starts and ends at full size. A quarter of the way in, the symbol has shrunk by
    // more than 15 percent.
    EXPECT_LT(SymbolButton::bounceScale(0.25), 0.85);

    // Off screen a new symbol shows at once.
    SymbolButton button;
    // This button is never shown, so neither the second symbol nor the bounce may start an
    // animation.
    button.setSymbol(QStringLiteral("square.and.arrow.up"));
    button.setSymbol(QStringLiteral("checkmark.circle"));
    EXPECT_FALSE(button.isReplacing());
    button.bounce();
    EXPECT_FALSE(button.isBouncing());
}

TEST(MainWindow, AProjectMasterOffersTheModePicker) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    MainWindow& window = *fixture.window;
    window.show();
    velnor::app::testing::openRead(*fixture.model, docs.m31.url());
    WindowFixture::settle();
    fixture.publish(64, 48);
    WindowFixture::settle();
    // The rest of the test rests on this shape: a master inside a project can be both stacked and
    // adjusted, which is why the picker appears here and not for a standalone file.
    ASSERT_EQ(fixture.model->documentShape(), AppModel::DocumentShape::projectMaster);
    EXPECT_TRUE(fixture.visible("modePicker"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("M31 · version 2"));
    EXPECT_TRUE(fixture.visible("exportButton"));

    QTest::mouseClick(fixture.child<QPushButton>("modeStack"), Qt::LeftButton);
    WindowFixture::settle();
    EXPECT_EQ(fixture.model->appMode(), AppModel::AppMode::stack);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Stack · M31 · version 2"));
    EXPECT_FALSE(fixture.visible("exportButton"));
    // The stack view isn't tied to one file, so the path that the window carried for the master is
    // cleared.
    EXPECT_TRUE(window.windowFilePath().isEmpty());
    EXPECT_TRUE(fixture.visible("stackStatusBar"));
    velnor::app::testing::saveScreenshot(window, "main_window_project_stack");

    fixture.model->stack().setPhase(StackModel::Phase::running("Stacking"));
    // Read straight after the phase change with no settling, so the toolbar must follow the stack
    // model within the call.
    EXPECT_FALSE(fixture.child<QPushButton>("modeAdjust")->isEnabled());
    EXPECT_TRUE(fixture.visible("stackProgress"));
    EXPECT_EQ(fixture.child<QWidget>("modePicker")->toolTip(), QStringLiteral("Adjust opens when the stack is done"));
    // A disabled button ignores clicks, so the stack must be idle again before the switch back to
    // Adjust.
    fixture.model->stack().setPhase(StackModel::Phase::idle());

    QTest::mouseClick(fixture.child<QPushButton>("modeAdjust"), Qt::LeftButton);
    WindowFixture::settle();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("M31 · version 2"));
    EXPECT_TRUE(fixture.visible("exportButton"));
}

TEST(MainWindow, TheStackStatusLineKeepsItsRecentLinesReadable) {
    WindowFixture fixture;
    fixture.window->show();
    StackModel& stack = fixture.model->stack();
    stack.newProject();
    for (const char* line : {"Not an image frame: notes.txt", "Not an image frame: photo.jpg",
                             "Measuring stars in 3 frames\u2026", "Measured 3 frames, all kept"})
        stack.log(line);
    WindowFixture::settle();
    ASSERT_TRUE(fixture.visible("stackStatusBar"));
    auto* bar = fixture.child<StackStatusBar>("stackStatusBar");
    // The line itself holds the latest entry alone; earlier ones move to the tooltip.
    EXPECT_EQ(bar->text(), QStringLiteral("Measured 3 frames, all kept"));
    // The skipped files, soon replaced as the shown line, are still there on hover.
    EXPECT_EQ(bar->toolTip(), QStringLiteral("Not an image frame: notes.txt\nNot an image frame: photo.jpg\n"
                                             "Measuring stars in 3 frames\u2026\nMeasured 3 frames, all kept"));
    for (int i = 0; i < 20; ++i) stack.log("line " + std::to_string(i));
    WindowFixture::settle();
    EXPECT_EQ(bar->toolTip().count(QLatin1Char('\n')), 11);
    EXPECT_TRUE(bar->toolTip().endsWith(QStringLiteral("line 19")));
}

TEST(MainWindow, HidingTheInspectorPersistsAcrossANewWindow) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    fixture.window->show();
    fixture.model->open(docs.m42);
    WindowFixture::settle();
    ASSERT_TRUE(fixture.visible("inspectorArea"));
    QTest::mouseClick(fixture.child<QToolButton>("adjustmentsButton"), Qt::LeftButton);
    EXPECT_FALSE(fixture.visible("inspectorArea"));

    // The new window is built before the old one is destroyed, and both use the same model and
    // delegate. Its inspector must start hidden from what was stored, since no widget state
    // carries over. Later lookups go to the new window because child() reads the member each time.
    fixture.window = std::make_unique<MainWindow>(*fixture.model, fixture.delegate);
    fixture.window->show();
    WindowFixture::settle();
    EXPECT_FALSE(fixture.visible("inspectorArea"));
    // The same button switches the inspector back on, so the stored choice isn't final.
    QTest::mouseClick(fixture.child<QToolButton>("adjustmentsButton"), Qt::LeftButton);
    EXPECT_TRUE(fixture.visible("inspectorArea"));
}

TEST(MainWindow, NewStackWithAMasterOpenAsksFirst) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    fixture.window->show();
    fixture.model->open(docs.m42);
    WindowFixture::settle();

    // With a document open this merely raises the question; nothing closes until it is confirmed.
    fixture.model->newStack();
    WindowFixture::settle();
    auto* box = fixture.window->findChild<QMessageBox*>("newStackConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Start a new stack? The current one closes. Anything already stacked stays "
                                          "under Open Recent."));
    // The master must still be open while the question stands, so that declining would lose
    // nothing.
    EXPECT_TRUE(fixture.model->document());
    auto* confirm = box->findChild<QPushButton*>("confirmNewStack");
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    WindowFixture::settle();
    EXPECT_FALSE(fixture.model->newStackConfirmationPending());
    EXPECT_FALSE(fixture.model->document());
    EXPECT_EQ(fixture.model->appMode(), AppModel::AppMode::stack);
}

TEST(MainWindow, ShowingTheWindowWiresTheDelegateAndReplaysQueuedOpens) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    // A stored last master gives the window something else to open at start, so the test can tell
    // that the queued file wins over it.
    fixture.settings.set("lastMaster", docs.m31.masterURL(2).string());
    // Queued before the window exists. As one call counts for one file, M42 is opened and the
    // project after it is ignored.
    fixture.delegate.openFiles({docs.m42, docs.m31.url()});
    fixture.window->show();
    WindowFixture::settle();
    ASSERT_TRUE(fixture.model->document());
    EXPECT_EQ(fixture.model->document()->master, docs.m42);  // not the last master
    // Tests that the hooks are set, not what they return; showing the window is what fills them
    // in.
    EXPECT_TRUE(fixture.delegate.isWorking);
    EXPECT_TRUE(fixture.delegate.onQuit);
}

TEST(MainWindow, ClosingQuitsAtOnceOrAfterTheGraceWhenWorking) {
    WindowFixture fixture;
    int terminated = 0;
    // Replaced before the close, so that the quit is counted here instead of ending the test
    // program.
    fixture.delegate.terminate = [&] { ++terminated; };
    fixture.window->show();
    WindowFixture::settle();
    EXPECT_TRUE(fixture.window->close());
    EXPECT_EQ(terminated, 1);

    // With an open in flight the close waits half a second, then the program ends.
    WindowFixture working;
    Documents docs(working.dir.path());
    int ended = 0;
    working.delegate.terminate = [&] { ++ended; };
    working.window->show();
    // Holds the open inside the fake, so it stays in flight for as long as the test needs.
    working.fake->opens.hold();
    working.model->open(docs.m42);
    // Set after show(), because showing the window installs its own isWorking and would overwrite
    // this one.
    working.delegate.isWorking = [] { return true; };
    // The close is refused for now and the window stays up. Once the clock has moved by quitGrace,
    // the delegate ends the program itself.
    EXPECT_FALSE(working.window->close());
    EXPECT_EQ(ended, 0);
    working.clock.advance(AppDelegate::quitGrace);
    EXPECT_EQ(ended, 1);
    // Lets the held open go before the fixture is torn down, so that nothing is left waiting in
    // the fake.
    working.fake->opens.release();
}

TEST(WelcomeView, ListsTheFirstFiveRecentsThatExist) {
    velnor::test::TempDir dir;
    std::vector<fs::path> documents;
    for (int i = 1; i <= 7; ++i) {
        documents.push_back(dir / ("M" + std::to_string(i) + ".tiff"));
        // M2 is listed but never written. The result is therefore M1, M3, M4, M5 and M6: missing
        // files are skipped before counting to five, and M7 falls beyond the limit.
        if (i != 2) velnor::test::writeFile(documents.back(), "x");
    }
    // A project is a folder, so the existence check has to accept directories as well as files.
    fs::create_directories(dir / "P.velnor");
    EXPECT_EQ(WelcomeView::existingRecents(documents),
              (std::vector<fs::path>{documents[0], documents[2], documents[3], documents[4], documents[5]}));
    EXPECT_EQ(WelcomeView::existingRecents({dir / "P.velnor", dir / "gone.velnor"}),
              std::vector<fs::path>{dir / "P.velnor"});
}

TEST(WelcomeView, ShowsRecentsAndADropOfAFolderStartsAStack) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    velnor::app::RecentDocuments(fixture.settings).note(docs.m42);
    velnor::app::RecentDocuments(fixture.settings).note(docs.m31.url());
    fixture.window->show();
    WindowFixture::settle();
    WelcomeView& welcome = fixture.window->welcomeView();
    QStringList titles;
    for (auto* link : welcome.findChildren<QPushButton*>("recentDocument")) titles << link->text();
    // The document noted last comes first.
    EXPECT_EQ(titles, (QStringList{"M31.velnor", "M42.tiff"}));
    velnor::app::testing::saveScreenshot(*fixture.window, "main_window_welcome_recents");

    // A folder of lights dropped on the view reaches the stacking model with no kind.
    const fs::path lights = fixture.dir / "lights";
    fs::create_directories(lights);
    // A single header card and no image data: enough for the file to be taken in as a frame here.
    velnor::test::writeFile(lights / "l1.fits", "SIMPLE  =                    T");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(lights.string()))});
    // The drag events are built by hand and sent straight to the view, enter before drop, as Qt
    // delivers them. Both must be accepted, or a real drop would be refused.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&welcome, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&welcome, &drop);
    EXPECT_TRUE(drop.isAccepted()) << lights;
    WindowFixture::settle();
    // The dropped folder was opened up: the one frame counted is the file inside it.
    EXPECT_EQ(fixture.model->stack().frames().size(), 1u);
}

TEST(MainWindow, QuittingWritesAChangedRecipe) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    int terminated = 0;
    fixture.delegate.terminate = [&] { ++terminated; };
    fixture.window->show();
    fixture.model->open(docs.m42);
    WindowFixture::settle();
    velnor::Recipe edited = fixture.model->recipe();
    edited.saturation = 0.8;
    fixture.model->setRecipe(edited);
    // Makes sure that the new value isn't on disk yet. Otherwise the check after closing would
    // pass without anything being written.
    ASSERT_NE(velnor::Recipe::read(velnor::Recipe::sidecarURL(docs.m42)).saturation, 0.8);

    fixture.window->close();
    // Read right after close() with no settling, so the recipe must be written before that call
    // returns and not by a later event.
    EXPECT_EQ(velnor::Recipe::read(velnor::Recipe::sidecarURL(docs.m42)).saturation, 0.8);
    EXPECT_EQ(terminated, 1);
}

TEST(MainWindow, TheStackingSensorCardEditsTheModelsSensor) {
    WindowFixture fixture;
    fixture.window->show();
    fixture.model->newStack();
    WindowFixture::settle();
    auto* choice = fixture.window->findChild<velnor::app::SensorChoice*>();
    ASSERT_TRUE(choice);
    // The card has to start from the model's value; the edit below then has to reach both the
    // model and the stored settings.
    EXPECT_EQ(choice->value(), fixture.model->sensor());
    choice->setValue("a7iv");
    EXPECT_EQ(fixture.model->sensor(), "a7iv");
    EXPECT_EQ(fixture.settings.string("sensor"), "a7iv");
}

TEST(MainWindow, GrowsBackToItsMinimumSizeWhenTheWindowSystemMakesItSmaller) {
    WindowFixture fixture;
    Documents docs(fixture.dir.path());
    MainWindow& window = *fixture.window;
    window.show();
    fixture.model->open(docs.m42);
    fixture.publish(64, 48);
    WindowFixture::settle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.minimumSize(), QSize(900, 600));
    // What a resize without a window manager does: the window system sets the size, no hint holds it.
    window.windowHandle()->resize(500, 300);
    // The correction comes through the event loop, so it is waited for, up to two seconds. A
    // failure prints the size that was reached.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() >= 900 && window.height() >= 600; }, 2000))
        << window.width() << " x " << window.height();
    // The widget and its native window each keep a size. This makes sure that the growth reached
    // the native one too and not just the widget's own record.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.windowHandle()->width() >= 900; }, 2000));
}
