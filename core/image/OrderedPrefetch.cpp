#include "core/image/OrderedPrefetch.hpp"

namespace velnor::OrderedPrefetch {

int frameWidthFor(int processorCount) { return std::min(4, std::max(1, processorCount / 3)); }

int frameWidth() {
    static const int width = frameWidthFor(activeProcessorCount());
    return width;
}

}  // namespace velnor::OrderedPrefetch
