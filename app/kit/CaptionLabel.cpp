/*
 * Shows caption text and, on a change, animates the textOpacity property from fadeStart to 1. Each
 * animation step lands in setTextOpacity, which repaints.
 */
#include "app/kit/CaptionLabel.hpp"

#include <QPainter>
#include <QStyle>

#include <algorithm>

#include "app/kit/Panel.hpp"

namespace velnor::app {

CaptionLabel::CaptionLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setFont(Panel::captionFont());
}

void CaptionLabel::showText(const QString& text) {
    // The same text again starts no new fade.
    if (QLabel::text() == text) return;
    setText(text);
    if (!isVisible()) return;
    auto* fade = Panel::captionSnap(this, "textOpacity");
    // The property is addressed by name, so the string must match the Q_PROPERTY declaration.
    fade->setStartValue(fadeStart);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void CaptionLabel::setTextOpacity(qreal opacity) {
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void CaptionLabel::paintEvent(QPaintEvent* event) {
    if (opacity_ >= 1.0) {
        QLabel::paintEvent(event);
        return;
    }
    // While fading, the text is drawn here through a painter that carries the opacity.
    QPainter painter(this);
    painter.setOpacity(opacity_);
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), text(), foregroundRole());
}

}  // namespace velnor::app
