#include "app/kit/NumberField.hpp"

#include <QKeyEvent>

namespace velnor::app {

namespace {

bool isEscape(const QKeyEvent* key) { return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier; }

}  // namespace

NumberField::NumberField(QWidget* parent) : QLineEdit(parent) {}

bool NumberField::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!isModified() && (key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo))) {
            // Nothing typed is pending: the window's Undo and Redo take the keys.
            event->ignore();
            return true;
        }
        if (isModified() && isEscape(key)) {
            // The typed text is given up here, before any shortcut of the window takes the key.
            event->accept();
            return true;
        }
    }
    return QLineEdit::event(event);
}

void NumberField::keyPressEvent(QKeyEvent* event) {
    if (isModified() && isEscape(event)) {
        Q_EMIT editingCancelled();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

}  // namespace velnor::app
