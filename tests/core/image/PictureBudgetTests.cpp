#include <gtest/gtest.h>

#include <cstdint>

#include "core/image/PictureBudget.hpp"
#include "core/image/ResourceLimits.hpp"

namespace velnor {
namespace {

// One picture may take half of the most the process may ever hold, not what
// happens to be free now (a run that holds much would then refuse a light it
// read before), nor the whole of it (the picture's colour frame and the run's
// other frames need the rest).
TEST(PictureBudget, IsHalfTheMemoryLimitWhateverIsFreeNow) {
    const std::int64_t limit = ResourceLimits::detectMemoryLimit();
    ASSERT_GT(limit, 0);
    // What is free now is less than the limit: this process holds some of it.
    ASSERT_LT(ResourceLimits::detectUsableMemory(), limit);
    EXPECT_EQ(PictureBudget::bytes(), limit / 2);
    const std::uint64_t pixels = static_cast<std::uint64_t>(limit / 2) / 16;
    EXPECT_TRUE(PictureBudget::fits(pixels, 1));
    EXPECT_FALSE(PictureBudget::fits(pixels + 1, 1));
    {
        const PictureBudget::Scoped set(std::int64_t{1} << 20);
        EXPECT_EQ(PictureBudget::bytes(), std::int64_t{1} << 20);
    }
    EXPECT_EQ(PictureBudget::bytes(), limit / 2);
}

}  // namespace
}  // namespace velnor
