#include "app/ground/KeyboardModifiers.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace velnor::app {

namespace {

constexpr Qt::KeyboardModifiers chordKeys = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

/// The modifier that a modifier key itself stands for; none for other keys.
Qt::KeyboardModifiers modifierOfKey(int key) {
    switch (key) {
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
            return Qt::AltModifier;
        case Qt::Key_Control:
            return Qt::ControlModifier;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return Qt::MetaModifier;
        case Qt::Key_Shift:
            return Qt::ShiftModifier;
        default:
            return Qt::NoModifier;
    }
}

/// Keys that are modifiers or locks, which never make a Ctrl chord into a shortcut.
bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Shift:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_unknown:
            return true;
        default:
            return false;
    }
}

/// A dialog is always a window of its own. Told by its class name, so that the key state needs no widget code.
bool isDialog(QObject* watched) { return watched->isWidgetType() && watched->inherits("QDialog"); }

}  // namespace

ModifierKeys& ModifierKeys::shared() {
    static ModifierKeys* const instance = new ModifierKeys();
    return *instance;
}

ModifierKeys::ModifierKeys() {
    modifiers_ = QGuiApplication::queryKeyboardModifiers();
    update();
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool ModifierKeys::isOptionAlone(Qt::KeyboardModifiers modifiers) {
    return (modifiers & chordKeys) == Qt::AltModifier;
}

bool ModifierKeys::isGestureOption(Qt::KeyboardModifiers modifiers) const {
    if (isOptionAlone(modifiers)) return true;
    return (modifiers & chordKeys) == Qt::ControlModifier && otherKeys_.empty();
}

void ModifierKeys::setModifiers(Qt::KeyboardModifiers modifiers) {
    otherKeys_.clear();
    modifiers_ = modifiers;
    update();
}

void ModifierKeys::readKeyboard() { setModifiers(QGuiApplication::queryKeyboardModifiers()); }

void ModifierKeys::setOptionHeld(bool held) { setModifiers(held ? Qt::AltModifier : Qt::NoModifier); }

void ModifierKeys::update() {
    // Only keys pressed with Ctrl make it a shortcut; once Ctrl is up, none is pressed with it.
    if (!(modifiers_ & Qt::ControlModifier)) otherKeys_.clear();
    const bool option = isOptionAlone(modifiers_);
    const bool gesture = isGestureOption(modifiers_);
    const bool optionChanged = option != optionHeld_;
    const bool gestureChanged = gesture != gestureOptionHeld_;
    optionHeld_ = option;
    gestureOptionHeld_ = gesture;
    if (optionChanged) Q_EMIT optionHeldChanged(option);
    if (gestureChanged) Q_EMIT gestureOptionHeldChanged(gesture);
}

bool ModifierKeys::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride: {
            // A key that triggers a shortcut arrives only as the override.
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool down = event->type() != QEvent::KeyRelease;
            if (isModifierKey(key->key())) {
                // The event's modifiers may or may not include the key that is
                // itself going down or up; count it from the key.
                Qt::KeyboardModifiers modifiers = key->modifiers();
                const Qt::KeyboardModifiers own = modifierOfKey(key->key());
                if (down) modifiers |= own;
                else modifiers &= ~own;
                modifiers_ = modifiers;
            } else {
                if (!key->isAutoRepeat()) {
                    if (down) otherKeys_.insert(key->key());
                    else otherKeys_.erase(key->key());
                }
                modifiers_ = key->modifiers();
            }
            update();
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            // What the window system says is held at the click.
            if (event->spontaneous()) {
                modifiers_ = static_cast<QMouseEvent*>(event)->modifiers();
                update();
            }
            break;
        case QEvent::Wheel:
            if (event->spontaneous()) {
                modifiers_ = static_cast<QWheelEvent*>(event)->modifiers();
                update();
            }
            break;
        case QEvent::ApplicationActivate:
        case QEvent::ApplicationDeactivate:
            readKeyboard();
            break;
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
            // Sent to every widget of the window; read once, for the window itself. The application sends it
            // to the window as a spontaneous event; the window passes it on to its widgets as a plain one.
            if (watched->isWidgetType() && event->spontaneous()) readKeyboard();
            break;
        case QEvent::Show:
        case QEvent::Hide:
            if (isDialog(watched)) readKeyboard();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace velnor::app
