#pragma once
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkySample.hpp"
#include "core/image/CropRect.hpp"

namespace velnor::app {

/// The sample boxes of one gradient-remover report indexed by grid cell, so the
/// boxes under a brush are found by at most 25 lookups instead of a search.
/// A cell is (x − originX) / cellWidth, (y − originY) / cellHeight, truncated.
class SampleBoxLattice {
public:
    /// An empty lattice: origin (0, 0), cell 1 × 1, no boxes.
    SampleBoxLattice() = default;
    /// Every box of `report` under the cell of its top-left corner; when two
    /// boxes fall into one cell the first in report order stays.
    explicit SampleBoxLattice(const GradientRemover::SampleReport& report);

    std::int64_t originX() const { return originX_; }
    std::int64_t originY() const { return originY_; }
    /// Largest box width of the report; 1 without boxes.
    std::int64_t cellWidth() const { return cellWidth_; }
    /// Largest box height of the report; 1 without boxes.
    std::int64_t cellHeight() const { return cellHeight_; }
    std::size_t boxCount() const { return boxOfCell_.size(); }

    /// The rectangles of the boxes whose half-open rectangle holds a sample's
    /// point (of either kind). Samples left of or above the origin add nothing.
    std::unordered_set<CropRect> rects(const std::vector<SkySample>& holding) const;
    /// The boxes under a square brush `width` cells wide centred on the cell of
    /// `around`, row by row from the top, left to right; missing cells are skipped.
    std::vector<GradientRemover::SampleBox> boxes(const GradientRemover::SampleBox& around, int width) const;
    /// The rectangle bounding `boxes(around, width)`, or `around`'s own rectangle when there are none.
    CropRect area(const GradientRemover::SampleBox& around, int width) const;

private:
    struct Cell {
        std::int64_t column = 0;
        std::int64_t row = 0;
        bool operator==(const Cell&) const = default;
    };
    struct CellHash {
        std::size_t operator()(const Cell& c) const noexcept {
            return std::hash<std::int64_t>{}(c.column) * 1000003u ^ std::hash<std::int64_t>{}(c.row);
        }
    };
    /// The cell of a master point; none when the offset from the origin does not fit 64 bits.
    std::optional<Cell> cellOf(std::int64_t x, std::int64_t y) const;
    const GradientRemover::SampleBox* boxAt(const Cell& cell) const;

    std::int64_t originX_ = 0;
    std::int64_t originY_ = 0;
    std::int64_t cellWidth_ = 1;
    std::int64_t cellHeight_ = 1;
    std::unordered_map<Cell, GradientRemover::SampleBox, CellHash> boxOfCell_;
};

/// Maps view points of the object-box editor to master pixels of the picture it
/// draws, and master rectangles back to view rectangles.
struct SkyBoxMapping {
    /// View rectangle the picture is drawn in (aspect-fitted to `shown`).
    QRectF fit;
    /// Size in master pixels of the drawn picture.
    QSizeF shown;
    /// Master position of the picture's top-left corner: the crop's origin
    /// when the picture is a crop of the turned master, else (0, 0).
    QPointF origin;

    /// The master point under a view point, fractional; points outside the
    /// picture map to the nearest point of its edge. A `fit` without positive
    /// width and height maps every point to `origin`.
    QPointF masterPoint(QPointF view) const;
    /// A master rectangle in view points, one scale (fit width over shown width) for both axes.
    QRectF viewRect(const CropRect& master) const;
};

}  // namespace velnor::app
