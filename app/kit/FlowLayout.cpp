/*
 * Arranges items in wrapping lines. Size queries and setGeometry all run the same place()
 * calculation over the non-empty items, so the reported height and the final positions follow the
 * same wrapping rule.
 */
#include "app/kit/FlowLayout.hpp"

#include <QWidget>
#include <algorithm>
#include <cmath>
#include <limits>

namespace velnor::app {

FlowLayout::FlowLayout(qreal spacing, qreal lineSpacing, QWidget* parent)
    : QLayout(parent), spacing_(spacing), lineSpacing_(lineSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items; deleting a widget's item leaves the widget itself alone.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

FlowLayout::Arrangement FlowLayout::place(const std::vector<QSizeF>& sizes, qreal maxWidth) const {
    Arrangement result;
    qreal x = 0, y = 0, lineHeight = 0, widest = 0;
    for (const QSizeF& size : sizes) {
        // The x > 0 test keeps an item wider than maxWidth on the line it starts. Three items of
        // 40 by 20, with both spacings 5 and maxWidth 90, start at x = 0 and 45; the third would
        // end at 130, so it goes to (0, 25), and the total is 85 by 45.
        if (x > 0 && x + size.width() > maxWidth) {
            x = 0;
            y += lineHeight + lineSpacing_;
            lineHeight = 0;
        }
        result.origins.emplace_back(x, y);
        x += size.width() + spacing_;
        // The gap after the last item on a line does not count towards the width.
        widest = std::max(widest, x - spacing_);
        lineHeight = std::max(lineHeight, size.height());
    }
    result.size = QSizeF(widest, y + lineHeight);
    return result;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

std::vector<QSizeF> FlowLayout::itemSizes() const {
    std::vector<QSizeF> sizes;
    sizes.reserve(static_cast<std::size_t>(items_.size()));
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) sizes.emplace_back(item->sizeHint());
    return sizes;
}

QSize FlowLayout::outer(QSizeF size) const {
    const QMargins m = contentsMargins();
    // Rounding up keeps a fractional size from being cut off.
    return {static_cast<int>(std::ceil(size.width())) + m.left() + m.right(),
            static_cast<int>(std::ceil(size.height())) + m.top() + m.bottom()};
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return outer(place(itemSizes(), width - m.left() - m.right()).size).height();
}

QSize FlowLayout::sizeHint() const {
    // With no width limit nothing wraps.
    return outer(place(itemSizes(), std::numeric_limits<qreal>::infinity()).size);
}

// At width 0 each item that would start right of the left edge wraps.
QSize FlowLayout::minimumSize() const { return outer(place(itemSizes(), 0).size); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = contentsRect();
    std::vector<QLayoutItem*> shown;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    // itemSizes() skips the same empty items as the loop above, so origins[i] belongs to shown[i].
    // Both filters have to stay alike.
    const Arrangement arrangement = place(itemSizes(), area.width());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QPointF origin = arrangement.origins[i];
        shown[i]->setGeometry(QRect(QPoint(area.left() + static_cast<int>(std::lround(origin.x())),
                                           area.top() + static_cast<int>(std::lround(origin.y()))),
                                    shown[i]->sizeHint()));
    }
}

}  // namespace velnor::app
