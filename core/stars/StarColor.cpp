/*
 * Lifts a green deficit pixel by pixel, in place, with one pass over the array.
 */
#include "core/stars/StarColor.hpp"

#include <cstddef>

namespace velnor::StarColor {

void removeMagenta(std::span<float> pixels) {
    const std::size_t n = pixels.size() / 3 * 3;
    for (std::size_t i = 0; i < n; i += 3) {
        const float r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
        const float m = b < r ? b : r;
        if (!(g < m)) continue;
        const float mean = (r + g + b) / 3;
        if (!(mean > 0)) continue;
        // For (0.6, 0.2, 0.4), m is 0.4 and k is 0.4 / 0.467, about 0.857.
        const float k = mean / ((r + m + b) / 3);
        pixels[i] = r * k;
        pixels[i + 1] = m * k;
        pixels[i + 2] = b * k;
    }
}

}  // namespace velnor::StarColor
