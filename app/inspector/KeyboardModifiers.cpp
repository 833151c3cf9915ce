/*
 * Tracks whether Option is held by watching the application's key and activation events. Each
 * relevant event is reduced to a modifier set, judged by one test and stored through one setter,
 * which signals only real changes.
 */
#include "app/inspector/KeyboardModifiers.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>

namespace velnor::app {

namespace {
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
        default:
            return Qt::NoModifier;
    }
}
}  // namespace

ModifierKeys& ModifierKeys::shared() {
    // Not deleted, so no destructor runs during static teardown, when the application object may
    // already be gone.
    static ModifierKeys* const instance = new ModifierKeys();
    return *instance;
}

ModifierKeys::ModifierKeys() {
    optionHeld_ = isOptionAlone(QGuiApplication::queryKeyboardModifiers());
    // The filter is installed once, here, so the first use must come after the application object
    // exists for key events to arrive.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool ModifierKeys::isOptionAlone(Qt::KeyboardModifiers modifiers) {
    // Shift is masked out first: Ctrl+Shift leaves Ctrl and counts, while Ctrl+Alt leaves two bits
    // and equals neither.
    const Qt::KeyboardModifiers held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    return held == Qt::AltModifier || held == Qt::ControlModifier;
}

void ModifierKeys::setOptionHeld(bool held) {
    if (held == optionHeld_) return;
    optionHeld_ = held;
    Q_EMIT optionHeldChanged(held);
}

bool ModifierKeys::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The event's modifiers may or may not include the key that is
            // itself going down or up; count it from the key.
            Qt::KeyboardModifiers modifiers = key->modifiers();
            const Qt::KeyboardModifiers own = modifierOfKey(key->key());
            // If Alt is released while the event still reports Alt, clearing the bit gives the
            // state after the release.
            if (event->type() == QEvent::KeyPress) modifiers |= own;
            else modifiers &= ~own;
            setOptionHeld(isOptionAlone(modifiers));
            break;
        }
        case QEvent::ApplicationActivate:
        case QEvent::ApplicationDeactivate:
            // Keys can change while another application receives the events, so the real keyboard
            // state is queried instead.
            setOptionHeld(isOptionAlone(QGuiApplication::queryKeyboardModifiers()));
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace velnor::app
