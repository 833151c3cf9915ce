#include "core/util/LargePages.hpp"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velnor::LargePages {

HeapSizes heapSizesToSet(const char* tunables) {
    const std::string_view present = tunables != nullptr ? tunables : "";
    const auto named = [&](std::string_view name) {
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
    return sizes;
}

void settleHeap() {
#if defined(__GLIBC__)
    const HeapSizes sizes = heapSizesToSet(std::getenv("GLIBC_TUNABLES"));
    if (sizes.mappedFrom) (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(*sizes.mappedFrom));
    if (sizes.topKept) (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(*sizes.topKept));
#endif
}

void giveBackFreedHeap() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace velnor::LargePages
