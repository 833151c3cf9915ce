/*
 * Declares a fixed-size widget that redraws a ring of spokes from a timer while shown.
 */
#pragma once
#include <QWidget>

class QTimer;

namespace velnor::app {

/// A small spinning activity indicator.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* timer_;
    // The spoke where the fade starts, 0 to 11.
    int step_ = 0;
};

}  // namespace velnor::app
