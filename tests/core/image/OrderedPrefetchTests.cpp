#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/image/OrderedPrefetch.hpp"

using namespace velnor;

TEST(OrderedPrefetch, FrameWidthRule) {
    EXPECT_EQ(OrderedPrefetch::frameWidthFor(4), 1);
    EXPECT_EQ(OrderedPrefetch::frameWidthFor(8), 2);
    EXPECT_EQ(OrderedPrefetch::frameWidthFor(11), 3);
    EXPECT_EQ(OrderedPrefetch::frameWidthFor(16), 4);
}

TEST(OrderedPrefetch, InOrderWithBoundedLookAheadAndExclusiveLanes) {
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::vector<std::atomic<int>> laneBusy(4);
    std::atomic<bool> laneClash{false};
    std::vector<std::int64_t> consumed;
    OrderedPrefetch::forEach<int>(
        16, 4, CancellationToken::none,
        [&](std::int64_t i, int lane) {
            if (laneBusy[lane].fetch_add(1) != 0) laneClash = true;
            int now = ++inFlight;
            int prev = maxInFlight.load();
            while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {}
            std::mt19937 rng(static_cast<unsigned>(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
            --inFlight;
            laneBusy[lane].fetch_sub(1);
            return static_cast<int>(i * 10);
        },
        [&](std::int64_t i, int value) {
            EXPECT_EQ(value, i * 10);
            consumed.push_back(i);
        });
    ASSERT_EQ(consumed.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(consumed[i], i);
    EXPECT_LE(maxInFlight.load(), 4);
    EXPECT_FALSE(laneClash.load());
}

TEST(OrderedPrefetch, FailingItemRaisedAfterEarlierItems) {
    std::vector<std::int64_t> consumed;
    std::atomic<int> running{0};
    EXPECT_THROW(OrderedPrefetch::forEach<int>(
                     5, 2, CancellationToken::none,
                     [&](std::int64_t i, int) {
                         ++running;
                         std::this_thread::sleep_for(std::chrono::milliseconds(i == 3 ? 20 : 1));
                         --running;
                         if (i == 2) throw std::runtime_error("bad");
                         return 0;
                     },
                     [&](std::int64_t i, int) { consumed.push_back(i); }),
                 std::runtime_error);
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(running.load(), 0);  // no producer left running
}

TEST(OrderedPrefetch, CancelledTokenConsumesNothing) {
    CancellationToken cancelled([] { return true; });
    int work = 0, consume = 0;
    EXPECT_THROW(OrderedPrefetch::forEach<int>(
                     6, 3, cancelled, [&](std::int64_t, int) { return ++work; }, [&](std::int64_t, int) { ++consume; }),
                 CancellationError);
    EXPECT_EQ(work, 0);
    EXPECT_EQ(consume, 0);
    // count 0 does nothing even when cancelled
    EXPECT_NO_THROW(OrderedPrefetch::forEach<int>(0, 3, cancelled, [&](std::int64_t, int) { return 1; }, [&](std::int64_t, int) {}));
}

TEST(OrderedPrefetch, WidthZeroIsSequentialLaneZero) {
    std::vector<int> lanes;
    std::mutex m;
    OrderedPrefetch::forEach<int>(
        4, 0, CancellationToken::none,
        [&](std::int64_t, int lane) {
            std::lock_guard g(m);
            lanes.push_back(lane);
            return 0;
        },
        [](std::int64_t, int) {});
    EXPECT_EQ(lanes, (std::vector<int>{0, 0, 0, 0}));
}
