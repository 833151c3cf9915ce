/*
 * Drives the window's menu commands on a real MainWindow and model, with a scripted pipeline and a
 * manual clock in place of image work and real waiting. A test builds a MenuFixture, brings the
 * model into some state, triggers a QAction found by object name or sends its keys, then checks
 * the model, the files on disk or the dialog shown. Work that lands later is waited for with
 * waitUntil or settle, and delays are crossed by advancing the clock. Where a command asks a
 * question, a timer that answers it has to be queued before the trigger. The quit tests replace
 * the delegate's terminate hook with a counter, so the process lives on and can play a second
 * launch.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>
#include <QMessageBox>
#include <QTimer>
#include <QAbstractButton>
#include <QUndoStack>

#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/kit/SliderRow.hpp"
#include "app/model/AppModel.hpp"
#include "app/model/RecentDocuments.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/shell/MenuBar.hpp"
#include "app/ground/Updater.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/KeptMaster.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::app::AppDelegate;
using velnor::app::AppModel;
using velnor::app::MainWindow;
using velnor::app::MenuBar;
using velnor::app::StackModel;
using velnor::app::testing::Documents;
using velnor::app::testing::waitUntil;

namespace {

/// The real window and its menus on a model over the scripted pipeline.
struct MenuFixture : velnor::app::testing::ScriptedWindowModel {
    // Moves the user data folder into the temporary directory, so kept stacks land under dir/data.
    // It stands before the delegate and the window because members are built in order, and the
    // constructor body makes the model only after it is set.
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    Documents docs{dir.path()};
    // Runs on the fixture's manual clock, so a test gets past quitGrace or exportWait by advancing
    // the clock, with no real waiting.
    AppDelegate delegate{clock};
    std::unique_ptr<MainWindow> window;

    // The fallbacks go in before the model exists, so whatever it asks while being built or
    // opening a file already has an answer. The two agree: 64 x 48 is 3072 pixels, or 0.003072
    // megapixels.
    MenuFixture() {
        fake->megapixels.setFallback(64.0 * 48 / 1e6);
        fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
        model = makeModel();
        window = std::make_unique<MainWindow>(*model, delegate);
        window->resize(1100, 700);
        window->show();
        settle();
    }
    // Takes down the window before the model it refers to, and both before the delegate and the
    // data folder setting. Left to the language's order, the model would go last, since it is a
    // member of the base class.
    ~MenuFixture() {
        window.reset();
        model.reset();
    }
    // Searches the window's whole object tree by object name. A missing name records a failure but
    // does not stop the test, so the result can be null and callers that go on to use it may need
    // their own check.
    QAction* action(const char* name) const {
        auto* found = window->findChild<QAction*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    /// Opens M42, edits its contrast to 1.45 and puts a folder where its recipe
    /// file goes, so that the save at quit fails; gives the recipe file's path.
    fs::path editWithASaveThatWillFail() {
        openAndLand(docs.m42);
        velnor::Recipe recipe = model->recipe();
        recipe.contrast = 1.45;
        model->setRecipe(recipe);
        // Any recipe file is removed first, because create_directory cannot make a folder where a
        // regular file stands; removing a path that does not exist is no error. With a folder at
        // that path, a file can no longer be written there.
        const fs::path sidecar = velnor::Recipe::sidecarURL(docs.m42);
        fs::remove(sidecar);
        fs::create_directory(sidecar);
        return sidecar;
    }
    /// Keeps a stack of two lights that the project `name` on a full disk could
    /// not take, as a run does; gives the sentence the user was shown.
    std::string keepAStack(const std::string& name) {
        // Builds the note by hand and lets KeptMaster::keep choose where the image goes. Calling
        // it twice with different names leaves two separate stacks waiting.
        velnor::app::KeptMaster::Note note;
        // The lights are only named here, not created. Their count is what a later launch shows as
        // the stack's two frames.
        note.record.lights = {(dir / "l1.fits").string(), (dir / "l2.fits").string()};
        note.record.alignedCount = 2;
        // The name ends up inside this path, and a later test tells its two stacks apart by
        // looking for "M31" in it.
        note.place = "/media/night/" + name + ".velnor/masters/v1.tiff";
        note.sentence = "The master could not be written in /media/night/" + name +
                        ".velnor/masters: No space left on device; it is kept until you choose another place.";
        note.seconds = 61.0;
        // keep hands the callback the path to write, and a 4 x 3 image is enough, as the tests
        // look at the file's presence and not at its pixels.
        velnor::app::KeptMaster::keep(note, [](const fs::path& place) {
            velnor::TIFFWriter().writeLinear32F(velnor::ImageBuffer(4, 3), place);
        });
        return note.sentence;
    }
    /// Two light frames that exist, in a project with somewhere to keep it.
    void giveTheStackTwoLights() {
        // Replaces the frames the stack had. The files hold one word and are no complete FITS
        // images, which is enough here because only their presence is needed to clear the stack's
        // blocker.
        std::vector<velnor::app::StackFrame> frames;
        for (const char* name : {"l1.fits", "l2.fits"}) {
            velnor::test::writeFile(dir / name, "SIMPLE");
            velnor::app::StackFrame frame;
            frame.url = dir / name;
            frames.push_back(frame);
        }
        model->stack().setFrames(frames);
        settle();
    }
};

using Expected = std::map<std::string, bool>;

// Checks just the items named in the map, so one call can look at the few that a change should
// affect. An item that is not found has already failed in action() and is skipped, and the rest
// are still checked.
void expectEnabled(MenuFixture& f, const Expected& expected) {
    for (const auto& [name, enabled] : expected) {
        QAction* item = f.action(name.c_str());
        if (item) {
            EXPECT_EQ(item->isEnabled(), enabled) << name;
        }
    }
}

/// An updater whose readiness the test sets.
class ScriptedUpdater final : public velnor::app::Updater {
public:
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
    // The field changes before the signal goes out, so a slot that asks canCheckForUpdates() in
    // reply reads the new value. Writing canCheck directly changes the answer without telling
    // anyone.
    void set(bool value) {
        canCheck = value;
        Q_EMIT canCheckForUpdatesChanged(value);
    }
    bool canCheck = false;
    int checks = 0;
};

}  // namespace

TEST(MenuBar, EnabledStatesFollowTheWindow) {
    MenuFixture f;
    // Nothing open: the welcome view.
    expectEnabled(f, {{"startStack", false}, {"saveRecipe", false}, {"loadRecipe", false}, {"copyCLICommand", false},
                      {"export", false}, {"share", false}, {"before", false}, {"reviewStack", false},
                      {"newStack", true}, {"open", true}, {"zoomToFit", true}, {"zoomActual", true},
                      {"zoomIn", true}, {"zoomOut", true}, {"help", true}, {"quit", true}, {"settings", true}});
    EXPECT_TRUE(f.window->menuCommands().recentMenu()->menuAction()->isEnabled());

    // A stand-alone master, ready.
    f.openAndLand(f.docs.m42);
    expectEnabled(f, {{"saveRecipe", true}, {"loadRecipe", true}, {"copyCLICommand", true}, {"export", true},
                      {"share", true}, {"startStack", false}, {"newStack", true}});
    // Not ready, or an editor open: no export.
    f.model->setPhase(AppModel::Phase::running("Preparing"));
    expectEnabled(f, {{"export", false}, {"share", false}, {"saveRecipe", true}});
    f.model->setPhase(AppModel::Phase::ready());
    expectEnabled(f, {{"export", true}, {"share", true}});
    // A master that failed to open: nothing of it to save, load into or copy.
    f.fake->opens.fail(std::runtime_error("unreadable"));
    // The failure was scripted just before, so this open is the one that meets it. The open ends
    // later, hence the wait for the failed phase before the items are checked.
    f.model->open(f.dir / "bad.tiff");
    ASSERT_TRUE(waitUntil([&] { return f.model->phase().kind == AppModel::Phase::Kind::failed; }));
    expectEnabled(f, {{"saveRecipe", false}, {"loadRecipe", false}, {"copyCLICommand", false}, {"export", false}});

    // A project master in the adjust workspace, then in the stack workspace.
    f.openAndLand(f.docs.m31.url());
    ASSERT_EQ(f.model->documentShape(), AppModel::DocumentShape::projectMaster);
    f.model->setAppMode(AppModel::AppMode::adjust);
    f.giveTheStackTwoLights();
    // The message dereferences the optional blocker, which is sound because gtest evaluates the
    // streamed part only when the assertion fails, that is, when there is a blocker.
    ASSERT_FALSE(f.model->stack().blocker()) << *f.model->stack().blocker();
    // The stack has all it needs here, so Start Stack is off purely because the adjust workspace
    // is showing; the switch to the stack workspace below turns it on with the same two frames.
    expectEnabled(f, {{"startStack", false}, {"reviewStack", true}});
    f.model->setAppMode(AppModel::AppMode::stack);
    expectEnabled(f, {{"startStack", true}});
    // Still in the stack workspace, so this isolates the other condition: without frames there is
    // nothing to start, and giving the lights back enables the item again.
    f.model->stack().setFrames({});
    expectEnabled(f, {{"startStack", false}});
    f.giveTheStackTwoLights();
    expectEnabled(f, {{"startStack", true}});

    // A stack running.
    f.model->stack().setPhase(StackModel::Phase{StackModel::Phase::Kind::running, "Stacking"});
    expectEnabled(f, {{"newStack", false}, {"startStack", false}, {"reviewStack", false}});
    // A default-made phase is not a running one, so the three items that the run had switched off
    // must come back.
    f.model->stack().setPhase(StackModel::Phase{});
    expectEnabled(f, {{"newStack", true}, {"startStack", true}, {"reviewStack", true}});
    // Review Stack… asks for the review of the loaded stack.
    f.action("reviewStack")->trigger();
    EXPECT_TRUE(f.model->stackReview());
}

TEST(MenuBar, ShortcutsReachTheirCommands) {
    MenuFixture f;
    using K = QKeySequence;
    // Whole lists are compared, so an extra, missing or reordered shortcut fails, and an empty
    // list means the item must have none. For Redo only the platform's first binding is expected;
    // mid(0, 1) gives an empty list, not an error, where the platform has none.
    const std::map<std::string, QList<K>> expected{
        {"newStack", {K(Qt::CTRL | Qt::Key_N)}},
        {"startStack", {K(Qt::CTRL | Qt::Key_Return), K(Qt::CTRL | Qt::Key_Enter)}},
        {"open", {K(Qt::CTRL | Qt::Key_O)}},
        {"saveRecipe", {K(Qt::CTRL | Qt::Key_S)}},
        {"loadRecipe", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_O)}},
        {"copyCLICommand", {K(Qt::CTRL | Qt::SHIFT | Qt::Key_C)}},
        {"export", {K(Qt::CTRL | Qt::Key_E)}},
        {"share", {}},
        {"quit", {K(Qt::CTRL | Qt::Key_Q)}},
        {"zoomToFit", {K(Qt::CTRL | Qt::Key_0)}},
        {"zoomActual", {K(Qt::CTRL | Qt::Key_1)}},
        {"zoomIn", {K(Qt::CTRL | Qt::Key_Plus), K(Qt::CTRL | Qt::Key_Equal)}},
        {"zoomOut", {K(Qt::CTRL | Qt::Key_Minus)}},
        {"help", {K(Qt::Key_F1)}},
        {"undo", {K(K::Undo)}},
        {"redo", K::keyBindings(K::Redo).mid(0, 1)},
        {"before", {}},
        {"reviewStack", {}},
        {"checkForUpdates", {}},
    };
    for (const auto& [name, keys] : expected) {
        QAction* item = f.action(name.c_str());
        if (!item) continue;
        EXPECT_EQ(item->shortcuts(), keys) << name;
    }

    // The zoom items drive the canvas's zoom command while one is installed.
    std::vector<velnor::app::CanvasState::ZoomTarget> zooms;
    // Kept so that it can be put back at the end. The replacement captures the local vector by
    // reference, and that vector is destroyed before the fixture, so the lambda must not stay
    // installed.
    auto previous = f.model->canvas().zoomCommand;
    f.model->canvas().zoomCommand = [&](velnor::app::CanvasState::ZoomTarget target) { zooms.push_back(target); };
    // Ctrl+= is the second shortcut of Zoom In, so this shows that the alternative key works too.
    // Two commands go by key and two by trigger, and the recorded order must match: in, fit, out,
    // actual.
    QTest::keyClick(f.window.get(), Qt::Key_Equal, Qt::ControlModifier);
    QTest::keyClick(f.window.get(), Qt::Key_0, Qt::ControlModifier);
    f.action("zoomOut")->trigger();
    f.action("zoomActual")->trigger();
    using Z = velnor::app::CanvasState::ZoomTarget;
    EXPECT_EQ(zooms, (std::vector<Z>{Z::zoomIn(), Z::fit(), Z::zoomOut(), Z::actual()}));
    f.model->canvas().zoomCommand = nullptr;
    f.action("zoomIn")->trigger();  // no canvas: nothing happens
    f.model->canvas().zoomCommand = previous;

    // The shortcut of a disabled item does nothing; an enabled one runs.
    QTest::keyClick(f.window.get(), Qt::Key_S, Qt::ControlModifier);
    // rfind with position 0 matches only at the start of the text, so this says the last message
    // does not begin with "Recipe saved". The empty check comes first because back() on an empty
    // log is undefined.
    EXPECT_TRUE(f.model->statusLog().empty() || f.model->statusLog().back().rfind("Recipe saved", 0) != 0);
    f.openAndLand(f.docs.m42);
    QTest::keyClick(f.window.get(), Qt::Key_S, Qt::ControlModifier);
    // The message is waited for, as the save need not be finished when the key press returns.
    EXPECT_TRUE(waitUntil([&] { return f.model->statusLog().back() == "Recipe saved: M42.recipe.json"; }))
        << f.model->statusLog().back();
}

TEST(MenuBar, EditMenuNamesTheStepToUndo) {
    MenuFixture f;
    QAction* undo = f.action("undo");
    ASSERT_TRUE(undo);
    EXPECT_FALSE(undo->isEnabled());
    f.openAndLand(f.docs.m42);
    velnor::Recipe recipe = f.model->recipe();
    // Only this one field changes, so the undo step can be named after it: the menu has to read
    // "Undo Sky Target", and after undoing, "Redo Sky Target".
    recipe.skyTarget += 0.02;
    f.model->setRecipe(recipe);
    EXPECT_EQ(undo->text(), QStringLiteral("Undo Sky Target"));
    EXPECT_TRUE(undo->isEnabled());
    undo->trigger();
    EXPECT_EQ(f.action("redo")->text(), QStringLiteral("Redo Sky Target"));

    int opened = 0;
    // Puts a counter in place of the settings window, so the test sees the request without a
    // window opening.
    f.window->openSettings = [&] { ++opened; };
    f.action("settings")->trigger();
    EXPECT_EQ(opened, 1);
}

TEST(MenuBar, UndoAfterAFieldCommitsUndoesTheEdit) {
    MenuFixture f;
    f.openAndLand(f.docs.m42);
    velnor::app::SliderRow* contrast = nullptr;
    // The window can hold more rows than it shows, so the visible one with this key is picked; a
    // hidden row could not take the focus and typing that follow.
    for (auto* row : f.window->findChildren<velnor::app::SliderRow*>())
        if (row->descriptor().key == "contrast" && row->isVisible()) contrast = row;
    ASSERT_TRUE(contrast);
    const double before = f.model->recipe().contrast;
    QLineEdit* field = contrast->field();
    // Keyboard focus depends on the window being on screen and active, so both come before
    // setFocus; otherwise the typed keys and the hasFocus check below would not be dependable.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    f.window->activateWindow();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("1.3"));
    // While typing, Undo takes back the typing and leaves the recipe alone.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(f.model->recipe().contrast, before);
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("1.3"));
    // Return commits the text, which is the turning point: before it Ctrl+Z belongs to the field's
    // own typing, after it the same keys must reach the recipe's undo step.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(f.model->recipe().contrast, 1.3);
    EXPECT_EQ(f.action("undo")->text(), QStringLiteral("Undo Contrast"));
    ASSERT_TRUE(field->hasFocus());
    // Committed: the same keys undo the edit, as the Edit menu offers.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(f.model->recipe().contrast, before);
    // Uses whatever shortcut the Redo item carries, since that differs between platforms.
    QTest::keySequence(field, f.action("redo")->shortcut());
    EXPECT_DOUBLE_EQ(f.model->recipe().contrast, 1.3);
}

TEST(MenuBar, OpenRecentListsTheRecentDocumentsUntilCleared) {
    MenuFixture f;
    MenuBar& menus = f.window->menuCommands();
    // Sending the signal by hand makes the menu refresh its entries without being shown.
    Q_EMIT menus.recentMenu()->aboutToShow();
    EXPECT_TRUE(menus.recentMenu()->actions().isEmpty());

    f.openAndLand(f.docs.m42);
    f.openAndLand(f.docs.m31.url());
    // M31 was opened second, so it must come first. With the separator and Clear Menu the list has
    // four actions, and index 1, used below, is M42.
    Q_EMIT menus.recentMenu()->aboutToShow();
    QStringList titles;
    for (QAction* item : menus.recentMenu()->actions()) titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(titles, (QStringList{"M31.velnor", "M42.tiff", "-", "Clear Menu"}));

    // Choosing one opens it.
    menus.recentMenu()->actions()[1]->trigger();
    // (It becomes recent again once it has opened.)
    ASSERT_TRUE(waitUntil([&] {
        return f.model->document() && f.model->document()->master == f.docs.m42 && f.model->isDocumentOpen();
    }));

    // Clearing is checked in two places: a fresh RecentDocuments built on the same settings shows
    // that the stored list is empty, and the menu's actions show that it was emptied without
    // another aboutToShow.
    f.window->findChild<QAction*>("clearRecents")->trigger();
    MenuFixture::settle();
    EXPECT_TRUE(velnor::app::RecentDocuments(f.model->settings()).documents().empty());
    EXPECT_TRUE(menus.recentMenu()->actions().isEmpty());
}

TEST(MenuBar, OpenRecentOpenedWhileEmptyListsWhatIsOpenedSince) {
    MenuFixture f;
    MenuBar& menus = f.window->menuCommands();
    QMenu* file = menus.fileMenu();
    QMenu* recent = menus.recentMenu();
    // Opens File › Open Recent from the keyboard, as the user does, and reads what it lists.
    const auto openRecent = [&] {
        // popup returns at once, so the test must wait for the menu to be visible before keys can
        // go to it.
        file->popup(f.window->mapToGlobal(QPoint(20, 20)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 2000));
        file->setActiveAction(recent->menuAction());
        QTest::keyClick(file, Qt::Key_Right);
        // The result is dropped on purpose: on the first call the submenu is empty and may not
        // open at all, and that call expects an empty list.
        static_cast<void>(QTest::qWaitFor([&] { return recent->isVisible(); }, 500));
        QStringList titles;
        for (QAction* item : recent->actions())
            if (item->isVisible()) titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
        // Closes from the inside out, since the submenu has the keyboard while it is open. The
        // hide and settle that follow leave no menu up, so the next call starts from a closed one.
        if (recent->isVisible()) QTest::keyClick(recent, Qt::Key_Escape);
        if (file->isVisible()) QTest::keyClick(file, Qt::Key_Escape);
        file->hide();
        MenuFixture::settle();
        return titles;
    };
    EXPECT_EQ(openRecent(), QStringList());
    f.openAndLand(f.docs.m42);
    EXPECT_EQ(openRecent(), (QStringList{"M42.tiff", "-", "Clear Menu"}));
    f.openAndLand(f.docs.m31.url());
    EXPECT_EQ(openRecent(), (QStringList{"M31.velnor", "M42.tiff", "-", "Clear Menu"}));
}

TEST(MenuBar, CheckForUpdatesFollowsTheUpdater) {
    MenuFixture f;
    QAction* check = f.action("checkForUpdates");
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->isEnabled());  // the inactive updater never can

    ScriptedUpdater updater;
    // Set directly, without a signal, so the item can only become enabled if setUpdater asks the
    // updater for its current state. The later changes through set() test the signal instead.
    updater.canCheck = true;
    f.window->setUpdater(updater);
    EXPECT_TRUE(check->isEnabled());
    check->trigger();
    EXPECT_EQ(updater.checks, 1);
    updater.set(false);
    EXPECT_FALSE(check->isEnabled());
    updater.set(true);
    EXPECT_TRUE(check->isEnabled());
}

TEST(MenuBar, HelpIsLeftOutWithoutAReadableAddress) {
    struct Row {
        const char* address;
        bool present;
    };
    for (const Row& row : {Row{"https://example.org/help/", true}, Row{"", false}, Row{"not a url", false},
                           Row{"https://", false}}) {
        SCOPED_TRACE(row.address);
        MenuFixture f;
        velnor::app::InactiveUpdater updater;
        // The menus go on a bare window of their own, so the search for "help" cannot find the
        // item of the fixture's window. It is declared before the menus and therefore outlives
        // them.
        QMainWindow window;
        QUndoStack undo;
        MenuBar menus(window, *f.model, undo, updater, QString::fromLatin1(row.address));
        QAction* help = window.findChild<QAction*>("help");
        EXPECT_EQ(help != nullptr, row.present);
        if (!help) continue;
        QUrl opened;
        // Records the address in place of opening a browser, so the trigger can be checked for
        // passing on exactly the URL it was given.
        menus.openWebPage = [&](const QUrl& url) { opened = url; };
        help->trigger();
        EXPECT_EQ(opened, QUrl(QString::fromLatin1(row.address)));
    }
}

TEST(MenuBar, QuitClosesTheWindowSoTheQuitHookRuns) {
    MenuFixture f;
    f.openAndLand(f.docs.m42);
    velnor::Recipe recipe = f.model->recipe();
    recipe.contrast = 1.45;
    f.model->setRecipe(recipe);
    int terminated = 0;
    f.delegate.terminate = [&] { ++terminated; };
    f.action("quit")->trigger();
    MenuFixture::settle();
    // The clock has not been advanced since the edit, so the value in the file must come from the
    // save made at quit and not from a delayed autosave.
    EXPECT_EQ(velnor::Recipe::read(velnor::Recipe::sidecarURL(f.docs.m42)).contrast, 1.45);
    // Termination may have come already or may still be waiting out the grace period. The clock is
    // moved only in the second case, and either way the hook must have run exactly once.
    if (terminated == 0) f.clock.advance(AppDelegate::quitGrace);
    EXPECT_EQ(terminated, 1);
}

TEST(MenuBar, TheFileMenuOpen) {
    MenuFixture f;
    f.openAndLand(f.docs.m42);
    QMenu* file = f.window->menuCommands().fileMenu();
    file->popup(f.window->mapToGlobal(QPoint(8, 8)));
    // popup does not block, so the screenshot has to wait until the menu is really showing.
    ASSERT_TRUE(waitUntil([&] { return file->isVisible(); }));
    velnor::app::testing::saveScreenshot(*file, "menu_bar_file_menu");
    file->close();
}

TEST(MenuBar, TheToolbarsExportOpensTheExportPanel) {
    // Declared before the fixture because the model keeps a pointer to it, so it must be destroyed
    // after the model. The save panel only counts and does not call back with a path, so no export
    // starts and the second request finds the command still enabled.
    struct Panels final : velnor::app::PanelPresenter {
        int saves = 0;
        void chooseFile(const velnor::app::OpenPanelRequest&, std::function<void(fs::path)>) override {}
        void chooseSaveFile(const velnor::app::SavePanelRequest&, std::function<void(fs::path, std::size_t)>) override {
            ++saves;
        }
        void showExportDone(const QString&, std::function<void()>) override {}
    } panels;
    MenuFixture f;
    f.model->panels = &panels;
    f.openAndLand(f.docs.m42);
    auto* button = f.window->findChild<QToolButton*>("exportButton");
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled());
    // The toolbar button and the menu item must lead to the same panel, so the count goes to 1
    // with the click and to 2 with the trigger.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(panels.saves, 1);
    f.action("export")->trigger();
    EXPECT_EQ(panels.saves, 2);
}

TEST(MenuBar, AQuitWhoseSaveFailedWaitsForTheUsersChoice) {
    MenuFixture f;
    f.editWithASaveThatWillFail();
    // An export is being written, so the quit's answer is "later".
    f.fake->exports.hold();
    f.fake->exports.reply({f.dir / "M42-render.tiff"});
    f.model->exportTo(f.dir / "M42-render.tiff");
    int terminated = 0;
    f.delegate.terminate = [&] { ++terminated; };

    // Queues the answer ahead of the trigger: the question runs its own event loop, and the zero
    // timer fires inside it while trigger() has not yet returned. The button text is captured by
    // value because answerBox is over by then, and "&" is stripped because Qt marks access keys
    // with it.
    const auto answerBox = [&](const QString& button) {
        QTimer::singleShot(0, [&f, button] {
            auto* box = f.window->findChild<QMessageBox*>("quitSaveFailed");
            ASSERT_TRUE(box);
            for (QAbstractButton* candidate : box->buttons())
                if (candidate->text().remove(QLatin1Char('&')) == button) candidate->click();
        });
    };
    // Work in flight: a processing run and the pipeline's runs.
    f.model->setProcessRequest(velnor::app::AppModel::ProcessRequest{{}, "Preparing", 0.25, f.clock.now()});
    // The three epochs are taken together as one value: equal before and after means the runs were
    // left alone, different means quitting stopped something.
    const auto epochs = [&] { return std::tuple(f.fake->buildEpoch, f.fake->viewEpoch, f.fake->openEpoch); };
    const auto working = epochs();

    answerBox(QStringLiteral("Cancel"));
    f.action("quit")->trigger();
    // Goes past both waits at once, so a quit that was still pending after Cancel would end the
    // application here and fail the next check.
    f.clock.advance(AppDelegate::exportWait + AppDelegate::quitGrace);
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(f.window->isVisible());
    // Nothing was stopped: the user chose to stay.
    EXPECT_EQ(epochs(), working);
    EXPECT_TRUE(f.model->processRequest());
    EXPECT_TRUE(f.model->isWorking());

    answerBox(QStringLiteral("Quit Anyway"));
    f.action("quit")->trigger();
    EXPECT_NE(epochs(), working);
    EXPECT_FALSE(f.model->processRequest());
    EXPECT_EQ(terminated, 0);  // the export is still being written
    // Only now can the export finish. The quit then goes on once the model is no longer exporting,
    // after at most the grace period.
    f.fake->exports.release();
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    if (terminated == 0) f.clock.advance(AppDelegate::quitGrace);
    EXPECT_EQ(terminated, 1);
}

TEST(MenuBar, TheFailedSaveAtQuitKeepsTheEditsOnReturnAndNamesTheFile) {
    MenuFixture f;
    const fs::path sidecar = f.editWithASaveThatWillFail();
    int terminated = 0;
    f.delegate.terminate = [&] { ++terminated; };
    QString defaultButton, detail;
    // The locals can be captured by reference because the timer fires during the trigger below,
    // while they are still in scope.
    QTimer::singleShot(0, [&] {
        auto* box = f.window->findChild<QMessageBox*>("quitSaveFailed");
        ASSERT_TRUE(box);
        if (box->defaultButton()) defaultButton = box->defaultButton()->text().remove(QLatin1Char('&'));
        detail = box->informativeText();
        // Return, as a user in a hurry presses it.
        QTest::keyClick(box, Qt::Key_Return);
    });
    f.action("quit")->trigger();
    EXPECT_EQ(defaultButton, QStringLiteral("Cancel"));
    EXPECT_TRUE(detail.contains(QString::fromStdString(sidecar.string()))) << detail.toStdString();
    EXPECT_TRUE(detail.endsWith(QLatin1Char('.'))) << detail.toStdString();
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(f.window->isVisible());
    // Cancelling must leave the unsaved value in the model, as the file on disk could not take it.
    EXPECT_EQ(f.model->recipe().contrast, 1.45);
}

TEST(MenuBar, QuittingWithAKeptStackAsksKeepsItByDefaultAndTheNextLaunchOffersIt) {
    MenuFixture f;
    // A stack an earlier session could not write waits in the data folder.
    const std::string sentence = f.keepAStack("M31");
    const fs::path kept = velnor::app::KeptMaster::waiting().front().file();
    EXPECT_EQ(kept.parent_path(), f.dir / "data" / "velnor" / "kept");
    int terminated = 0;
    f.delegate.terminate = [&] { ++terminated; };

    // The launch offers it in the stacking workspace rather than the last master.
    f.model->reopenLastMasterIfIdle();
    // The stack was kept after the fixture's window had already started up, so the launch step was
    // called by hand above. The second launch further down finds the stack without that call.
    ASSERT_TRUE(f.model->stack().keptMaster());
    EXPECT_EQ(f.model->appMode(), AppModel::AppMode::stack);
    EXPECT_EQ(f.model->stack().phase(), StackModel::Phase::failed(sentence));
    f.settle();

    // Answers by key or by button name. A set key wins and the button is not looked at, so button
    // may be null only when a key is given.
    struct Answer {
        std::optional<int> key;
        const char* button = nullptr;
    };
    QString defaultButton, escapeButton;
    const auto answer = [&](Answer a) {
        // The answer is copied into the timer's lambda, since it is a parameter that is gone when
        // the timer fires; the two strings are locals of the test and can be filled by reference.
        QTimer::singleShot(0, [&f, &defaultButton, &escapeButton, a] {
            auto* box = f.window->findChild<QMessageBox*>("quitKeptMaster");
            ASSERT_TRUE(box);
            defaultButton = box->defaultButton() ? box->defaultButton()->text().remove(QLatin1Char('&')) : QString();
            escapeButton = box->escapeButton() ? box->escapeButton()->text().remove(QLatin1Char('&')) : QString();
            velnor::app::testing::saveScreenshot(*box, "quit-kept-master");
            if (a.key) QTest::keyClick(box, static_cast<Qt::Key>(*a.key));
            else box->findChild<QAbstractButton*>(a.button)->click();
        });
    };
    // Escape stays.
    answer({Qt::Key_Escape, nullptr});
    f.action("quit")->trigger();
    EXPECT_EQ(defaultButton, QStringLiteral("Keep and Quit"));
    EXPECT_EQ(escapeButton, QStringLiteral("Cancel"));
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(f.window->isVisible());
    // Return, as a user in a hurry presses it, quits and keeps the stack.
    answer({Qt::Key_Return, nullptr});
    f.action("quit")->trigger();
    EXPECT_EQ(terminated, 1);
    // The window goes before the model it refers to. With both gone, what the next launch offers
    // can only come from the data folder.
    f.window.reset();
    f.model.reset();
    EXPECT_TRUE(fs::exists(kept));

    // The next launch (a new window model over the same data folder) offers it again.
    f.model = f.makeModel();
    f.window = std::make_unique<MainWindow>(*f.model, f.delegate);
    f.window->show();
    f.settle();
    ASSERT_TRUE(f.model->stack().keptMaster());
    // The same file must come back with its two frames. The lights were only named in the note, so
    // the frames are rebuilt from that record.
    EXPECT_EQ(f.model->stack().keptMaster()->file(), kept);
    EXPECT_EQ(f.model->stack().frames().size(), 2u);
    // Discarding it is the user's explicit choice.
    answer({std::nullopt, "discardKeptMaster"});
    f.action("quit")->trigger();
    // The delegate outlives both windows, so the counter runs on from 1 to 2. Discarding has to
    // remove the image and its note together.
    EXPECT_EQ(terminated, 2);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(velnor::app::KeptMaster::notePath(kept)));
}

TEST(MenuBar, NewStackAndOpeningAProjectKeepEveryWaitingStackAndTheNextLaunchOffersTheNewest) {
    MenuFixture f;
    f.keepAStack("M31");
    const std::string newest = f.keepAStack("M33");
    std::vector<fs::path> kept;
    for (const auto& master : velnor::app::KeptMaster::waiting()) kept.push_back(master.file());
    ASSERT_EQ(kept.size(), 2u);
    // The M31 stack was kept an hour before the M33 one.
    const auto now = fs::file_time_type::clock::now();
    // The two were kept moments apart, so their order is made certain by dating the M31 note an
    // hour back. The order of waiting() follows the notes' times, which puts M33 at the front.
    for (const auto& master : velnor::app::KeptMaster::waiting())
        fs::last_write_time(velnor::app::KeptMaster::notePath(master.file()),
                            master.note().place.string().find("M31") != std::string::npos ? now - 1h : now);
    const fs::path m33 = velnor::app::KeptMaster::waiting().front().file();
    // Checks the image and the note of both stacks. It is called after each step that empties the
    // workspace or ends the session, so a deletion shows up at the step that caused it.
    const auto stillKept = [&] {
        for (const fs::path& file : kept) {
            EXPECT_TRUE(fs::exists(file)) << file;
            EXPECT_TRUE(fs::exists(velnor::app::KeptMaster::notePath(file))) << file;
        }
    };

    // The launch offers the newest and says how many more wait.
    f.model->reopenLastMasterIfIdle();
    f.settle();
    ASSERT_TRUE(f.model->stack().keptMaster());
    // Two stacks wait and one is offered, so the message is the M33 sentence followed by the text
    // for 1 more.
    EXPECT_EQ(f.model->stack().keptMaster()->file(), m33);
    EXPECT_EQ(f.model->stack().phase(),
              StackModel::Phase::failed(newest + " " + velnor::app::Strings::Stack::moreKeptMasters(1)));

    // New Stack asks, says the stack stays kept, and keeps it.
    QString question, detail;
    QTimer::singleShot(0, [&] {
        auto* box = f.window->findChild<QMessageBox*>("newStackConfirmation");
        ASSERT_TRUE(box);
        question = box->text();
        detail = box->informativeText();
        box->findChild<QAbstractButton*>("confirmNewStack")->click();
    });
    f.action("newStack")->trigger();
    // Waits for the confirmation to be over before reading the texts, which the timer's lambda
    // fills when it finds the box.
    ASSERT_TRUE(waitUntil([&] { return !f.model->newStackConfirmationPending(); }));
    f.settle();
    EXPECT_EQ(question.toStdString(), MainWindow::newStackQuestion);
    EXPECT_NE(detail.indexOf(QStringLiteral("stays kept")), -1) << detail.toStdString();
    // The workspace lets go of the stack, while its files stay on disk for a later launch.
    EXPECT_FALSE(f.model->stack().keptMaster());
    EXPECT_TRUE(f.model->stack().frames().empty());
    stillKept();

    // Opening a project empties the workspace again, and deletes nothing either.
    velnor::app::testing::openRead(*f.model, f.docs.m31.url());
    f.settle();
    stillKept();
    f.window.reset();
    f.model.reset();
    stillKept();

    // The next launch offers the newest again.
    f.model = f.makeModel();
    f.window = std::make_unique<MainWindow>(*f.model, f.delegate);
    f.window->show();
    f.settle();
    ASSERT_TRUE(f.model->stack().keptMaster());
    EXPECT_EQ(f.model->stack().keptMaster()->file(), m33);
}

TEST(MenuBar, APlainClickOnASliderLabelAfterAShortcutThatOpensADialogResetsNothing) {
    using velnor::app::SliderRow;
    MenuFixture f;
    f.openAndLand(f.docs.m42);
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
    // Looks the rows up afresh on every call, because which rows are visible can change as dialogs
    // come and go.
    const auto shownRows = [&] {
        std::vector<SliderRow*> rows;
        for (auto* row : f.window->findChildren<SliderRow*>())
            if (row->isVisible()) rows.push_back(row);
        return rows;
    };
    // Every shown slider away from its default, and stored.
    for (SliderRow* row : shownRows()) {
        // Compares in slider steps, so the new position is sure to differ from the default: a
        // default at step 5000 moves to 3333, and one at 3333 moves to 6666. Had a slider stayed
        // at its default, a reset would change nothing and go unseen.
        const int atDefault = row->sliderStep(row->descriptor().defaultValue);
        row->slider()->setValue(atDefault == 3333 ? 6666 : 3333);
    }
    f.clock.advance(velnor::app::AppModel::autosaveDelay + std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] {
        // Moves the clock on with each poll, so delays that begin while the test is waiting run
        // out as well.
        f.clock.advance(1s);
        return f.model->phase() == velnor::app::AppModel::Phase::ready() && f.model->exportAvailable();
    }));
    // The autosave writes on the project-file worker: its write is in before the sidecar is read.
    ASSERT_TRUE(waitUntil([&] { return f.model->savedRecipe() == f.model->recipe(); }));
    // The checks below loop over the shown rows, and with too few of them they would pass without
    // having clicked anything.
    ASSERT_GE(shownRows().size(), 4u);
    const fs::path sidecar = velnor::Recipe::sidecarURL(f.docs.m42);

    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    // The Ctrl key's release never arrives: the dialog has the keyboard when it is let go.
    // Quit last: its dialog asks only when the recipe cannot be saved.
    const Case cases[] = {
        {"Ctrl+E", Qt::Key_E, Qt::ControlModifier},
        {"Ctrl+O", Qt::Key_O, Qt::ControlModifier},
        {"Ctrl+Shift+O", Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier},
        {"Ctrl+N", Qt::Key_N, Qt::ControlModifier},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier},
    };
    int terminated = 0;
    f.delegate.terminate = [&] { ++terminated; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool quitting = c.key == Qt::Key_Q;
        if (quitting) {
            // Changes the recipe so that there is something to save at quit; together with the
            // folder put at the sidecar's path, that makes the question appear.
            velnor::Recipe dirty = f.model->recipe();
            dirty.saturation += 0.1;
            f.model->setRecipe(dirty);
            fs::remove(sidecar);
            fs::create_directory(sidecar);  // the save at quit fails, so quitting asks
            // Answered once it shows (Cancel): the quit waits in the dialog.
            auto* answer = new QTimer(f.window.get());
            // Repeats until the box is visible, since an early tick can come before it is shown.
            // It then cancels the quit and deletes the timer, so it answers once.
            QObject::connect(answer, &QTimer::timeout, answer, [&f, answer] {
                auto* box = f.window->findChild<QMessageBox*>("quitSaveFailed");
                if (!box || !box->isVisible()) return;
                box->reject();
                answer->deleteLater();
            });
            answer->start(10);
        }
        // The dialog of the previous case took the activation, and the shortcut only reaches the
        // window when it is active again.
        f.window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
        // In the quit case the sidecar is a folder and cannot be read as a file, so the stored
        // text is taken and compared only in the other cases.
        const std::string stored = quitting ? std::string() : velnor::test::readFile(sidecar);
        // Taken after the quit case's own edit, so the clicks are compared with the recipe as it
        // stands just before the key press. The full JSON is compared, so a change to any stored
        // field shows.
        const std::string recipe = f.model->recipe().toJSON().dump();
        // Only the press is sent. The release comes at the end of the case, so the clicks below
        // happen while the window has not seen the key go up.
        QTest::keyPress(f.window.get(), c.key, c.modifiers);
        MenuFixture::settle();
        // The quit question was already cancelled by the timer. The other shortcuts must have left
        // a modal dialog open, which is rejected so that the clicks can reach the window.
        if (!quitting) {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr) << "the shortcut opened no dialog";
            dialog->reject();
            MenuFixture::settle();
        }
        EXPECT_EQ(terminated, 0);
        for (SliderRow* row : shownRows()) {
            const std::string label = row->descriptor().label;
            EXPECT_EQ(row->labelText().toStdString(), label) << "a shortcut key turned the label";
            // Clicks what the user would hit at that spot: the reset button if the row is showing
            // one, otherwise the label. The point is 4 pixels from the left edge at half height,
            // and the click carries no modifier.
            QWidget* target = row->resetButton()->isVisible() ? static_cast<QWidget*>(row->resetButton()) : row->label();
            QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(4, target->height() / 2));
            EXPECT_EQ(f.model->recipe().toJSON().dump(), recipe) << "a plain click on " << label << " reset it";
        }
        // Gives a wrongly made change time to be autosaved, so that it would show in the file and
        // not only in the model.
        f.clock.advance(velnor::app::AppModel::autosaveDelay + std::chrono::seconds(1));
        MenuFixture::settle();
        if (!quitting) {
            EXPECT_EQ(velnor::test::readFile(sidecar), stored) << "autosave stored something new";
        }
        // Lets the key go before the next case, so that one shortcut's held key does not carry
        // over into the next.
        QTest::keyRelease(f.window.get(), c.key, c.modifiers);
    }
}
