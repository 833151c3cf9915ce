/*
 * Counts how many lights have each known size to find the most common one, and words the reason
 * for leaving out a light that differs.
 */
#include "core/stacking/LightSizeGate.hpp"

#include <map>
#include <utility>

namespace velnor::LightSizeGate {

std::optional<PixelSize> commonSize(const std::vector<std::optional<PixelSize>>& sizes) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> counts;
    for (const auto& size : sizes)
        if (size) ++counts[{size->width, size->height}];
    std::optional<PixelSize> common;
    std::int64_t most = 0;
    // This pass follows the lights' order, not the map's, and the strict comparison keeps the
    // first of tied sizes: A, B, B, A gives A.
    for (const auto& size : sizes)
        if (size && counts[{size->width, size->height}] > most) {
            most = counts[{size->width, size->height}];
            common = *size;
        }
    return common;
}

std::string refusal(PixelSize size, PixelSize common) {
    return std::to_string(size.width) + "x" + std::to_string(size.height) + " pixels, unlike the other lights' " +
           std::to_string(common.width) + "x" + std::to_string(common.height);
}

}  // namespace velnor::LightSizeGate
