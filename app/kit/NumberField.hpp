#pragma once
#include <QLineEdit>

namespace velnor::app {

/// The number field of an inspector row. While the user is typing, Undo and
/// Redo act on the typed text as in any field; once the text is committed (or
/// nothing was typed), they are left to the window, whose Edit menu undoes the
/// committed change.
class NumberField : public QLineEdit {
    Q_OBJECT
public:
    explicit NumberField(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

}  // namespace velnor::app
