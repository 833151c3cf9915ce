/*
 * Paints a push button as bare link text. The fixed size policy and a size hint measured from the
 * text keep the clickable area close to the words, and the colour is worked out at each paint from
 * the palette and the enabled state.
 */
#include "app/kit/LinkButton.hpp"

#include <QPainter>

#include "app/kit/Panel.hpp"
#include "app/kit/ButtonLabel.hpp"
#include "app/kit/LegibleText.hpp"

namespace velnor::app {

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor LinkButton::textColor() const {
    const QPalette& colors = palette();
    // The active group is asked for on purpose: `toneColor` answers the disabled group with the
    // palette's own disabled text.
    if (!isEnabled()) return Panel::toneColor(Panel::Tone::secondary, colors, QPalette::Active);
    // The accent as it stands is too faint on the light window; it is darkened just enough to read.
    return LegibleText::legible(colors.color(QPalette::Active, QPalette::Link), colors, QPalette::Active);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 2};
}

// Equal to the size hint, so a layout has no smaller size to squeeze the text into.
QSize LinkButton::minimumSizeHint() const { return sizeHint(); }

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // With no frame to sink, the fade is what shows the press.
    if (isDown()) painter.setOpacity(0.6);
    paintButtonLabel(painter, *this, textColor());
}

}  // namespace velnor::app
