#pragma once
#include <QObject>

namespace velnor::app {

/// The application-wide state of the Alt (Option) key: `optionHeld` is true
/// exactly when, of Ctrl, Alt and Meta, Alt alone is down (Shift and the other
/// modifiers play no part). An event filter on the application recomputes it on
/// every key press and release and on activation; observers hear only changes.
/// Main thread only.
class ModifierKeys : public QObject {
    Q_OBJECT
public:
    /// The one instance, made on first use and kept for the life of the process.
    static ModifierKeys& shared();

    /// Whether `modifiers` hold Alt alone among Ctrl, Alt and Meta.
    static bool isOptionAlone(Qt::KeyboardModifiers modifiers);

    bool optionHeld() const { return optionHeld_; }
    /// Stores the state, notifying only when it changes.
    void setOptionHeld(bool held);

Q_SIGNALS:
    void optionHeldChanged(bool held);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ModifierKeys();

    bool optionHeld_ = false;
};

}  // namespace velnor::app
