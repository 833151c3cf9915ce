/*
 * Bounds how far a quadratic distortion moves points, by evaluating `offset` at chosen places: a
 * fixed grid for a whole frame, or the end columns and turning points for one row.
 */
#include "core/image/SimilarityTransform.hpp"

#include <algorithm>
#include <cmath>

namespace velnor {

double QuadraticDistortion::largestOffset(std::int64_t width, std::int64_t height) const {
    double largest = 0;
    for (int j = 0; j <= 8; ++j) {
        const double py = static_cast<double>(height - 1) * j * 0.125;
        for (int i = 0; i <= 8; ++i) {
            const double px = static_cast<double>(width - 1) * i * 0.125;
            const PixelPoint d = offset({px, py});
            largest = std::max(largest, std::sqrt(d.x * d.x + d.y * d.y));
        }
    }
    return largest;
}

double QuadraticDistortion::largestOffsetAlongRow(std::int64_t row, std::int64_t width) const {
    const double Y = static_cast<double>(row) / 1000.0;
    const double last = static_cast<double>(width - 1);
    double columns[4] = {0.0, last, 0.0, 0.0};
    int count = 2;
    // Each axis offset is a parabola in x along the row; its vertex may lie inside.
    for (const auto* c : {&x, &y}) {
        const auto& k = *c;
        if (k[3] != 0) {
            // Where the slope k[1] + Y·k[4] + 2·k[3]·X is zero; the factor 1000 turns X back into
            // pixels. With k[1] = -2, k[3] = 1 and Y = 0, that is column 1000.
            const double column = -(k[1] + Y * k[4]) / (2.0 * k[3]) * 1000.0;
            // Each axis adds at most one column, so four slots suffice.
            if (column > 0 && column < last) columns[count++] = column;
        }
    }
    double largest = 0;
    for (int i = 0; i < count; ++i) {
        const PixelPoint d = offset({columns[i], static_cast<double>(row)});
        largest = std::max({largest, std::abs(d.x), std::abs(d.y)});
    }
    return largest;
}

}  // namespace velnor
