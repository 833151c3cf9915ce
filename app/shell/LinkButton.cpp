/*
 * Draws a push button as a line of link-coloured text, with its own size and painting in place of
 * the style's button frame.
 */
#include "app/shell/LinkButton.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include "app/inspector/Panel.hpp"

namespace velnor::app {

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor LinkButton::textColor() const {
    const QPalette& colors = palette();
    // The active colour group is named outright, so the text keeps its colour when the window
    // loses focus.
    if (!isEnabled()) return Panel::toneColor(Panel::Tone::secondary, colors, QPalette::Active);
    return colors.color(QPalette::Active, QPalette::Link);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Leaves two pixels either side of the text and one above and below; with the fixed size
    // policy this is the button's actual size in a layout.
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 2};
}

QSize LinkButton::minimumSizeHint() const { return sizeHint(); }

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (isDown()) painter.setOpacity(0.6);
    painter.setPen(textColor());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

}  // namespace velnor::app
