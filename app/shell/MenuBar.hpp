#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QUndoStack;

namespace velnor::app {

class AppModel;
class Updater;

/// The main window's menus: every command of the window model, the stacking
/// workspace and the canvas, with its shortcut, enabled while the models allow
/// it (worked out again whenever a value it reads changes).
class MenuBar : public QObject {
    Q_OBJECT
public:
    /// The address of the help page.
    static constexpr const char* defaultHelpAddress = "https://velnor.brimholt.se/help/";

    /// Fills `window`'s menu bar. The Help menu has "Velnor Help" only when
    /// `helpAddress` reads as a web address.
    MenuBar(QMainWindow& window, AppModel& model, QUndoStack& undoStack, Updater& updater,
            const QString& helpAddress = QString::fromLatin1(defaultHelpAddress));

    /// Follows another updater's readiness from now on.
    void setUpdater(Updater& updater);

    /// Opens the settings window; the item does nothing until it is set.
    std::function<void()> openSettings;
    /// Opens a web page in the user's browser.
    std::function<void(const QUrl&)> openWebPage;

    QMenu* fileMenu() const { return fileMenu_; }
    QMenu* editMenu() const { return editMenu_; }
    QMenu* viewMenu() const { return viewMenu_; }
    QMenu* helpMenu() const { return helpMenu_; }
    QMenu* recentMenu() const { return recentMenu_; }

    /// Works out every enabled state and check mark again.
    void refresh();

private:
    QAction* add(QMenu* menu, const QString& title, const QString& name, std::function<void()> action);
    void rebuildRecents();
    bool startStackEnabled() const;

    QMainWindow& window_;
    AppModel& model_;
    QUndoStack& undoStack_;
    QPointer<Updater> updater_;
    QMetaObject::Connection updaterConnection_;
    QMenu* fileMenu_ = nullptr;
    QMenu* editMenu_ = nullptr;
    QMenu* viewMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QAction* newStack_ = nullptr;
    QAction* startStack_ = nullptr;
    QAction* saveRecipe_ = nullptr;
    QAction* loadRecipe_ = nullptr;
    QAction* copyCommand_ = nullptr;
    QAction* export_ = nullptr;
    QAction* share_ = nullptr;
    QAction* undo_ = nullptr;
    QAction* redo_ = nullptr;
    QAction* before_ = nullptr;
    QAction* review_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
};

}  // namespace velnor::app
