/*
 * Draws twelve spokes whose opacity pattern turns as a timer advances step_. The timer runs from
 * showEvent to hideEvent, so a hidden spinner causes no wake-ups.
 */
#include "app/kit/ActivitySpinner.hpp"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/kit/Panel.hpp"

namespace velnor::app {

ActivitySpinner::ActivitySpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        step_ = (step_ + 1) % 12;
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Waiting for frame headers"));
}

QSize ActivitySpinner::sizeHint() const { return {16, 16}; }

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = std::min(width(), height()) / 2.0 - 1;
    for (int i = 0; i < 12; ++i) {
        QColor color = Panel::primary(palette());
        // Opacity rises clockwise from spoke step_ to the one just before it. With step_ at 3,
        // spoke 3 gets 0.15 and spoke 2 gets 0.15 + 0.75 = 0.9.
        color.setAlphaF(0.15 + 0.75 * ((i + 12 - step_) % 12) / 11.0);
        QPen pen(color, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const qreal angle = i * M_PI / 6;
        // Angle 0 points up, as y grows downwards.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(centre + direction * outer * 0.5, centre + direction * outer);
    }
}

void ActivitySpinner::showEvent(QShowEvent*) { timer_->start(); }

void ActivitySpinner::hideEvent(QHideEvent*) { timer_->stop(); }

}  // namespace velnor::app
