/*
 * Blurs a plane in two passes, rows into a temporary plane and then that plane's columns into the
 * result. Both passes write the mean first and only then slide the window, adding the entering
 * sample and subtracting the leaving one. A plane whose size does not match the dimensions is
 * returned as it came.
 */
#include "core/image/BoxBlur.hpp"

#include <algorithm>
#include <cstddef>

namespace velnor {

namespace BoxBlur {

std::vector<float> apply(const std::vector<float>& plane, int width, int height, int radius) {
    if (radius <= 0 || width <= 0 || height <= 0) return plane;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t count = w * static_cast<std::size_t>(height);
    if (plane.size() != count) return plane;

    // Horizontal pass: one running sum per row.
    std::vector<float> temporary(count);
    // The first window holds samples 0 to `radius`, or the whole row when that is shorter.
    const int rowFirstEnd = std::min(radius, width - 1);
    for (int y = 0; y < height; ++y) {
        const float* in = plane.data() + static_cast<std::size_t>(y) * w;
        float* out = temporary.data() + static_cast<std::size_t>(y) * w;
        float sum = 0.0f;
        for (int k = 0; k <= rowFirstEnd; ++k) sum += in[k];
        for (int i = 0; i < width; ++i) {
            const int lo = std::max(0, i - radius);
            const int hi = std::min(width - 1, i + radius);
            out[i] = sum / static_cast<float>(hi - lo + 1);
            // Slides the window to i + 1. With width 5 and radius 1, i = 0 only adds in[2], i = 1
            // adds in[3] and drops in[0], and i = 3 only drops in[2].
            if (i < width - 1 - radius) sum += in[i + radius + 1];
            if (i >= radius) sum -= in[i - radius];
        }
    }

    // Vertical pass: one running sum per column, advanced a whole row at a time so
    // memory is read in order. Each column sees exactly the additions and
    // subtractions of a column-by-column walk.
    std::vector<float> result(count);
    std::vector<float> sums(w, 0.0f);
    const int columnFirstEnd = std::min(radius, height - 1);
    for (int k = 0; k <= columnFirstEnd; ++k) {
        const float* in = temporary.data() + static_cast<std::size_t>(k) * w;
        for (std::size_t x = 0; x < w; ++x) sums[x] += in[x];
    }
    for (int j = 0; j < height; ++j) {
        const int lo = std::max(0, j - radius);
        const int hi = std::min(height - 1, j + radius);
        const float n = static_cast<float>(hi - lo + 1);
        float* out = result.data() + static_cast<std::size_t>(j) * w;
        for (std::size_t x = 0; x < w; ++x) out[x] = sums[x] / n;
        if (j < height - 1 - radius) {
            const float* in = temporary.data() + static_cast<std::size_t>(j + radius + 1) * w;
            for (std::size_t x = 0; x < w; ++x) sums[x] += in[x];
        }
        // The leaving row must come from `temporary`, exactly as it was added; taking it from
        // `result` would corrupt the sums for the rows that follow.
        if (j >= radius) {
            const float* in = temporary.data() + static_cast<std::size_t>(j - radius) * w;
            for (std::size_t x = 0; x < w; ++x) sums[x] -= in[x];
        }
    }
    return result;
}

}  // namespace BoxBlur

}  // namespace velnor
