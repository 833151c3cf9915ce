#include "app/kit/WheelGuard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace velnor::app::WheelGuard {

namespace {

constexpr const char* columnProperty = "velnorWheelScrollsColumn";

bool isEditingControl(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget) != nullptr) return false;
    return qobject_cast<const QAbstractSlider*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QComboBox*>(widget) != nullptr || qobject_cast<const QLineEdit*>(widget) != nullptr;
}

/// A number field takes the wheel while its text is being edited (it has the
/// keyboard focus); a slider or a picker never does, focused or not, since
/// either keeps the focus after an ordinary click.
bool takesWheelWhileEdited(const QWidget* widget) {
    const bool numberField =
        qobject_cast<const QAbstractSpinBox*>(widget) != nullptr || qobject_cast<const QLineEdit*>(widget) != nullptr;
    return numberField && widget->hasFocus();
}

/// Watches the application's wheel and polish events for guarded controls.
class Filter final : public QObject {
public:
    explicit Filter(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || !guards(widget)) return false;
        if (type == QEvent::Polish) {
            // The wheel must not hand the control the focus either.
            if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (takesWheelWhileEdited(widget)) return false;
        // Not taken here: the event goes on to the control's parents, up to the column's scroll area.
        event->ignore();
        return true;
    }
};

}  // namespace

void install(QWidget* column) {
    static QPointer<Filter> filter;
    if (filter.isNull()) {
        filter = new Filter(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(filter);
    }
    column->setProperty(columnProperty, true);
    // Controls already polished before the column was marked.
    for (QWidget* child : column->findChildren<QWidget*>()) {
        if (isEditingControl(child) && child->focusPolicy() == Qt::WheelFocus) child->setFocusPolicy(Qt::StrongFocus);
    }
}

bool guards(const QWidget* widget) {
    if (!isEditingControl(widget)) return false;
    for (const QWidget* ancestor = widget->parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (ancestor->property(columnProperty).toBool()) return true;
        if (ancestor->isWindow()) break;
    }
    return false;
}

}  // namespace velnor::app::WheelGuard
