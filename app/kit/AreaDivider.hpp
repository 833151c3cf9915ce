#pragma once
#include <QWidget>

namespace velnor::app {

/// The 1-pixel line that separates areas of the window: as wide as its container,
/// in `Panel::areaLine` of its palette.
class AreaDivider : public QWidget {
    Q_OBJECT
public:
    explicit AreaDivider(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velnor::app
