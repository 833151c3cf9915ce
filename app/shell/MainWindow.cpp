/*
 * Builds the main window around the model and keeps it in step with it. The constructor makes the
 * toolbar, the menu, the stacked pages and the inspector column, then connects model signals to
 * `refresh`, which works out the whole visible state anew from the model. User actions go the
 * other way: they call the model, whose signals lead back to `refresh`. Showing the window wires
 * it to the application delegate, and closing it runs the quit sequence, which may ask about a
 * stacked master or a failed save before the delegate is allowed to end the program.
 */
#include "app/shell/MainWindow.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUndoStack>
#include <QVBoxLayout>

#include <iostream>

#include "app/ground/Strings.hpp"
#include "app/canvas/PreviewArea.hpp"
#include "app/inspector/AdjustColumn.hpp"
#include "app/kit/Panel.hpp"
#include "app/shell/DialogPanelPresenter.hpp"
#include "app/model/AppModel.hpp"
#include "app/review/StackReviewWindow.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/AreaCrossFade.hpp"
#include "app/kit/AreaDivider.hpp"
#include "app/shell/MenuBar.hpp"
#include "app/kit/SegmentButton.hpp"
#include "app/shell/StatusBar.hpp"
#include "app/kit/SymbolButton.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/ground/Updater.hpp"
#include "app/shell/WelcomePane.hpp"
#include "app/kit/WindowPlacement.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackArea.hpp"
#include "app/workspace/StackInspectorView.hpp"
#include "app/workspace/StackOutputCard.hpp"
#include "app/workspace/StackSettingCards.hpp"

namespace velnor::app {

namespace {

constexpr int mainAreaMinimum = 480;

/// Puts `widget` in place of whatever the stacked widget held at `index`.
void replacePage(QStackedWidget& stack, int index, QWidget* widget) {
    // The old page and whether it was current are read first, because the insertion pushes the old
    // page to `index + 1` and the current index moves along with it. Removing it then leaves the
    // choice of the current page to Qt, so the last line selects the new one again.
    QWidget* old = stack.widget(index);
    const bool wasCurrent = stack.currentIndex() == index;
    stack.insertWidget(index, widget);
    if (old) {
        stack.removeWidget(old);
        // Removal from the stack does not delete a page. Deletion waits for the event loop, so a
        // page may be replaced from within one of its own handlers.
        old->deleteLater();
    }
    if (wasCurrent) stack.setCurrentIndex(index);
}

QWidget* emptyArea(QWidget* parent, const char* name) {
    auto* area = new QWidget(parent);
    area->setObjectName(name);
    return area;
}

}  // namespace

// The order matters: the model gets its undo stack and dialogs before any view is made on it, and
// the closing `refresh` touches nearly every widget, so all of them must exist by then.
MainWindow::MainWindow(AppModel& model, AppDelegate& delegate, QWidget* parent)
    : QMainWindow(parent), model_(model), delegate_(delegate) {
    setObjectName("mainWindow");
    setWindowTitle(QStringLiteral("Velnor"));
    setMinimumSize(900, 600);
    // The window's background is `Panel::background`, the window colour of the application's palette: it is
    // not set here, so it follows every change of appearance.

    undoStack_ = new QUndoStack(this);
    model_.undoStack = undoStack_;
    model_.stack().setUndoStack(undoStack_);
    // Only the placeholder presenter is replaced; one that was set on the model beforehand stays
    // in use.
    if (model_.panels == &PanelPresenter::none()) model_.panels = &DialogPanelPresenter::standard();

    buildToolbar();
    // A replaceable hook: the export button reads it at each click, and `refresh` disables the
    // button while it is empty.
    presentExportPanel = [this] { model_.presentExportPanel(); };
    inactiveUpdater_ = new InactiveUpdater(this);
    menuCommands_ = new MenuBar(*this, model_, *undoStack_, *inactiveUpdater_);
    // The hook is looked up when the command runs, so `openSettings` may be set after the window
    // is built.
    menuCommands_->openSettings = [this] {
        if (openSettings) openSettings();
    };

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("windowSplitter");
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);

    auto* mainColumn = new QWidget(splitter_);
    mainColumn->setObjectName("mainColumn");
    auto* column = new QVBoxLayout(mainColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new AreaDivider(mainColumn));
    mainArea_ = new QStackedWidget(mainColumn);
    mainArea_->setObjectName("mainArea");
    mainArea_->setMinimumSize(mainAreaMinimum, mainAreaMinimum);
    welcome_ = new WelcomeView(model_, mainArea_);
    welcome_->openMaster = [this] { model_.presentOpenPanel(); };
    stackArea_ = new StackArea(model_.stack(), mainArea_);
    previewArea_ = new PreviewArea(model_, mainArea_);
    // The page order is fixed: `refresh` uses the number of the `Shown` value as the page index,
    // and `setStackArea` and `setPreviewArea` replace pages 1 and 2. Reordering these calls would
    // show the wrong area.
    mainArea_->addWidget(welcome_);
    mainArea_->addWidget(stackArea_);
    mainArea_->addWidget(previewArea_);
    areaFade_ = new AreaCrossFade(*mainArea_);
    column->addWidget(mainArea_, 1);

    statusArea_ = new QStackedWidget(mainColumn);
    statusArea_->setObjectName("statusArea");
    noStatus_ = emptyArea(statusArea_, "noStatus");
    statusBar_ = new StatusBar(model_, statusArea_);
    stackStatusBar_ = new StackStatusBar(statusArea_);
    statusArea_->addWidget(noStatus_);
    statusArea_->addWidget(statusBar_);
    statusArea_->addWidget(stackStatusBar_);
    column->addWidget(statusArea_);

    inspectorArea_ = new QStackedWidget(splitter_);
    inspectorArea_->setObjectName("inspectorArea");
    inspectorArea_->setMinimumWidth(inspectorMinimumWidth);
    inspectorArea_->setMaximumWidth(inspectorMaximumWidth);
    auto* adjustInspector = new InspectorView(model_, inspectorArea_);
    // The outside-tool rows' note leads to the Settings window.
    adjustInspector->setOpenSettings([this] {
        if (openSettings) openSettings();
    });
    adjustInspector_ = adjustInspector;
    // The stacking inspector's sensor card edits the window model's sensor.
    sensorChoice_ = new SensorChoice(model_.sensor(), this);
    connect(sensorChoice_, &SensorChoice::valueChanged, this, [this](const std::string& value) {
        // Writing only a differing value ends the circle in which a model change sets the choice
        // and the choice reports back to the model.
        if (model_.sensor() != value) model_.setSensor(value);
    });
    const auto followSensor = [this] { sensorChoice_->setValue(model_.sensor()); };
    connect(&model_, &AppModel::recipeChanged, this, followSensor);
    connect(&model_, &AppModel::nextSensorChanged, this, followSensor);
    connect(&model_, &AppModel::documentChanged, this, followSensor);
    auto* stackInspector = new StackInspectorView(model_.stack(), *sensorChoice_, inspectorArea_);
    stackInspector->setProjectCard(new StackOutputCard(model_.stack(), [this] { model_.reviewExclusions(); }));
    stackInspector_ = stackInspector;
    stackInspector_->setObjectName("stackInspector");
    // A hook for the window that `refreshReview` opens; if it is empty or returns null, a plain
    // window is used instead.
    makeReviewWindow = [this] { return new StackReviewWindow(model_); };
    // Page 0 is Adjust and page 1 is Stack, the reverse of their order in the main area; `refresh`
    // and the two inspector setters depend on it.
    inspectorArea_->addWidget(adjustInspector_);
    inspectorArea_->addWidget(stackInspector_);

    splitter_->addWidget(mainColumn);
    splitter_->addWidget(inspectorArea_);
    // Extra width goes to the main column when the window grows, while the inspector keeps its
    // width.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->setSizes({1000, inspectorIdealWidth});
    setCentralWidget(splitter_);
    resize(1280, 800);

    // Not deferred, whatever its name says: it runs inside the signal's emission, so a change that
    // emits several of these signals refreshes several times. That is harmless because `refresh`
    // only reads the model and sets widgets.
    const auto refreshLater = [this] { refresh(); };
    connect(&model_, &AppModel::derivedChanged, this, refreshLater);
    connect(&model_, &AppModel::appModeChanged, this, refreshLater);
    connect(&model_, &AppModel::documentChanged, this, refreshLater);
    connect(&model_, &AppModel::imageWidthChanged, this, refreshLater);
    connect(&model_, &AppModel::imageHeightChanged, this, refreshLater);
    connect(&model_, &AppModel::phaseChanged, this, refreshLater);
    connect(&model_, &AppModel::cropSessionChanged, this, refreshLater);
    connect(&model_, &AppModel::skyMaskSessionChanged, this, refreshLater);
    connect(&model_, &AppModel::justExportedChanged, this, refreshLater);
    // Each landed chain run bounces the export symbol once.
    connect(&model_, &AppModel::chainCompletionsChanged, this, [this] { exportButton_->bounce(); });
    connect(&model_, &AppModel::stackReviewChanged, this, [this] { refreshReview(); });
    connect(&model_, &AppModel::newStackConfirmationPendingChanged, this, [this] { refreshConfirmation(); });
    StackModel& stack = model_.stack();
    connect(&stack, &StackModel::phaseChanged, this, refreshLater);
    connect(&stack, &StackModel::statusLogChanged, this, refreshLater);
    connect(&stack, &StackModel::isProjectChanged, this, refreshLater);
    connect(&stack, &StackModel::loadedPackageChanged, this, refreshLater);
    connect(&stack, &StackModel::loadedRecordMasterChanged, this, refreshLater);
    connect(&stack, &StackModel::versionsChanged, this, refreshLater);
    connect(&stack, &StackModel::outputURLChanged, this, refreshLater);
    refresh();
    reviewSeen_ = true;
    // A review the model already holds at this point counts as shown, so only one with a different
    // id opens the review window later.
    shownReviewId_ = model_.stackReview() ? std::optional(model_.stackReview()->id) : std::nullopt;
}

MainWindow::~MainWindow() {
    // The review window is made without a parent, so Qt's child ownership does not delete it along
    // with this window.
    if (reviewWindow_) delete reviewWindow_.data();
}

void MainWindow::buildToolbar() {
    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName("toolbar");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // With the toggle action disabled and the context menu blocked, the user cannot hide the
    // toolbar and lose the mode picker and export button.
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);

    auto* leading = new QWidget(toolbar);
    // This spacer and the trailing one grow alike and hold the mode picker in the middle of the
    // room the buttons at the right leave.
    leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(leading);

    modeGroup_ = new QWidget(toolbar);
    modeGroup_->setObjectName("modePicker");
    auto* modeRow = new QHBoxLayout(modeGroup_);
    modeRow->setContentsMargins(0, 0, 0, 0);
    modeRow->setSpacing(0);
    modeButtons_ = new QButtonGroup(modeGroup_);
    modeButtons_->setExclusive(true);
    const std::pair<AppModel::AppMode, const char*> modes[] = {{AppModel::AppMode::stack, "Stack"},
                                                                {AppModel::AppMode::adjust, "Adjust"}};
    const int count = static_cast<int>(std::size(modes));
    for (int index = 0; index < count; ++index) {
        const auto& [mode, title] = modes[index];
        auto* button =
            new SegmentButton(QString::fromUtf8(title), SegmentButton::placeAt(index, count), modeGroup_);
        button->setObjectName(QStringLiteral("mode") + QString::fromUtf8(title));
        // The button's id is the mode's own number, so a click can be cast back to a mode and
        // `refresh` can find the button for the current one.
        modeButtons_->addButton(button, static_cast<int>(mode));
        modeRow->addWidget(button);
    }
    stackProgress_ = new QProgressBar(modeGroup_);
    stackProgress_->setObjectName("stackProgress");
    // An empty range makes the bar show a moving busy sign, as no share of the work is known here.
    stackProgress_->setRange(0, 0);
    stackProgress_->setTextVisible(false);
    stackProgress_->setFixedSize(60, 8);
    modeRow->addSpacing(8);
    modeRow->addWidget(stackProgress_);
    // `idClicked` comes from clicks only, so the `setChecked` call in `refresh` does not feed back
    // into the model.
    connect(modeButtons_, &QButtonGroup::idClicked, this,
            [this](int id) { model_.setAppMode(static_cast<AppModel::AppMode>(id)); });
    // A widget in a toolbar is shown or hidden through its action, so the action is kept for
    // `refresh`; calling `setVisible` on the widget itself would not do.
    modeAction_ = toolbar->addWidget(modeGroup_);

    auto* trailing = new QWidget(toolbar);
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(trailing);

    exportButton_ = new SymbolButton(toolbar);
    exportButton_->setObjectName("exportButton");
    exportButton_->setText(QStringLiteral("Export"));
    exportButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    exportButton_->setToolTip(QStringLiteral("Write the render and its recipe next to the master"));
    connect(exportButton_, &QToolButton::clicked, this, [this] {
        if (presentExportPanel) presentExportPanel();
    });
    exportAction_ = toolbar->addWidget(exportButton_);

    adjustmentsButton_ = new QToolButton(toolbar);
    adjustmentsButton_->setObjectName("adjustmentsButton");
    adjustmentsButton_->setText(QStringLiteral("Adjustments"));
    adjustmentsButton_->setIcon(symbolIcon(QStringLiteral("sidebar.trailing")));
    adjustmentsButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    adjustmentsButton_->setToolTip(QStringLiteral("Show or hide the adjustments panel"));
    adjustmentsButton_->setAccessibleName(QStringLiteral("Adjustments"));
    connect(adjustmentsButton_, &QToolButton::clicked, this, [this] {
        // A setting that was never written counts as shown, the same default as in
        // `inspectorPresented`.
        const bool shown = model_.settings().boolean(inspectorShownKey).value_or(true);
        setInspectorShown(!shown);
    });
    toolbar->addWidget(adjustmentsButton_);
}

// The document's shape decides alone in three cases. Only a master that belongs to a project
// leaves the choice between the two areas to the app mode.
MainWindow::Shown MainWindow::shown() const {
    switch (model_.documentShape()) {
        case AppModel::DocumentShape::nothing: return Shown::welcome;
        case AppModel::DocumentShape::projectOnly: return Shown::stack;
        case AppModel::DocumentShape::standaloneMaster: return Shown::adjust;
        case AppModel::DocumentShape::projectMaster:
            return model_.appMode() == AppModel::AppMode::stack ? Shown::stack : Shown::adjust;
    }
    return Shown::welcome;
}

QString MainWindow::derivedTitle() const {
    switch (shown()) {
        case Shown::stack: {
            const auto name = model_.stack().documentName();
            return name ? QStringLiteral("Stack · ") + QString::fromStdString(*name) : QStringLiteral("New Stack");
        }
        case Shown::adjust:
            return model_.document() ? QString::fromStdString(model_.document()->name()) : QStringLiteral("Velnor");
        case Shown::welcome: return QStringLiteral("Velnor");
    }
    return QStringLiteral("Velnor");
}

// The stored preference is left alone on the welcome view and merely has no effect there, so the
// column returns as the user left it once a document is open.
bool MainWindow::inspectorPresented() const {
    return shown() != Shown::welcome && model_.settings().boolean(inspectorShownKey).value_or(true);
}

void MainWindow::setInspectorShown(bool shownNow) {
    // Beside the welcome view there is no column to show or hide.
    if (shown() == Shown::welcome) return;
    model_.settings().set(inspectorShownKey, shownNow);
    // No signal connected here reports a change of this setting, so the window has to be refreshed
    // by hand.
    refresh();
}

bool MainWindow::adjustActionsEnabled() const { return shown() == Shown::adjust && model_.exportAvailable(); }

// Sets each widget from the model's present state and keeps no record of what changed, so it can
// be called at any time and in any number. A new piece of visible state belongs here, and its
// change signal in the constructor's list.
void MainWindow::refresh() {
    const Shown now = shown();
    areaFade_->switchTo(static_cast<int>(now));

    // The Adjust bar needs an image with a width; until there is one, the empty page is chosen and
    // the whole status area is hidden.
    if (now == Shown::adjust && model_.imageWidth() >= 1) statusArea_->setCurrentWidget(statusBar_);
    else if (now == Shown::stack) statusArea_->setCurrentWidget(stackStatusBar_);
    else statusArea_->setCurrentWidget(noStatus_);
    statusArea_->setVisible(statusArea_->currentWidget() != noStatus_);
    const auto& stackLog = model_.stack().statusLog();
    stackStatusBar_->setText(stackLog.empty() ? QString() : QString::fromStdString(stackLog.back()));
    // The line shown is soon replaced (files skipped while adding, say): the recent lines stay readable on hover.
    QStringList recent;
    // Starts at most twelve lines before the end: a log of 15 lines begins at index 3, a log of 5
    // at its first line. The size is checked first because stepping back past the beginning is not
    // allowed.
    for (auto line = stackLog.size() > 12 ? stackLog.end() - 12 : stackLog.begin(); line != stackLog.end(); ++line)
        recent << QString::fromStdString(*line);
    stackStatusBar_->setToolTip(recent.join(QLatin1Char('\n')));

    // The welcome view also selects page 0, which does not show, since the next line hides the
    // column there.
    inspectorArea_->setCurrentIndex(now == Shown::stack ? 1 : 0);
    inspectorArea_->setVisible(inspectorPresented());

    const bool stacking = model_.stack().phase().kind == StackModel::Phase::Kind::running;
    const bool pickerPresent = model_.documentShape() == AppModel::DocumentShape::projectMaster;
    modeAction_->setVisible(pickerPresent);
    // The mode cannot be switched by click while a stack is running; the tooltip set below tells
    // the user why.
    for (QAbstractButton* button : modeButtons_->buttons()) button->setEnabled(!stacking);
    if (QAbstractButton* current = modeButtons_->button(static_cast<int>(model_.appMode()))) current->setChecked(true);
    stackProgress_->setVisible(stacking);
    modeGroup_->setToolTip(stacking ? QStringLiteral("Adjust opens when the stack is done")
                                    : QStringLiteral("Stack builds the master, Adjust tunes it"));

    // On the welcome view the button stays visible but disabled, as `adjustActionsEnabled` asks
    // for the Adjust area; in the Stack area it is gone altogether.
    exportAction_->setVisible(now != Shown::stack);
    exportButton_->setEnabled(adjustActionsEnabled() && presentExportPanel != nullptr);
    exportButton_->setSymbol(model_.justExported() ? QStringLiteral("checkmark.circle")
                                                   : QStringLiteral("square.and.arrow.up"));
    adjustmentsButton_->setEnabled(model_.documentShape() != AppModel::DocumentShape::nothing);

    setWindowTitle(derivedTitle());
    // The path accompanies the title and does not replace it, because Qt prefers a title that was
    // set. Outside Adjust an empty path clears the last master's.
    setWindowFilePath(now == Shown::adjust && model_.document()
                          ? QString::fromStdString(model_.document()->url().string())
                          : QString());
}

// Acts only when the review's id changes, so repeated signals for one review do not keep raising
// its window. When the review goes away the remembered id is cleared, and the same id would open
// the window again later; the window itself is not closed here.
void MainWindow::refreshReview() {
    std::optional<std::string> id = model_.stackReview() ? std::optional(model_.stackReview()->id) : std::nullopt;
    if (id == shownReviewId_) return;
    shownReviewId_ = id;
    if (!id) return;
    // An existing window is used again for the next review, and only the first one has to make it.
    if (!reviewWindow_) {
        // The review window sizes itself to the review it shows.
        QWidget* window = makeReviewWindow ? makeReviewWindow() : nullptr;
        if (!window) {
            window = new QWidget(nullptr, Qt::Window);
            window->setObjectName("stackReviewWindow");
            window->resize(StackReviewWindow::defaultWidth, StackReviewWindow::defaultHeight);
        }
        window->setWindowTitle(QStringLiteral("Stack Review"));
        reviewWindow_ = window;
    }
    // Wholly on the main window's screen, even when it was last shown on a larger one.
    WindowPlacement::placeOnOwnerScreen(*reviewWindow_, this);
    reviewWindow_->show();
    reviewWindow_->raise();
    reviewWindow_->activateWindow();
}

// Keeps the message box in step with the model's pending flag: setting the flag opens the box,
// clearing it elsewhere closes the box. The user's answer goes back through the flag or starts the
// new stack.
void MainWindow::refreshConfirmation() {
    if (!model_.newStackConfirmationPending()) {
        if (confirmation_) confirmation_->close();
        return;
    }
    // The question is already on screen; a second signal must not open another box.
    if (confirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("New Stack"),
                                QString::fromUtf8(newStackQuestion), QMessageBox::NoButton, this);
    box->setObjectName("newStackConfirmation");
    if (model_.stack().keptMaster())
        box->setInformativeText(QStringLiteral("The stacked master that is not in a project yet stays kept and is "
                                               "offered again at a later launch."));
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* confirm = box->addButton(QStringLiteral("New Stack"), QMessageBox::AcceptRole);
    confirm->setObjectName("confirmNewStack");
    box->addButton(QMessageBox::Cancel);
    // Runs however the box ends. A new stack needs both the confirming button and a flag that is
    // still pending, so a question withdrawn by the model starts nothing; every other ending
    // clears the flag.
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        if (box->clickedButton() == confirm && model_.newStackConfirmationPending()) model_.startNewStack();
        else model_.setNewStackConfirmationPending(false);
    });
    confirmation_ = box;
    // Returns at once, unlike the quit questions, which wait in `exec`; the answer arrives in the
    // handler above.
    box->open();
}

// Runs at each show the program makes, not just the first, so everything in here has to bear
// repetition.
void MainWindow::wireDelegate() {
    delegate_.setOnOpen([this](const std::filesystem::path& url) { model_.open(url); });
    delegate_.onQuit = [this] {
        // `closeEvent` empties `quitError_` before it asks the delegate and reads it afterwards;
        // this handler is where the result of the save gets in between.
        quitError_ = model_.saveForTermination();
        // A failed save is put to the user first: nothing stops before they chose to quit.
        if (!quitError_ || quitNonInteractive) model_.stopWorkForTermination();
    };
    delegate_.isWorking = [this] { return model_.isWorking(); };
    delegate_.isExporting = [this] { return model_.isExporting(); };
    delegate_.whenExportsEnd = [this](std::function<void()> then) { model_.whenExportsEnd(std::move(then)); };
    delegate_.onReopen = [this] {
        show();
        raise();
        activateWindow();
    };
    // Comes last, when the delegate's handlers are already in place.
    model_.reopenLastMasterIfIdle();
}

void MainWindow::setVisible(bool visible) {
    if (visible && !isVisible() && !isMinimized() && !isMaximized() && !isFullScreen()) {
        // A window never shown opens centred; one shown before comes back where it was,
        // each brought within the screen (a size from a larger screen shrinks to fit).
        if (testAttribute(Qt::WA_WState_Created)) {
            WindowPlacement::keepOnScreen(*this);
        } else {
            WindowPlacement::placeOnOwnerScreen(*this, nullptr);
            // The frame's size is not known before the window is shown, so this placement is
            // provisional. The flag asks for one correction, made either at the end of this method
            // or in `moveEvent`, whichever first sees the frame.
            frameGuessed_ = true;
        }
    }
    QMainWindow::setVisible(visible);
    if (visible && frameGuessed_ && frameGeometry() != geometry()) {
        // The platform framed the window at once: no need to wait for the window manager.
        frameGuessed_ = false;
        WindowPlacement::keepOnScreen(*this);
    }
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The window manager frames a window only once it is shown; with that frame
    // known, the window is brought within the screen once more.
    // Only the window manager's first placement is corrected; a window the user moves stays where it is put.
    if (!frameGuessed_ || !isVisible()) return;
    frameGuessed_ = false;
    // Equal rectangles mean there is no frame around the window, so the first placement already
    // holds.
    if (frameGeometry() == geometry()) return;
    // Moving the window from inside its own move event would nest the events, so the correction
    // waits for the event loop. The state is tested again because the window may have been hidden
    // or maximized by then.
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && !isMinimized() && !isMaximized() && !isFullScreen()) WindowPlacement::keepOnScreen(*this);
    });
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, such as a return from the minimized
    // state, and need no new wiring.
    if (!event->spontaneous()) wireDelegate();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Without a window manager nothing holds the window to its minimum size:
    // one made smaller (by another program, or a tiling layout) grows back.
    if (isMinimized() || isFullScreen()) return;
    if (width() >= minimumWidth() && height() >= minimumHeight()) return;
    // Waits for the event loop rather than resizing within a resize event, and measures anew by
    // then. `expandedTo` takes the larger value for each side: 700 by 800 against the minimum of
    // 900 by 600 becomes 900 by 800.
    QTimer::singleShot(0, this, [this] {
        const QSize least = size().expandedTo(minimumSize());
        if (least != size()) resize(least);
    });
}

// Closing the window means quitting. The steps run in a fixed order: ask about a kept stack, let
// the delegate save and stop the work, ask again if the save failed, then close now or leave the
// end to the delegate. Ignoring the event keeps the window open, and until `terminating_` is set
// the user can still turn back.
void MainWindow::closeEvent(QCloseEvent* event) {
    // The decision was made at an earlier close, so no question is asked and no save is run a
    // second time.
    if (terminating_) {
        event->accept();
        return;
    }
    // A non-interactive quit skips the question, and so the kept master is not discarded.
    if (!quitNonInteractive && !askToKeepStack()) {
        event->ignore();
        return;
    }
    // Drops the error of an earlier, cancelled attempt, which would otherwise bring up the warning
    // again after a good save.
    quitError_.reset();
    AppDelegate::TerminateReply reply = delegate_.shouldTerminate();
    // With nobody to ask, the failure is only reported on standard error and the quit goes on with
    // the reply it already has.
    if (quitError_ && quitNonInteractive) {
        std::cerr << "velnor: " << *quitError_ << '\n';
    } else if (quitError_) {
        // The answer waits for the user's choice, and the work goes on meanwhile.
        delegate_.cancelQuit();
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Velnor"),
                        QStringLiteral("The recipe could not be saved."), QMessageBox::NoButton, this);
        box.setObjectName("quitSaveFailed");
        box.setInformativeText(quitSaveFailureDetail(*quitError_));
        QPushButton* quitAnyway = box.addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
        // Return and Escape both keep the window and its unsaved edits.
        QPushButton* stay = box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(stay);
        box.setEscapeButton(stay);
        box.setWindowModality(Qt::WindowModal);
        box.exec();
        // Compared with the one button that quits, so any other way of leaving the box counts as
        // staying.
        if (box.clickedButton() != quitAnyway) {
            event->ignore();
            return;
        }
        // The `onQuit` handler left the work running because the save had failed, so it is stopped
        // here, after the user's choice.
        model_.stopWorkForTermination();
        // Work still in flight (an export being written) gets its time as before.
        reply = delegate_.answerQuit();
    }
    // Set before the reply is looked at, so that a close arriving while the delegate still waits
    // is accepted at the top.
    terminating_ = true;
    if (reply == AppDelegate::TerminateReply::later) {
        // The delegate ends the program once the work in flight had its grace time.
        event->ignore();
        return;
    }
    event->accept();
    if (delegate_.terminate) delegate_.terminate();
}

// Returns true when the quit may go on: there is no kept master, or the user chose to keep or to
// discard it. False means the window stays.
bool MainWindow::askToKeepStack() {
    StackModel& stack = model_.stack();
    if (!stack.keptMaster()) return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Velnor"),
                    QStringLiteral("The stacked master is not in a project yet."), QMessageBox::NoButton, this);
    box.setObjectName("quitKeptMaster");
    box.setInformativeText(QString::fromStdString(
        Strings::Stack::keptMasterOnQuit(stack.keptMaster()->file().parent_path().string())));
    QPushButton* keep = box.addButton(QStringLiteral("Keep and Quit"), QMessageBox::AcceptRole);
    keep->setObjectName("keepKeptMaster");
    QPushButton* discard = box.addButton(QStringLiteral("Discard and Quit"), QMessageBox::DestructiveRole);
    discard->setObjectName("discardKeptMaster");
    QPushButton* stay = box.addButton(QMessageBox::Cancel);
    // Return keeps the stack; Escape keeps the window.
    box.setDefaultButton(keep);
    box.setEscapeButton(stay);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
    if (box.clickedButton() == discard) {
        // The only path here that discards the master; keeping it needs no action, so that answer
        // merely returns true.
        stack.discardKeptMaster();
        return true;
    }
    return box.clickedButton() == keep;
}

// Adds the recipe's file to the reason unless it is already named, or no document is open. For a
// file "/p/m.json" and the reason "disk full" the text reads "/p/m.json could not be written: disk
// full."
QString MainWindow::quitSaveFailureDetail(const std::string& reason) const {
    const QString why = QString::fromStdString(reason);
    const auto& document = model_.document();
    if (!document) return why;
    const QString file = QString::fromStdString(document->recipeHome().string());
    // The reason may name the file already.
    if (why.contains(file)) return why;
    // Both values go in with one `arg` call, so a "%2" within the file's name is not taken for a
    // placeholder.
    QString detail = QStringLiteral("%1 could not be written: %2").arg(file, why);
    if (!detail.endsWith(QLatin1Char('.'))) detail += QLatin1Char('.');
    return detail;
}

void MainWindow::setUpdater(Updater& updater) { menuCommands_->setUpdater(updater); }

// Takes the page's place in the stack, which becomes the new widget's parent. The member must
// follow at once, since the old widget is due for deletion.
void MainWindow::setStackArea(QWidget* area) {
    replacePage(*mainArea_, 1, area);
    stackArea_ = area;
}

void MainWindow::setPreviewArea(QWidget* area) {
    replacePage(*mainArea_, 2, area);
    previewArea_ = area;
}

// Index 1 here is the Stack page of the inspector column, as `refresh` selects it.
void MainWindow::setStackInspector(QWidget* inspector) {
    replacePage(*inspectorArea_, 1, inspector);
    stackInspector_ = inspector;
}

// Adjust is page 0 in this column, although its area is page 2 of the main area.
void MainWindow::setAdjustInspector(QWidget* inspector) {
    replacePage(*inspectorArea_, 0, inspector);
    adjustInspector_ = inspector;
}

}  // namespace velnor::app
