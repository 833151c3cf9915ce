/*
 * Builds every menu once, in the constructor, and afterwards mostly switches items on and off.
 * Commands flow out: a triggered item calls the window model, the stacking model, the canvas or a
 * replaceable hook. State flows back: model signals call refresh(), which reads the models afresh
 * and keeps nothing of its own. Three parts stand outside that loop: Undo and Redo follow the undo
 * stack, the update item follows the current updater, and the recent list is thrown away and made
 * again by rebuildRecents().
 */
#include "app/shell/MenuBar.hpp"

#include <QAction>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUndoStack>

#include "app/model/CanvasState.hpp"
#include "app/model/AppModel.hpp"
#include "app/model/RecentDocuments.hpp"
#include "app/ground/Updater.hpp"
#include "app/stacking/StackModel.hpp"

namespace velnor::app {

namespace {

/// The help page's address when it reads as a web address.
std::optional<QUrl> helpPage(const QString& address) {
    // Strict parsing turns an address with characters a URL may not hold into an invalid one
    // instead of repairing it.
    const QUrl url(address, QUrl::StrictMode);
    // A relative text such as "help/index.html" is a valid URL but has no host, so validity alone
    // would let it through.
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return std::nullopt;
    return url;
}

}  // namespace

// The order inside matters: setUpdater() and refresh() use the item pointers without checking
// them, so they run only after the items exist. The window becomes the parent and deletes this
// object; the model and the undo stack are held by reference and must outlive its use of them.
MenuBar::MenuBar(QMainWindow& window, AppModel& model, QUndoStack& undoStack, Updater& updater,
                 const QString& helpAddress)
    : QObject(&window), window_(window), model_(model), undoStack_(undoStack) {
    setObjectName(QStringLiteral("menuBarCommands"));
    // The help item looks this hook up when it is triggered, so a replacement set later takes
    // effect.
    openWebPage = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    QMenuBar* bar = window.menuBar();
    // Makes a trigger handler for one zoom target. The canvas command is looked up at the click,
    // not here, so it may be installed or replaced after the menus are built; while there is none,
    // the item does nothing.
    auto zoom = [this](CanvasState::ZoomTarget target) {
        return [this, target] {
            if (model_.canvas().zoomCommand) model_.canvas().zoomCommand(target);
        };
    };

    // File
    fileMenu_ = bar->addMenu(QStringLiteral("&File"));
    fileMenu_->setObjectName(QStringLiteral("fileMenu"));
    newStack_ = add(fileMenu_, QStringLiteral("New Stack"), QStringLiteral("newStack"), [this] { model_.newStack(); });
    newStack_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    startStack_ = add(fileMenu_, QStringLiteral("Start Stack"), QStringLiteral("startStack"),
                      [this] { model_.stack().run(); });
    // Qt tells the main Return key from the keypad's Enter, so both are bound.
    startStack_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    QAction* open = add(fileMenu_, QStringLiteral("Open\u2026"), QStringLiteral("open"),
                        [this] { model_.presentOpenPanel(); });
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    recentMenu_ = fileMenu_->addMenu(QStringLiteral("Open Recent"));
    recentMenu_->setObjectName(QStringLiteral("recentMenu"));
    connect(recentMenu_, &QMenu::aboutToShow, this, &MenuBar::rebuildRecents);
    fileMenu_->addSeparator();
    saveRecipe_ = add(fileMenu_, QStringLiteral("Save Recipe"), QStringLiteral("saveRecipe"),
                      [this] { model_.saveRecipe(); });
    saveRecipe_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    loadRecipe_ = add(fileMenu_, QStringLiteral("Load Recipe\u2026"), QStringLiteral("loadRecipe"),
                      [this] { model_.presentLoadRecipePanel(); });
    loadRecipe_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    fileMenu_->addSeparator();
    copyCommand_ = add(fileMenu_, QStringLiteral("Copy CLI Command"), QStringLiteral("copyCLICommand"),
                       [this] { model_.copyCLICommand(); });
    copyCommand_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    export_ = add(fileMenu_, QStringLiteral("Export\u2026"), QStringLiteral("export"),
                  [this] { model_.presentExportPanel(); });
    export_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    share_ = add(fileMenu_, QStringLiteral("Share\u2026"), QStringLiteral("share"), [this] { model_.share(); });
    fileMenu_->addSeparator();
    // Closing the window runs the quit hook, which saves the recipe and stops the work.
    QAction* quit = add(fileMenu_, QStringLiteral("Quit"), QStringLiteral("quit"), [this] { window_.close(); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Without this, Qt guesses a role from the item's text on macOS and may move it to the
    // application menu. The same holds for Settings and Check for Updates.
    quit->setMenuRole(QAction::NoRole);

    // Edit
    editMenu_ = bar->addMenu(QStringLiteral("&Edit"));
    editMenu_->setObjectName(QStringLiteral("editMenu"));
    // The undo stack itself enables this action and adds the name of the next command to its text,
    // which is why refresh() leaves Undo and Redo alone.
    undo_ = undoStack_.createUndoAction(editMenu_, QStringLiteral("Undo"));
    undo_->setObjectName(QStringLiteral("undo"));
    undo_->setShortcut(QKeySequence::Undo);
    editMenu_->addAction(undo_);
    redo_ = undoStack_.createRedoAction(editMenu_, QStringLiteral("Redo"));
    redo_->setObjectName(QStringLiteral("redo"));
    redo_->setShortcut(QKeySequence::Redo);
    editMenu_->addAction(redo_);
    editMenu_->addSeparator();
    QAction* settings = add(editMenu_, QStringLiteral("Settings\u2026"), QStringLiteral("settings"), [this] {
        if (openSettings) openSettings();
    });
    settings->setMenuRole(QAction::NoRole);

    // View
    viewMenu_ = bar->addMenu(QStringLiteral("&View"));
    viewMenu_->setObjectName(QStringLiteral("viewMenu"));
    add(viewMenu_, QStringLiteral("Zoom to Fit"), QStringLiteral("zoomToFit"), zoom(CanvasState::ZoomTarget::fit()))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    add(viewMenu_, QStringLiteral("100%"), QStringLiteral("zoomActual"), zoom(CanvasState::ZoomTarget::actual()))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
    // On many keyboards plus is Shift with the equals key; binding equals as well lets the user
    // zoom in without Shift.
    add(viewMenu_, QStringLiteral("Zoom In"), QStringLiteral("zoomIn"), zoom(CanvasState::ZoomTarget::zoomIn()))
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    add(viewMenu_, QStringLiteral("Zoom Out"), QStringLiteral("zoomOut"), zoom(CanvasState::ZoomTarget::zoomOut()))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    viewMenu_->addSeparator();
    // Made by hand because add() drops the checked flag that the triggered signal carries, and
    // this item needs it.
    before_ = new QAction(QStringLiteral("Before"), this);
    before_->setObjectName(QStringLiteral("before"));
    before_->setCheckable(true);
    // Must be triggered, not toggled: setChecked() in refresh() emits toggled but not triggered,
    // so copying the model's state into the check mark does not call showBefore() again.
    connect(before_, &QAction::triggered, this, [this](bool on) { model_.showBefore(on); });
    viewMenu_->addAction(before_);
    viewMenu_->addSeparator();
    review_ = add(viewMenu_, QStringLiteral("Review Stack\u2026"), QStringLiteral("reviewStack"),
                  [this] { model_.reviewExclusions(); });

    // Help
    helpMenu_ = bar->addMenu(QStringLiteral("&Help"));
    helpMenu_->setObjectName(QStringLiteral("helpMenu"));
    if (const auto page = helpPage(helpAddress)) {
        // The address is copied into the handler, since the optional holding it ends with this
        // block.
        add(helpMenu_, QStringLiteral("Velnor Help"), QStringLiteral("help"), [this, url = *page] {
            if (openWebPage) openWebPage(url);
        })->setShortcut(QKeySequence(Qt::Key_F1));
    }
    checkForUpdates_ = add(helpMenu_, QStringLiteral("Check for Updates\u2026"), QStringLiteral("checkForUpdates"),
                           [this] {
                               // The pointer clears itself when the updater is destroyed, so a
                               // late click does nothing.
                               if (updater_) updater_->checkForUpdates();
                           });
    checkForUpdates_->setMenuRole(QAction::NoRole);
    // Needs checkForUpdates_, made just above, because it sets that item's state at once.
    setUpdater(updater);

    // Enabled states follow every value they read.
    const auto refreshOn = [this](auto* sender, auto signal) { connect(sender, signal, this, &MenuBar::refresh); };
    refreshOn(&model_, &AppModel::phaseChanged);
    refreshOn(&model_, &AppModel::documentChanged);
    refreshOn(&model_, &AppModel::cropSessionChanged);
    refreshOn(&model_, &AppModel::skyMaskSessionChanged);
    refreshOn(&model_, &AppModel::appModeChanged);
    refreshOn(&model_, &AppModel::recipeChanged);
    refreshOn(&model_, &AppModel::showingBeforeChanged);
    refreshOn(&model_, &AppModel::derivedChanged);
    // Start Stack, New Stack and Review Stack depend on the stacking model, whose changes the
    // window model's signals above need not report.
    StackModel& stack = model_.stack();
    refreshOn(&stack, &StackModel::phaseChanged);
    refreshOn(&stack, &StackModel::isProjectChanged);
    refreshOn(&stack, &StackModel::loadedRecordMasterChanged);
    refreshOn(&stack, &StackModel::versionsChanged);
    refreshOn(&stack, &StackModel::headerWaitChanged);
    refreshOn(&stack, &StackModel::framesChanged);
    refreshOn(&stack, &StackModel::outputURLChanged);
    refreshOn(&stack, &StackModel::mosaicChanged);
    refreshOn(&stack, &StackModel::loadedPackageChanged);
    // Blockers also read the file system; a menu about to open is always current.
    connect(fileMenu_, &QMenu::aboutToShow, this, &MenuBar::refresh);
    // The recent list is made again as File opens, before its submenu can show: a submenu that
    // once opened empty is not always asked again.
    connect(fileMenu_, &QMenu::aboutToShow, this, &MenuBar::rebuildRecents);
    connect(viewMenu_, &QMenu::aboutToShow, this, &MenuBar::refresh);
    // Fills the submenu once up front, so it has its contents before File is first opened.
    rebuildRecents();
    refresh();
}

// Makes an item and appends it to the menu. The item belongs to this object, as adding an action
// to a menu does not hand over ownership. The handler takes no arguments and so drops the signal's
// checked flag; `action` must hold a function, since calling an empty one throws.
QAction* MenuBar::add(QMenu* menu, const QString& title, const QString& name, std::function<void()> action) {
    auto* item = new QAction(title, this);
    item->setObjectName(name);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    menu->addAction(item);
    return item;
}

void MenuBar::setUpdater(Updater& updater) {
    // Cut first, or the earlier updater would go on switching the item. On the first call the
    // connection is still empty and this does nothing.
    disconnect(updaterConnection_);
    updater_ = &updater;
    updaterConnection_ = connect(&updater, &Updater::canCheckForUpdatesChanged, checkForUpdates_,
                                 [this](bool canCheck) { checkForUpdates_->setEnabled(canCheck); });
    // The signal reports changes only, so the present state has to be read once here.
    checkForUpdates_->setEnabled(updater.canCheckForUpdates());
}

// The stacking workspace has to be the one in view: a project without a master counts in either
// mode, a project with its master only in stack mode. With a master in adjust mode, for example,
// this is false even if the stack could run. Testing that first also spares the file system reads
// behind blocker().
bool MenuBar::startStackEnabled() const {
    const AppModel::DocumentShape shape = model_.documentShape();
    const bool stackShown = shape == AppModel::DocumentShape::projectOnly ||
                            (shape == AppModel::DocumentShape::projectMaster &&
                             model_.appMode() == AppModel::AppMode::stack);
    if (!stackShown) return false;
    const StackModel& stack = model_.stack();
    return !stack.blocker() && !stack.phase().isRunning() && !stack.isWaitingForHeaders();
}

// Reads each value again instead of taking it from the signal, so the order in which signals
// arrive does not matter and extra calls do no harm. An item whose state depends on a new value
// needs both a line here and a connection in the constructor.
void MenuBar::refresh() {
    const StackModel& stack = model_.stack();
    const bool stacking = stack.phase().isRunning();
    // A document still opening, or one that failed to open, has no recipe of its own yet.
    const bool hasDocument = model_.isDocumentOpen();
    const bool exportAvailable = model_.exportAvailable();
    newStack_->setEnabled(!stacking);
    startStack_->setEnabled(startStackEnabled());
    saveRecipe_->setEnabled(hasDocument);
    loadRecipe_->setEnabled(hasDocument);
    copyCommand_->setEnabled(hasDocument);
    export_->setEnabled(exportAvailable);
    share_->setEnabled(exportAvailable);
    before_->setEnabled(model_.beforeLook().has_value());
    // A click flips the mark before the model has answered; this brings it back to what the model
    // says.
    before_->setChecked(model_.showingBefore());
    review_->setEnabled(stack.loadedRecord().has_value() && !stacking);
}

void MenuBar::rebuildRecents() {
    // Deleted later: "Clear Menu" rebuilds the menu while its own signal runs.
    for (QAction* old : recentMenu_->actions()) {
        // Taken out at once, so old and new entries never stand side by side while the old objects
        // wait for the event loop to delete them. The loop runs over a copy of the action list,
        // which removal does not disturb.
        recentMenu_->removeAction(old);
        old->deleteLater();
    }
    // Read from the settings on each rebuild; no copy is kept here that could fall behind.
    const std::vector<std::filesystem::path> documents = RecentDocuments(model_.settings()).documents();
    for (const auto& document : documents) {
        QAction* item = recentMenu_->addAction(QString::fromStdString(document.filename().string()));
        item->setToolTip(QString::fromStdString(document.string()));
        // The whole path is copied into the handler, so two files with the same name in different
        // folders still open the right one after the local list is gone.
        connect(item, &QAction::triggered, this, [this, document] { model_.open(document); });
    }
    // With no documents the submenu stays empty, without a lone separator or a Clear Menu that has
    // nothing to clear.
    if (documents.empty()) return;
    recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(QStringLiteral("Clear Menu"));
    clear->setObjectName(QStringLiteral("clearRecents"));
    connect(clear, &QAction::triggered, this, [this] {
        RecentDocuments(model_.settings()).clear();
        rebuildRecents();
    });
}

}  // namespace velnor::app
