/*
 * Draws a checkable button as one piece of a joined row, with its own fill, text colour and size
 * instead of the style's. Painting asks for the fill and text colours afresh from the palette and
 * the button's state, and the segment's place decides which corners stay round. Checking one
 * segment does not uncheck its neighbours here; that is left to whoever groups them.
 */
#include "app/kit/SegmentButton.hpp"

#include <QPainter>
#include <QPainterPath>

#include "app/kit/ButtonLabel.hpp"

namespace velnor::app {

namespace {

constexpr qreal radius = 5;
constexpr int horizontalPadding = 10;
constexpr int verticalPadding = 4;

// Blends each channel linearly and returns an opaque colour: share 0 gives `from`, 1 gives `to`,
// and 0.2 toward 0.8 at 0.5 gives 0.5.
QColor mixed(const QColor& from, const QColor& to, qreal share) {
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * share,
                            from.greenF() + (to.greenF() - from.greenF()) * share,
                            from.blueF() + (to.blueF() - from.blueF()) * share, 1.0);
}

}  // namespace

SegmentButton::SegmentButton(const QString& text, Place place, QWidget* parent)
    : QPushButton(text, parent), place_(place) {
    setCheckable(true);
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentButton::setPlace(Place place) {
    if (place_ == place) return;
    place_ = place;
    update();
}

// With three segments, indexes 0, 1 and 2 give first, middle and last. The count is tested first
// so that a lone segment, which is both first and last, gets all its corners rounded.
SegmentButton::Place SegmentButton::placeAt(int index, int count) {
    if (count <= 1) return Place::only;
    if (index == 0) return Place::first;
    if (index == count - 1) return Place::last;
    return Place::middle;
}

QColor SegmentButton::fillColor() const {
    const QPalette& colors = palette();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    if (isChecked()) {
        const QColor chosen = colors.color(QPalette::Active, QPalette::Highlight);
        // A disabled choice keeps its place but fades toward the button colour.
        return isEnabled() ? chosen : mixed(colors.color(group, QPalette::Button), chosen, 0.5);
    }
    QColor fill = colors.color(group, QPalette::Button);
    // Pressing wins over hovering: the fill moves 16% toward the text colour when down and 8%
    // under the pointer. A disabled segment shows neither.
    if (isEnabled() && (isDown() || underMouse()))
        fill = mixed(fill, colors.color(QPalette::Active, QPalette::ButtonText), isDown() ? 0.16 : 0.08);
    return fill;
}

QColor SegmentButton::textColor() const {
    const QPalette& colors = palette();
    if (isChecked()) return colors.color(QPalette::Active, QPalette::HighlightedText);
    return colors.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
}

QSize SegmentButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Text 40 pixels wide and 16 high gives 60 by 24. The minimum is the same, so a layout does
    // not cut the label.
    return {metrics.horizontalAdvance(text()) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

QSize SegmentButton::minimumSizeHint() const { return sizeHint(); }

void SegmentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset centres the 1-pixel border on whole pixels, keeping it sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool roundLeft = place_ == Place::only || place_ == Place::first;
    const bool roundRight = place_ == Place::only || place_ == Place::last;
    // A rounded rectangle whose inner corners are squared by covering them.
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    QPainterPath squares;
    if (!roundLeft) squares.addRect(QRectF(box.left(), box.top(), box.width() / 2, box.height()));
    if (!roundRight) squares.addRect(QRectF(box.center().x(), box.top(), box.width() / 2, box.height()));
    // Merging leaves a single outline; drawn separately, the covering rectangles would put border
    // lines through the segment. A middle segment is covered on both halves and becomes a plain
    // rectangle.
    shape = shape.united(squares).simplified();

    const QPalette& colors = palette();
    QColor border = colors.color(QPalette::Active, QPalette::WindowText);
    border.setAlphaF(0.25);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fillColor());
    painter.drawPath(shape);

    paintButtonLabel(painter, *this, textColor(), 2);
}

}  // namespace velnor::app
