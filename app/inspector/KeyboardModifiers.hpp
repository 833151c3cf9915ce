#pragma once
#include <QObject>

namespace velnor::app {

/// The application-wide state of the Option key, the key that turns slider
/// labels into "Reset …" buttons, paints clipped pixels while the black point
/// is dragged and makes the wheel zoom the canvas.
///
/// Option is Alt. Window managers commonly take Alt with the pointer (Alt+click
/// and Alt+drag move the window, Alt+wheel switches desktops), so Ctrl, which
/// they leave to the program, stands for Option as well: Ctrl+wheel zooms, as
/// in image viewers. Option is held exactly when, of Ctrl, Alt and Meta, one of
/// Alt and Ctrl alone is down (Shift and the other modifiers play no part).
/// This is the one place that maps the keys.
///
/// An event filter on the application recomputes `optionHeld` on every key
/// press and release and on activation; observers hear only changes.
/// Main thread only.
class ModifierKeys : public QObject {
    Q_OBJECT
public:
    /// The one instance, made on first use and kept for the life of the process.
    static ModifierKeys& shared();

    /// Whether `modifiers` hold Option: of Ctrl, Alt and Meta, Alt alone or Ctrl alone.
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
