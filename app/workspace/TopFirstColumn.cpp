/*
 * Divides a column's height between two stacked items. The sizing rules are static functions on
 * plain Child values, so they need no widgets; the layout overrides turn each item into a Child
 * with measure and pass it on. sizeHint asks without a height, setGeometry has the real rectangle,
 * and secondHeight decides the split. The layout owns its items until takeAt hands them out.
 */
#include "app/workspace/TopFirstColumn.hpp"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace velnor::app {

// std::clamp needs a low bound no greater than the high one, so a maximum below the minimum is
// raised to it.
int TopFirstColumn::Child::heightFor(int height) const {
    return std::clamp(height, minimumHeight, std::max(minimumHeight, maximumHeight));
}

// With height 500, a first minimum of 200 and a second ideal of 350, the second gets min(350, 300)
// = 300. At height 150 the difference is -50, so it gets 0 and the first has all 150.
int TopFirstColumn::secondHeight(int height, const Child& first, const Child& second) {
    return std::min(second.idealHeight, std::max(height - first.minimumHeight, 0));
}

QSize TopFirstColumn::sizeThatFits(std::optional<int> height, std::span<const Child> children) {
    // Fewer than two children also go this way, so the indexing below has both.
    if (!height || children.size() < 2) {
        int width = 0;
        int sum = 0;
        for (const Child& child : children) {
            width = std::max(width, child.width);
            sum += child.idealHeight;
        }
        return {width, sum};
    }
    const Child& first = children[0];
    const Child& second = children[1];
    const int bottom = secondHeight(*height, first, second);
    return {std::max(first.width, second.width), first.heightFor(*height - bottom) + second.heightFor(bottom)};
}

std::pair<QRect, QRect> TopFirstColumn::place(const QRect& bounds, const Child& first, const Child& second) {
    const int bottom = secondHeight(bounds.height(), first, second);
    // The top takes the remainder, so both heights add up to the bounds exactly.
    const int top = bounds.height() - bottom;
    return {QRect(bounds.x(), bounds.y(), bounds.width(), top),
            QRect(bounds.x(), bounds.y() + top, bounds.width(), bottom)};
}

TopFirstColumn::TopFirstColumn(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

// QLayout does not delete the items a subclass stores, so it is done here.
TopFirstColumn::~TopFirstColumn() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void TopFirstColumn::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* TopFirstColumn::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* TopFirstColumn::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int TopFirstColumn::count() const { return static_cast<int>(items_.size()); }

TopFirstColumn::Child TopFirstColumn::measure(const QLayoutItem* item, int width) const {
    Child child;
    const QSize hint = item->sizeHint();
    child.width = hint.width();
    child.minimumHeight = item->minimumSize().height();
    // A width of 0 or less means it is not known, as from sizeHint; the hint's height is used
    // then.
    child.idealHeight = item->hasHeightForWidth() && width > 0 ? item->heightForWidth(width) : hint.height();
    child.maximumHeight = item->maximumSize().height();
    child.idealHeight = std::clamp(child.idealHeight, child.minimumHeight, std::max(child.minimumHeight, child.maximumHeight));
    return child;
}

QSize TopFirstColumn::sizeHint() const {
    std::vector<Child> children;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) children.push_back(measure(item, -1));
    return sizeThatFits(std::nullopt, children);
}

QSize TopFirstColumn::minimumSize() const {
    // The first child's minimum; the second may shrink to nothing.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width = std::max(width, item->minimumSize().width());
        if (height == 0 && item == items_.first()) height = item->minimumSize().height();
    }
    return {width, height};
}

void TopFirstColumn::setGeometry(const QRect& rect) {
    // The base call stores the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    if (items_.size() < 2) {
        if (!items_.isEmpty()) items_.first()->setGeometry(rect);
        return;
    }
    const Child first = measure(items_[0], rect.width());
    const Child second = measure(items_[1], rect.width());
    const auto [top, bottom] = place(rect, first, second);
    items_[0]->setGeometry(top);
    items_[1]->setGeometry(bottom);
}

Qt::Orientations TopFirstColumn::expandingDirections() const { return Qt::Horizontal | Qt::Vertical; }

}  // namespace velnor::app
