/*
 * Shared drawing for buttons that paint themselves: the text first, then the focus frame over it.
 * The caller paints any background beforehand, and the painter keeps the pen and font set here.
 */
#include "app/kit/ButtonLabel.hpp"

#include <QAbstractButton>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace velnor::app {

void paintButtonLabel(QPainter& painter, const QAbstractButton& button, const QColor& color, int focusInset) {
    painter.setPen(color);
    painter.setFont(button.font());
    painter.drawText(button.rect(), Qt::AlignCenter | Qt::TextSingleLine, button.text());
    if (!button.hasFocus()) return;
    QStyleOptionFocusRect focus;
    focus.initFrom(&button);
    // A positive inset moves all four sides inwards.
    focus.rect = button.rect().adjusted(focusInset, focusInset, -focusInset, -focusInset);
    button.style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, &button);
}

}  // namespace velnor::app
