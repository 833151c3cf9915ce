#include "core/util/LargePages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using velnor::LargePages::tunablesWithLargePages;

TEST(LargePages, TheSettingsAreAddedOnceAndAUsersOwnChoiceStands) {
    const std::string all =
        "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864";
    const struct {
        const char* present;
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, all},
        {"", all},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:" + all},
        // Started again with the settings, or told otherwise by the user: no further start.
        {all.c_str(), std::nullopt},
        {"glibc.malloc.check=3:glibc.malloc.trim_threshold=0:glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=65536",
         std::nullopt},
        // A user's choice of some of them stands; the others are added.
        {"glibc.malloc.hugetlb=0",
         "glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864"},
        {"glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072",
         "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072:glibc.malloc.hugetlb=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present ? c.present : "(unset)");
        EXPECT_EQ(tunablesWithLargePages(c.present), c.expected);
    }
}
