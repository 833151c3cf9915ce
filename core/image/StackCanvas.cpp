/*
 * Moves the transforms of a stack's frames onto a shifted pixel grid and turns pictures by quarter
 * turns. A canvas first takes its origin from the frames' pointings and then folds origin and crop
 * into each transform, so a warp made earlier still carries the old origin. Warps and crops share
 * one helper.
 */
#include "core/image/StackCanvas.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velnor {

namespace {

/// Re-expresses one axis of a distortion for a grid shifted by (F, E)
/// thousand pixels: c(X + F, Y + E) written as a polynomial in (X, Y).
std::array<double, 8> shifted(const std::array<double, 8>& c, double F, double E) {
    // The slots stand for 1, X, Y, X², XY, Y². With only c[3] = 1 and F = 2, (X + 2)² gives 4, 4
    // and 1 in slots 0, 1 and 3.
    return {c[0] + c[1] * F + c[2] * E + c[3] * F * F + c[4] * F * E + c[5] * E * E,
            c[1] + 2 * c[3] * F + c[4] * E,
            c[2] + c[4] * F + 2 * c[5] * E,
            c[3],
            c[4],
            c[5],
            0.0,
            0.0};
}

/// T(p + (ox, oy)) + (ex, ey) as one transform.
SimilarityTransform shiftedTransform(const SimilarityTransform& t, std::int64_t ox, std::int64_t oy, std::int64_t ex,
                                     std::int64_t ey) {
    const double x = static_cast<double>(ox);
    const double y = static_cast<double>(oy);
    SimilarityTransform result{t.a, t.b, t.a * x - t.b * y + t.tx + static_cast<double>(ex),
                               t.b * x + t.a * y + t.ty + static_cast<double>(ey)};
    if (t.distortion) {
        const double F = x / 1000.0;
        const double E = y / 1000.0;
        result.distortion = QuadraticDistortion{shifted(t.distortion->x, F, E), shifted(t.distortion->y, F, E)};
    }
    return result;
}

// Sorts the caller's vector in place; it must not be empty or hold NaN. 1, 2, 3, 4 gives 3.
double upperMedian(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

ImageBuffer turned(ImageBuffer image, QuarterTurn turn) {
    if (turn == QuarterTurn::upright) return image;
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    const PixelSize size = QuarterTurns::size(turn, W, H);
    ImageBuffer result(size.width, size.height);
    const float* src = image.pixels.data();
    float* dst = result.pixels.data();
    for (std::int64_t y = 0; y < H; ++y) {
        for (std::int64_t x = 0; x < W; ++x) {
            std::int64_t nx = x, ny = y;
            switch (turn) {
                // For W = 3 and H = 2 the result is 2 wide and 3 high, and clockwise sends (2, 1)
                // to (0, 2).
                case QuarterTurn::clockwise: nx = H - 1 - y; ny = x; break;
                case QuarterTurn::half: nx = W - 1 - x; ny = H - 1 - y; break;
                case QuarterTurn::counterclockwise: nx = y; ny = W - 1 - x; break;
                case QuarterTurn::upright: break;
            }
            const float* s = src + (x + y * W) * 3;
            float* d = dst + (nx + ny * size.width) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return result;
}

StackCanvas StackCanvas::onTypicalPointing(std::span<const SimilarityTransform> transforms) const {
    std::vector<double> dxs, dys;
    dxs.reserve(transforms.size());
    dys.reserve(transforms.size());
    const PixelPoint centre{static_cast<double>(width) * 0.5, static_cast<double>(height) * 0.5};
    for (const SimilarityTransform& t : transforms) {
        // Measured at the centre because tx and ty also contain the effect of rotation: a half
        // turn of a 100 × 100 canvas has tx = ty = 100 yet leaves the centre in place.
        const PixelPoint p = t.apply(centre);
        const double dx = p.x - centre.x;
        const double dy = p.y - centre.y;
        // A non-finite pointing says nothing about where the night pointed.
        if (!std::isfinite(dx) || !std::isfinite(dy)) continue;
        dxs.push_back(dx);
        dys.push_back(dy);
    }
    StackCanvas result = *this;
    if (dxs.empty()) return result;
    // Negated so that warp cancels the typical shift: a median of 12.5 rounds to 13 and gives an
    // origin of -13.
    result.originX = -static_cast<std::int64_t>(std::round(upperMedian(dxs)));
    result.originY = -static_cast<std::int64_t>(std::round(upperMedian(dys)));
    return result;
}

SimilarityTransform StackCanvas::warp(const SimilarityTransform& transform) const {
    return shiftedTransform(transform, originX, originY, cropX, cropY);
}

SimilarityTransform SimilarityTransform::inCrop(std::int64_t x, std::int64_t y) const {
    // Crop coordinates go in and come out: with a = 2, b = 0, no translation and x = 10, crop
    // column 0 is full column 10, maps to 20 and returns as 10.
    return shiftedTransform(*this, x, y, -x, -y);
}

}  // namespace velnor
