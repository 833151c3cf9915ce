#pragma once
#include <QLineEdit>

namespace velnor::app {

/// The number field of an inspector row. While the user is typing, Undo and
/// Redo act on the typed text as in any field; once the text is committed (or
/// nothing was typed), they are left to the window, whose Edit menu undoes the
/// committed change. Escape gives up what was typed (`editingCancelled`); with
/// nothing typed it is left to the window.
class NumberField : public QLineEdit {
    Q_OBJECT
public:
    explicit NumberField(QWidget* parent = nullptr);

Q_SIGNALS:
    /// Escape was pressed over typed text: the owner shows its value again.
    void editingCancelled();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace velnor::app
