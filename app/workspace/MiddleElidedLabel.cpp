#include "app/workspace/MiddleElidedLabel.hpp"

#include <QFontMetrics>

namespace velnor::app {

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void MiddleElidedLabel::setFullText(const QString& text) {
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    elide();
    updateGeometry();
}

QSize MiddleElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(full_) + 2 + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    const int least = std::min(metrics.horizontalAdvance(full_) + 2, metrics.horizontalAdvance(QStringLiteral("M…M")));
    return {least + margins.left() + margins.right(), metrics.height() + margins.top() + margins.bottom()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    const int room = contentsRect().width();
    const QFontMetrics metrics(font());
    const QString shown = metrics.horizontalAdvance(full_) <= room ? full_
                                                                    : metrics.elidedText(full_, Qt::ElideMiddle, room);
    if (shown != QLabel::text()) QLabel::setText(shown);
}

}  // namespace velnor::app
