/*
 * Picks heap settings from the environment and the address-space limit, then hands them to the C
 * library. The choice is a function of its arguments alone, so it can be exercised without
 * touching the process's heap; outside glibc nothing is applied.
 */
#include "core/util/LargePages.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velnor::LargePages {

HeapSizes heapSizesToSet(const char* tunables, bool addressSpaceLimited) {
    const std::string_view present = tunables != nullptr ? tunables : "";
    const auto named = [&](std::string_view name) {
        // A match counts only as a whole entry name, at the start or after ':' and followed by
        // '='. The search goes on after a partial match, as the real entry may come later.
        for (std::size_t at = present.find(name); at != std::string_view::npos; at = present.find(name, at + 1)) {
            const bool starts = at == 0 || present[at - 1] == ':';
            const std::size_t end = at + name.size();
            if (starts && end < present.size() && present[end] == '=') return true;
        }
        return false;
    };
    HeapSizes sizes;
    if (!named("glibc.malloc.mmap_threshold")) sizes.mappedFrom = mappedBlockBytes;
    if (!named("glibc.malloc.trim_threshold")) sizes.topKept = heapTopKeptBytes;
    if (addressSpaceLimited && !named("glibc.malloc.arena_max"))
        sizes.heaps = limitedHeaps;
    return sizes;
}

void settleHeap() {
#if defined(__GLIBC__)
    // If the limit cannot be read, the process counts as unlimited and the heap count is left
    // alone.
    rlimit addressSpace{};
    // The older spelling of the heap count, MALLOC_ARENA_MAX, stands as the tunable does.
    const bool limited = ::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY &&
                         std::getenv("MALLOC_ARENA_MAX") == nullptr;
    const HeapSizes sizes = heapSizesToSet(std::getenv("GLIBC_TUNABLES"), limited);
    // `mallopt` takes an int; 4 MiB and 64 MiB both fit.
    if (sizes.mappedFrom) (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(*sizes.mappedFrom));
    if (sizes.topKept) (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(*sizes.topKept));
    if (sizes.heaps) (void)::mallopt(M_ARENA_MAX, static_cast<int>(*sizes.heaps));
#endif
}

void giveBackFreedHeap() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace velnor::LargePages
