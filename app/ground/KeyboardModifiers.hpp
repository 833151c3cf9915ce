#pragma once
#include <QObject>

#include <set>

namespace velnor::app {

/// The application-wide state of the Option key, the key that turns slider
/// labels into "Reset …" buttons, paints clipped pixels while the black point
/// is dragged and makes the wheel zoom the canvas.
///
/// Option is Alt held without Ctrl and Meta (Shift and the other modifiers play
/// no part); this is `optionHeld`, which the slider labels show. Window managers
/// commonly take Alt with the pointer (Alt+click and Alt+drag move the window,
/// Alt+wheel switches desktops), so in pointer gestures alone (a click on a
/// slider's label, a drag of the black point, the wheel over the picture) Ctrl
/// stands for Option too, and only while no other key is pressed with it: a
/// Ctrl shortcut is never a gesture. This is the one place that maps the keys.
///
/// An event filter on the application follows every key press and release.
/// Because a release can go missing (a shortcut that opens a dialog, a window
/// that loses the keyboard), the state is read again from the keyboard whenever
/// a window is activated or deactivated, a dialog opens or closes, and from the
/// pointer event itself whenever a button or the wheel is used. Observers hear
/// only changes. Main thread only.
class ModifierKeys : public QObject {
    Q_OBJECT
public:
    /// The one instance, made on first use and kept for the life of the process.
    static ModifierKeys& shared();

    /// Whether `modifiers` hold Option: of Ctrl, Alt and Meta, Alt alone.
    static bool isOptionAlone(Qt::KeyboardModifiers modifiers);
    /// Whether a pointer event with `modifiers` is an Option gesture: Alt alone,
    /// or Ctrl alone while no other key is pressed.
    bool isGestureOption(Qt::KeyboardModifiers modifiers) const;

    /// Alt is held without Ctrl and Meta.
    bool optionHeld() const { return optionHeld_; }
    /// A pointer gesture made now counts as one with Option.
    bool gestureOptionHeld() const { return gestureOptionHeld_; }

    /// Takes `modifiers` as what the keyboard holds now, forgetting which other
    /// keys were down (their releases may never come); notifies changes.
    void setModifiers(Qt::KeyboardModifiers modifiers);
    /// Reads the keyboard's modifiers again, as `setModifiers` takes them.
    void readKeyboard();
    /// Takes Alt as held alone (true) or no modifier as held (false).
    void setOptionHeld(bool held);

Q_SIGNALS:
    void optionHeldChanged(bool held);
    void gestureOptionHeldChanged(bool held);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ModifierKeys();
    void update();

    Qt::KeyboardModifiers modifiers_;
    /// Keys other than modifiers pressed with Ctrl and still down, as the key events told.
    std::set<int> otherKeys_;
    bool optionHeld_ = false;
    bool gestureOptionHeld_ = false;
};

}  // namespace velnor::app
