/*
 * Checks which glibc heap settings remain to be set, given the user's tunables text and whether
 * the address space is limited. Each table row compares a whole HeapSizes, in which an empty
 * member means that the setting is left alone.
 */
#include "core/util/LargePages.hpp"

#include <gtest/gtest.h>

#include <string>

using velnor::LargePages::HeapSizes;
using velnor::LargePages::heapSizesToSet;
using velnor::LargePages::heapTopKeptBytes;
using velnor::LargePages::mappedBlockBytes;

// Each size is judged by itself: a user's mmap_threshold empties only the first member, a
// trim_threshold only the second. A name without "=" and a value does not count as a choice.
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
        // The null row needs its own label, because a null pointer cannot be turned into a string.
        SCOPED_TRACE(c.tunables ? c.tunables : "(unset)");
        EXPECT_EQ(heapSizesToSet(c.tunables), c.expected);
    }
}

// Under an address-space limit the threads share a few heaps, unless the user chose how many.
TEST(LargePages, AnAddressSpaceLimitSharesTheHeaps) {
    using velnor::LargePages::limitedHeaps;
    // Only arena_max counts as the user's choice of heaps; with arena_test=8 the limit still
    // applies.
    const struct {
        const char* tunables;
        bool limited;
        HeapSizes expected;
    } cases[] = {
        {nullptr, false, HeapSizes{mappedBlockBytes, heapTopKeptBytes, std::nullopt}},
        {nullptr, true, HeapSizes{mappedBlockBytes, heapTopKeptBytes, limitedHeaps}},
        {"glibc.malloc.arena_max=8", true, HeapSizes{mappedBlockBytes, heapTopKeptBytes, std::nullopt}},
        {"glibc.malloc.arena_test=8", true, HeapSizes{mappedBlockBytes, heapTopKeptBytes, limitedHeaps}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tunables ? c.tunables : "(unset)") + (c.limited ? ", limited" : ""));
        EXPECT_EQ(heapSizesToSet(c.tunables, c.limited), c.expected);
    }
}
