#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// The sky of a picture measured in a regular grid of boxes, each reduced to
/// one robust level per colour channel. This is the only pass over all pixels
/// before a background fit; a grid stays valid for every later fit on the
/// same picture.
///
/// Layout: for boxes of bw × bh pixels on a W × H picture there are ⌈W/bw⌉
/// columns and ⌈H/bh⌉ rows; box (c, r) has its top-left corner at (c·bw, r·bh)
/// and the last column and row may be narrower.
struct SkyBoxGrid {
    /// A box's place in the grid, counted from the top-left box from 0.
    /// (`GradientRemover::GridCell` names the same type.)
    struct Cell {
        std::int64_t column = 0;
        std::int64_t row = 0;
        bool operator==(const Cell&) const = default;
    };

    /// One measured box.
    struct Box {
        Cell cell;
        /// Centre of the clipped box rectangle in normalised frame coordinates:
        /// u = 2x/W − 1 (−1 left edge … +1 right edge), v = 2y/H − 1 (v grows downwards).
        double u = 0;
        double v = 0;
        /// Robust level of red, green and blue over the box's live pixels.
        std::array<double, 3> levels{0, 0, 0};
        bool operator==(const Box&) const = default;
    };

    /// The measured boxes in row-major order (rows from the top). Boxes with
    /// fewer than 30 % live pixels are absent, so an index is not derived from a cell.
    std::vector<Box> boxes;

    SkyBoxGrid() = default;
    explicit SkyBoxGrid(std::vector<Box> boxes) : boxes(std::move(boxes)) {}

    /// Measures the grid of `image` with boxes of `boxWidth` × `boxHeight` pixels.
    /// A pixel counts when its `live` value (one per pixel, row-major) is greater
    /// than 0 and its three channel values are finite. A box is measured when at
    /// least 30 % of its pixels count; its levels are `GradientRemover::skyLevel`
    /// of each channel's values. Box rows are spread over cores; throws
    /// `CancellationError` when the token reports cancellation, even after the
    /// last row. Preconditions: `live` has width × height values, both box
    /// dimensions are positive.
    SkyBoxGrid(const ImageBuffer& image, std::span<const float> live, std::int64_t boxWidth, std::int64_t boxHeight,
               const CancellationToken& cancellation, Parallelism parallelism);

    bool operator==(const SkyBoxGrid&) const = default;
};

}  // namespace velnor

template <>
struct std::hash<velnor::SkyBoxGrid::Cell> {
    std::size_t operator()(const velnor::SkyBoxGrid::Cell& c) const noexcept {
        return std::hash<std::int64_t>{}(c.column) * 1000003u ^ std::hash<std::int64_t>{}(c.row);
    }
};
