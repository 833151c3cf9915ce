#include "app/kit/NumberField.hpp"

#include <QKeyEvent>

namespace velnor::app {

NumberField::NumberField(QWidget* parent) : QLineEdit(parent) {}

bool NumberField::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && !isModified()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo)) {
            // Nothing typed is pending: the window's Undo and Redo take the keys.
            event->ignore();
            return true;
        }
    }
    return QLineEdit::event(event);
}

}  // namespace velnor::app
