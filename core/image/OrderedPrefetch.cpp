/*
 * Sizes the lanes from cores and memory, and probes for stack space so that startThread can tell
 * exhausted memory from a lack of threads.
 */
#include "core/image/OrderedPrefetch.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include "core/image/ResourceLimits.hpp"

namespace velnor::OrderedPrefetch {

int lanesFor(int processorCount, std::int64_t bytesPerItem, std::int64_t budgetBytes) {
    const std::int64_t cores = std::max(1, processorCount);
    if (bytesPerItem <= 0) return static_cast<int>(cores);
    // With 8 cores, a budget of 1000 and 300 bytes per item, 3 lanes fit; a zero or negative
    // budget still gives 1.
    const std::int64_t fitting = std::max<std::int64_t>(0, budgetBytes) / bytesPerItem;
    return static_cast<int>(std::clamp<std::int64_t>(fitting, 1, cores));
}

bool detail::roomForThreadStack() {
    // This 8 MiB stands in when the default stack size cannot be read.
    std::size_t stack = std::size_t{8} << 20;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size > 0) stack = size;
        ::pthread_attr_destroy(&attributes);
    }
    // Mapped as a thread's stack is mapped, and given back at once.
    void* room = ::mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    ::munmap(room, stack);
    return true;
}

int frameLanes(std::int64_t bytesPerItem) {
    return lanesFor(activeProcessorCount(), bytesPerItem, ResourceLimits::usableMemoryBytes() / 8);
}

}  // namespace velnor::OrderedPrefetch
