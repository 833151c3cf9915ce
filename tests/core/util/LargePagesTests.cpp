#include "core/util/LargePages.hpp"

#include <gtest/gtest.h>

using velnor::LargePages::HeapSizes;
using velnor::LargePages::heapSizesToSet;
using velnor::LargePages::heapTopKeptBytes;
using velnor::LargePages::mappedBlockBytes;

TEST(LargePages, TheHeapSizesAreSetUnlessTheUserChoseThem) {
    const HeapSizes both{mappedBlockBytes, heapTopKeptBytes};
    const struct {
        const char* tunables;
        HeapSizes expected;
    } cases[] = {
        {nullptr, both},
        {"", both},
        {"glibc.malloc.check=3:glibc.malloc.hugetlb=1", both},
        {"glibc.malloc.check=3:glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=65536", HeapSizes{}},
        {"glibc.malloc.mmap_threshold=131072", HeapSizes{std::nullopt, heapTopKeptBytes}},
        {"glibc.malloc.trim_threshold=131072", HeapSizes{mappedBlockBytes, std::nullopt}},
        // Only a whole setting's name counts.
        {"xglibc.malloc.mmap_threshold=1:glibc.malloc.trim_threshold_max=2", both},
        {"glibc.malloc.mmap_threshold", both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunables ? c.tunables : "(unset)");
        EXPECT_EQ(heapSizesToSet(c.tunables), c.expected);
    }
}
