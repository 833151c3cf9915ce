#pragma once
#include <QColor>

class QAbstractButton;
class QPainter;

namespace velnor::app {

/// Draws a self-painted button's text centred on one line in `color`, and,
/// while it has the keyboard focus, the style's focus frame inset by `focusInset`.
void paintButtonLabel(QPainter& painter, const QAbstractButton& button, const QColor& color, int focusInset = 0);

}  // namespace velnor::app
