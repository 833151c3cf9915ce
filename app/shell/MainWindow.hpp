#pragma once
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QButtonGroup;
class QMessageBox;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QUndoStack;

namespace velnor::app {

class AppDelegate;
class AppModel;
class AreaCrossFade;
class MenuBar;
class Updater;
class SensorChoice;
class StackStatusBar;
class StatusBar;
class SymbolButton;
class WelcomeView;

/// The main window: the welcome view, the stacking workspace or the adjust
/// workspace with its inspector column, the toolbar, the status bar under the
/// main area and the title, all derived from the window model. Closing it
/// quits the program through the delegate's quit hook.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    /// The inspector column's width limits and first width.
    static constexpr int inspectorMinimumWidth = 280;
    static constexpr int inspectorIdealWidth = 320;
    static constexpr int inspectorMaximumWidth = 380;
    static constexpr const char* inspectorShownKey = "inspector.shown";
    static constexpr const char* newStackQuestion =
        "Start a new stack? The current one closes. Anything already stacked stays under Open Recent.";

    /// The workspace shown, derived from the document's shape and the mode: none for the welcome view.
    enum class Shown { welcome, stack, adjust };

    MainWindow(AppModel& model, AppDelegate& delegate, QWidget* parent = nullptr);
    ~MainWindow() override;

    /// Showing the window places it wholly within the available area of its
    /// screen (never below its 900 × 600 minimum): centred on the primary
    /// screen the first time, from its last place after that.
    void setVisible(bool visible) override;

    Shown shown() const;
    /// The title the window carries.
    QString derivedTitle() const;
    bool inspectorPresented() const;

    /// Slots for the workspaces and inspectors that other parts of the window fill.
    void setStackArea(QWidget* area);
    void setPreviewArea(QWidget* area);
    void setStackInspector(QWidget* inspector);
    void setAdjustInspector(QWidget* inspector);
    /// What the export item does; without it the item stays disabled.
    std::function<void()> presentExportPanel;
    /// Opens the settings window (the Settings… menu item).
    std::function<void()> openSettings;
    /// The updater behind Check for Updates…; an inactive one until it is set.
    void setUpdater(Updater& updater);
    MenuBar& menuCommands() { return *menuCommands_; }
    /// Makes the stack review window when a review is first asked for.
    std::function<QWidget*()> makeReviewWindow;
    /// Errors of a quit go to standard error instead of a message (quitting on a signal).
    bool quitNonInteractive = false;

    QUndoStack& undoStack() { return *undoStack_; }
    WelcomeView& welcomeView() { return *welcome_; }
    QWidget* reviewWindow() const { return reviewWindow_.data(); }
    /// The cross-fade between the welcome view and the two workspaces.
    AreaCrossFade& areaFade() { return *areaFade_; }

    /// Installs the delegate's closures and reopens the last master when idle
    /// (each time the window's content is shown).
    void wireDelegate();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    /// The quit dialog's detail when the recipe could not be saved: the file and the reason.
    /// Before quitting with a stacked master kept for want of a place: asks
    /// whether to keep it for the next launch (the default), discard it, or
    /// not quit. Returns whether to go on quitting; true when none is kept.
    bool askToKeepStack();
    QString quitSaveFailureDetail(const std::string& reason) const;
    void buildToolbar();
    void refresh();
    void refreshReview();
    void refreshConfirmation();
    void setInspectorShown(bool shown);
    bool adjustActionsEnabled() const;

    AppModel& model_;
    AppDelegate& delegate_;
    QUndoStack* undoStack_ = nullptr;
    Updater* inactiveUpdater_ = nullptr;
    MenuBar* menuCommands_ = nullptr;
    QStackedWidget* mainArea_ = nullptr;
    AreaCrossFade* areaFade_ = nullptr;
    QStackedWidget* statusArea_ = nullptr;
    QStackedWidget* inspectorArea_ = nullptr;
    QSplitter* splitter_ = nullptr;
    WelcomeView* welcome_ = nullptr;
    QWidget* stackArea_ = nullptr;
    QWidget* previewArea_ = nullptr;
    QWidget* stackInspector_ = nullptr;
    SensorChoice* sensorChoice_ = nullptr;
    QWidget* adjustInspector_ = nullptr;
    StatusBar* statusBar_ = nullptr;
    StackStatusBar* stackStatusBar_ = nullptr;
    QWidget* noStatus_ = nullptr;
    QWidget* modeGroup_ = nullptr;
    QButtonGroup* modeButtons_ = nullptr;
    QProgressBar* stackProgress_ = nullptr;
    SymbolButton* exportButton_ = nullptr;
    QAction* modeAction_ = nullptr;
    QAction* exportAction_ = nullptr;
    QToolButton* adjustmentsButton_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<QWidget> reviewWindow_;
    std::optional<std::string> shownReviewId_;
    bool reviewSeen_ = false;
    bool terminating_ = false;
    /// Set while the first placement guessed the window's frame: the window
    /// manager's frame, once known, may need the window moved or shrunk again.
    bool frameGuessed_ = false;
    std::optional<std::string> quitError_;
};

}  // namespace velnor::app
