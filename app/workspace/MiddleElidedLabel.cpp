/*
 * Shows one line of text cut to the label's width while full_ keeps the whole of it. A new text, a
 * new elide mode or a resize runs elide(), which cuts from full_ afresh, so a label that grows
 * gets its letters back. For the same reason the size hints measure full_ and not the text on
 * show.
 */
#include "app/workspace/MiddleElidedLabel.hpp"

#include <QFontMetrics>

namespace velnor::app {

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void MiddleElidedLabel::setFullText(const QString& text) {
    // An unchanged text is skipped unless the label shows nothing at the moment.
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    elide();
    updateGeometry();
}

int MiddleElidedLabel::lineHeight(const QFont& font) {
    const QFontMetrics metrics(font);
    // The lowest and highest ink of the glyphs file names and sentences use most.
    const QRect ink = metrics.tightBoundingRect(QStringLiteral("_gjpqy|()[]"));
    // QRect::bottom() is the last row inside, hence the + 1: a bottom of 4 with a descent of 4
    // gives 1, and a height of 16 becomes 18.
    const int below = std::max(0, ink.bottom() + 1 - metrics.descent());
    const int above = std::max(0, -ink.top() - metrics.ascent());
    return metrics.height() + 2 * std::max(below, above);
}

QSize MiddleElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(full_) + 2 + margins.left() + margins.right(),
            lineHeight(font()) + margins.top() + margins.bottom()};
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // A text narrower than "M…M" asks only for its own width.
    const int least = std::min(metrics.horizontalAdvance(full_) + 2, metrics.horizontalAdvance(QStringLiteral("M…M")));
    return {least + margins.left() + margins.right(), lineHeight(font()) + margins.top() + margins.bottom()};
}

void MiddleElidedLabel::setElideMode(Qt::TextElideMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    elide();
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    const int room = contentsRect().width();
    const QFontMetrics metrics(font());
    const QString shown = metrics.horizontalAdvance(full_) <= room ? full_
                                                                    : metrics.elidedText(full_, mode_, room);
    if (shown != QLabel::text()) QLabel::setText(shown);
}

}  // namespace velnor::app
