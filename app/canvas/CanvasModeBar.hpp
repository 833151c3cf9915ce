#pragma once
#include <QFrame>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace velnor::app {

/// The floating bar shown while an editor takes over the canvas: the mode's
/// title, the editor's controls, and "Cancel" (Escape) and "Done" (Return).
/// It holds no state; the editor connects to `cancelled` and `done`.
class CanvasModeBar : public QFrame {
    Q_OBJECT
public:
    CanvasModeBar(const QString& title, int maxWidth, QWidget* parent = nullptr);

    /// Adds one of the editor's controls after the title and the earlier controls.
    void addControl(QWidget* control);

    QLabel* titleLabel() const { return title_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }

Q_SIGNALS:
    void cancelled();
    void done();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* layout_;
    QLabel* title_;
    QPushButton* cancel_;
    QPushButton* done_;
    int controls_ = 0;
};

}  // namespace velnor::app
