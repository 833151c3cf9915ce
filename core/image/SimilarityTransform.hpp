#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velnor {

/// A point of a pixel grid: x to the right, y downwards, whole numbers at pixel centres.
struct PixelPoint {
    double x = 0;
    double y = 0;

    bool operator==(const PixelPoint&) const = default;
};

/// A smooth second-order offset field added to a similarity. Lanes 0 to 5 of
/// `x` and `y` are the coefficients of the terms (1, X, Y, X², X·Y, Y²) with
/// X = x / 1000 and Y = y / 1000 on the reference grid; lanes 6 and 7 are
/// always 0 and take part in the sums multiplied by 0.
struct QuadraticDistortion {
    /// Coefficients of the x offset.
    std::array<double, 8> x{};
    /// Coefficients of the y offset.
    std::array<double, 8> y{};

    /// The offset (dx, dy) at reference-grid point `point`.
    PixelPoint offset(PixelPoint point) const;
    /// Largest offset length over a `width` × `height` frame, sampled on a 9 × 9
    /// grid that includes the corners; 0 for an all-zero field.
    double largestOffset(std::int64_t width, std::int64_t height) const;
    /// Largest single-axis offset (|dx| or |dy|) along row `row` of a frame
    /// `width` pixels wide. Exact: each axis is quadratic along a row, so the
    /// two end columns and any interior stationary column bound it.
    double largestOffsetAlongRow(std::int64_t row, std::int64_t width) const;
};

/// The mapping from a point of the reference (canvas) grid to the point of a
/// frame that shows the same sky: (a·x − b·y + tx, b·x + a·y + ty), plus the
/// distortion's offset at (x, y) when a distortion is present.
struct SimilarityTransform {
    /// scale × cos(rotation).
    double a = 1;
    /// scale × sin(rotation).
    double b = 0;
    /// Translation in x, pixels.
    double tx = 0;
    /// Translation in y, pixels.
    double ty = 0;
    /// Extra offset field; absent by default.
    std::optional<QuadraticDistortion> distortion = std::nullopt;

    /// The shared identity (1, 0, 0, 0, no distortion).
    static const SimilarityTransform identity;

    /// Maps a reference-grid point to the frame, in double precision.
    PixelPoint apply(PixelPoint point) const;

    /// The transform re-expressed for a reference and a frame that are both
    /// cropped at (x, y): T″(p) = T(p + (x, y)) − (x, y), distortion included.
    SimilarityTransform inCrop(std::int64_t x, std::int64_t y) const;
};

inline const SimilarityTransform SimilarityTransform::identity{};

inline PixelPoint QuadraticDistortion::offset(PixelPoint point) const {
    const double X = point.x / 1000.0;
    const double Y = point.y / 1000.0;
    const std::array<double, 8> t{1.0, X, Y, X * X, X * Y, Y * Y, 0.0, 0.0};
    double dx = 0;
    double dy = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        dx += x[k] * t[k];
        dy += y[k] * t[k];
    }
    return {dx, dy};
}

inline PixelPoint SimilarityTransform::apply(PixelPoint point) const {
    double u = a * point.x - b * point.y + tx;
    double v = b * point.x + a * point.y + ty;
    if (distortion) {
        const PixelPoint d = distortion->offset(point);
        u += d.x;
        v += d.y;
    }
    return {u, v};
}

}  // namespace velnor
