#include "core/image/OrderedPrefetch.hpp"

#include "core/image/ResourceLimits.hpp"

namespace velnor::OrderedPrefetch {

int lanesFor(int processorCount, std::int64_t bytesPerItem, std::int64_t budgetBytes) {
    const std::int64_t cores = std::max(1, processorCount);
    if (bytesPerItem <= 0) return static_cast<int>(cores);
    const std::int64_t fitting = std::max<std::int64_t>(0, budgetBytes) / bytesPerItem;
    return static_cast<int>(std::clamp<std::int64_t>(fitting, 1, cores));
}

int frameLanes(std::int64_t bytesPerItem) {
    return lanesFor(activeProcessorCount(), bytesPerItem, ResourceLimits::usableMemoryBytes() / 8);
}

}  // namespace velnor::OrderedPrefetch
