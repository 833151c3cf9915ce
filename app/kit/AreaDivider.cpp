/*
 * Paints a line one pixel high that stretches with its container and takes its colour from the
 * palette at each paint.
 */
#include "app/kit/AreaDivider.hpp"

#include <QPainter>

#include "app/kit/Panel.hpp"

namespace velnor::app {

AreaDivider::AreaDivider(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(1);
    // Qt no longer clears the background, so paintEvent has to fill the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize AreaDivider::sizeHint() const { return {0, 1}; }

QSize AreaDivider::minimumSizeHint() const { return {0, 1}; }

void AreaDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Panel::areaLine(palette()));
}

}  // namespace velnor::app
