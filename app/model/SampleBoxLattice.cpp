/*
 * Indexes a report's boxes in a hash map by grid cell, so that a point or a brush leads to its
 * boxes without a search. The constructor must fix the origin and the cell size before it files
 * any box, because `cellOf` works from them. `rects` and `boxes` then go from position to cell to
 * box, and `area` bounds what `boxes` finds. The view mapping at the end is independent of the
 * lattice and uses only its own three fields.
 */
#include "app/model/SampleBoxLattice.hpp"

#include <algorithm>
#include <limits>

namespace velnor::app {

SampleBoxLattice::SampleBoxLattice(const GradientRemover::SampleReport& report) {
    if (report.boxes.empty()) return;
    // Starts at the maximum so that the first box replaces it; the early return above keeps this
    // value out of an empty lattice.
    originX_ = std::numeric_limits<std::int64_t>::max();
    originY_ = std::numeric_limits<std::int64_t>::max();
    // Starting from 1 keeps the divisions in `cellOf` from dividing by zero, even if a box had no
    // width or height.
    cellWidth_ = 1;
    cellHeight_ = 1;
    for (const auto& box : report.boxes) {
        originX_ = std::min(originX_, box.rect.x);
        originY_ = std::min(originY_, box.rect.y);
        // The largest width serves as the pitch, so a narrower box at the edge still gets its own
        // column: boxes at 0, 64 and 128 with widths 64, 64 and 20 fall into columns 0, 1 and 2.
        cellWidth_ = std::max(cellWidth_, box.rect.width);
        cellHeight_ = std::max(cellHeight_, box.rect.height);
    }
    boxOfCell_.reserve(report.boxes.size());
    for (const auto& box : report.boxes)
        if (const auto cell = cellOf(box.rect.x, box.rect.y)) boxOfCell_.try_emplace(*cell, box);
}

std::optional<SampleBoxLattice::Cell> SampleBoxLattice::cellOf(std::int64_t x, std::int64_t y) const {
    std::int64_t dx = 0;
    std::int64_t dy = 0;
    if (__builtin_sub_overflow(x, originX_, &dx) || __builtin_sub_overflow(y, originY_, &dy)) return std::nullopt;
    // With origin 10 and cell width 64, x = 137 gives 127 / 64 = column 1. Division truncates
    // toward zero, so x = 5 gives column 0 as well; `rects` therefore drops points before the
    // origin itself.
    return Cell{dx / cellWidth_, dy / cellHeight_};
}

const GradientRemover::SampleBox* SampleBoxLattice::boxAt(const Cell& cell) const {
    const auto found = boxOfCell_.find(cell);
    return found == boxOfCell_.end() ? nullptr : &found->second;
}

std::unordered_set<CropRect> SampleBoxLattice::rects(const std::vector<SkySample>& holding) const {
    std::unordered_set<CropRect> out;
    for (const auto& sample : holding) {
        if (sample.x < originX_ || sample.y < originY_) continue;
        const auto cell = cellOf(sample.x, sample.y);
        if (!cell) continue;
        const auto* box = boxAt(*cell);
        if (!box) continue;
        const auto& r = box->rect;
        const double x = static_cast<double>(sample.x);
        const double y = static_cast<double>(sample.y);
        const double left = static_cast<double>(r.x);
        const double top = static_cast<double>(r.y);
        // The cell only names a candidate, since a box may be smaller than its cell. A box at 64
        // of width 64 holds 127 but not 128. Adding as doubles avoids integer overflow at the far
        // edge.
        if (left <= x && x < left + static_cast<double>(r.width) && top <= y && y < top + static_cast<double>(r.height))
            out.insert(r);
    }
    return out;
}

std::vector<GradientRemover::SampleBox> SampleBoxLattice::boxes(const GradientRemover::SampleBox& around,
                                                                int width) const {
    std::vector<GradientRemover::SampleBox> out;
    const auto centre = cellOf(around.rect.x, around.rect.y);
    if (!centre) return out;
    // Width 1 gives 0 and a single cell, width 5 gives 2 and 25 cells. An even width covers as
    // much as the next odd one, and a negative width counts as 0.
    const std::int64_t half = std::max(width, 0) / 2;
    for (std::int64_t dr = -half; dr <= half; ++dr)
        for (std::int64_t dc = -half; dc <= half; ++dc)
            if (const auto* box = boxAt(Cell{centre->column + dc, centre->row + dr})) out.push_back(*box);
    return out;
}

CropRect SampleBoxLattice::area(const GradientRemover::SampleBox& around, int width) const {
    const auto covered = boxes(around, width);
    if (covered.empty()) return around.rect;
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    for (const auto& box : covered) {
        left = std::min(left, box.rect.x);
        top = std::min(top, box.rect.y);
        right = std::max(right, box.rect.x + box.rect.width);
        bottom = std::max(bottom, box.rect.y + box.rect.height);
    }
    // Two boxes at x = 0 and x = 128, each 64 wide, give a width of 192: the gap between them is
    // included.
    return CropRect{left, top, right - left, bottom - top};
}

QPointF SkyBoxMapping::masterPoint(QPointF view) const {
    double mx = 0;
    double my = 0;
    if (fit.width() > 0 && fit.height() > 0) {
        // With `fit` starting at 100 and 500 wide and `shown` 2000 wide, view x = 225 gives 2000 ×
        // 125 / 500 = 500, to which the origin is added after clamping. The inner `max` keeps the
        // upper bound from falling below the lower one, which `std::clamp` requires.
        mx = std::clamp(shown.width() * (view.x() - fit.left()) / fit.width(), 0.0, std::max(shown.width(), 0.0));
        my = std::clamp(shown.height() * (view.y() - fit.top()) / fit.height(), 0.0, std::max(shown.height(), 0.0));
    }
    return {mx + origin.x(), my + origin.y()};
}

QRectF SkyBoxMapping::viewRect(const CropRect& master) const {
    // Without a positive shown width the scale is 0, and every rectangle shrinks to an empty one
    // at the corner of `fit`.
    const double scale = shown.width() > 0 ? fit.width() / shown.width() : 0.0;
    return {fit.left() + (static_cast<double>(master.x) - origin.x()) * scale,
            fit.top() + (static_cast<double>(master.y) - origin.y()) * scale, static_cast<double>(master.width) * scale,
            static_cast<double>(master.height) * scale};
}

}  // namespace velnor::app
