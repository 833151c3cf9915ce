#include "core/util/LargePages.hpp"

#include <gtest/gtest.h>

using velnor::LargePages::tunablesWithLargePages;

TEST(LargePages, TheSettingIsAddedOnceAndAUsersOwnChoiceStands) {
    EXPECT_EQ(tunablesWithLargePages(nullptr), "glibc.malloc.hugetlb=1");
    EXPECT_EQ(tunablesWithLargePages(""), "glibc.malloc.hugetlb=1");
    EXPECT_EQ(tunablesWithLargePages("glibc.malloc.check=3"), "glibc.malloc.check=3:glibc.malloc.hugetlb=1");
    // Started again with the setting, or told otherwise by the user: no further start.
    EXPECT_EQ(tunablesWithLargePages("glibc.malloc.hugetlb=1"), std::nullopt);
    EXPECT_EQ(tunablesWithLargePages("glibc.malloc.check=3:glibc.malloc.hugetlb=0"), std::nullopt);
}
