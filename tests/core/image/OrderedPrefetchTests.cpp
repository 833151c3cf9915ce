#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <condition_variable>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/image/OrderedPrefetch.hpp"
#include "tests/support/PeakMemory.hpp"

using namespace velnor;

TEST(OrderedPrefetch, LanesRule) {
    struct Case {
        int cores;
        std::int64_t bytesPerItem, budget;
        int lanes;
    };
    const std::vector<Case> cases = {
        {8, 100, 10'000, 8},   // memory to spare: one lane per core
        {8, 100, 350, 3},      // memory for three items
        {8, 100, 50, 1},       // not even one fits: still one lane
        {8, 0, 0, 8},          // unknown size: the cores decide
        {1, 100, 10'000, 1},
        {0, 100, 10'000, 1},   // no core count: one lane
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrderedPrefetch::lanesFor(c.cores, c.bytesPerItem, c.budget), c.lanes)
            << c.cores << " cores, " << c.bytesPerItem << " bytes, budget " << c.budget;
}

using test::addressSpaceBytes;

TEST(OrderedPrefetch, LongRunHoldsOnlyItsLaneThreads) {
    constexpr int width = 3;
    std::mutex m;
    std::set<std::thread::id> producers;
    const std::int64_t before = addressSpaceBytes();
    std::int64_t largest = before;
    std::int64_t consumed = 0;
    OrderedPrefetch::forEach<int>(
        2000, width, CancellationToken::none,
        [&](std::int64_t i, int) {
            std::lock_guard g(m);
            producers.insert(std::this_thread::get_id());
            return static_cast<int>(i);
        },
        [&](std::int64_t i, int value) {
            EXPECT_EQ(value, i);
            ++consumed;
            largest = std::max(largest, addressSpaceBytes());
        });
    EXPECT_EQ(consumed, 2000);
    EXPECT_LE(producers.size(), static_cast<std::size_t>(width));
    // A thread kept per item would hold its stack (megabytes each) until the end.
    EXPECT_LT(largest - before, std::int64_t{256} << 20);
}

TEST(OrderedPrefetch, ThreadThatCannotStartForWantOfMemoryIsMemoryRunOut) {
    // In a child process whose address space is nearly used up, the lanes'
    // stacks cannot all be mapped (more of them than the few stacks the C
    // library keeps from ended threads): that is memory run out, as any other
    // allocation that fails, and the call consumes nothing.
    EXPECT_EXIT(
        {
            int consumed = 0;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(addressSpaceBytes() + (1 << 20));
            ::setrlimit(RLIMIT_AS, &limit);
            try {
                OrderedPrefetch::forEach<int>(
                    64, 64, CancellationToken::none, [](std::int64_t i, int) { return static_cast<int>(i); },
                    [&](std::int64_t, int) { ++consumed; });
            } catch (const std::bad_alloc&) {
                std::_Exit(consumed == 0 ? 0 : 2);
            } catch (const ThreadStartError&) {
                std::_Exit(3);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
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

TEST(OrderedPrefetch, AheadLimitsTheItemsStartedPastThoseTaken) {
    struct Case {
        const char* name;
        int width;
        std::function<std::int64_t(std::int64_t)> ahead;
    };
    const std::vector<Case> cases = {
        {"one at a time", 4, [](std::int64_t) { return 1; }},
        {"shrinking as items are taken", 4, [](std::int64_t taken) { return 4 - taken / 3; }},
        {"growing again", 3, [](std::int64_t taken) { return taken < 6 ? 1 : 3; }},
        {"zero and below mean one", 4, [](std::int64_t taken) { return taken % 2 == 0 ? 0 : -5; }},
        {"more than the lanes lets lanes run on", 2, [](std::int64_t) { return 100; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::int64_t count = 14;
        std::atomic<std::int64_t> limit{0};
        std::atomic<bool> early{false};
        std::atomic<int> running{0}, mostRunning{0};
        std::vector<std::int64_t> consumed;
        OrderedPrefetch::forEach<int>(
            count, c.width, CancellationToken::none,
            [&](std::int64_t i, int) {
                if (i >= limit.load()) early = true;
                const int now = ++running;
                int prev = mostRunning.load();
                while (now > prev && !mostRunning.compare_exchange_weak(prev, now)) {}
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                return static_cast<int>(i);
            },
            [&](std::int64_t i, int value) {
                EXPECT_EQ(value, i);
                consumed.push_back(i);
            },
            [&](std::int64_t taken) {
                const std::int64_t allowed =
                    taken + std::clamp<std::int64_t>(c.ahead(taken), 1, count);
                std::int64_t prev = limit.load();
                while (allowed > prev && !limit.compare_exchange_weak(prev, allowed)) {}
                return c.ahead(taken);
            });
        ASSERT_EQ(consumed.size(), static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) EXPECT_EQ(consumed[static_cast<std::size_t>(i)], i);
        EXPECT_FALSE(early.load()) << "an item started before the window allowed it";
        EXPECT_LE(mostRunning.load(), c.width);
        if (std::string(c.name) == "one at a time") {
            EXPECT_EQ(mostRunning.load(), 1);
        }
    }
}

// A lane keeps the blocks it frees for a later item, unless its item is the
// last, or the window has narrowed to let it work alone while the other lanes
// wait for the consumer's room; one lane alone keeps them as usual.
TEST(OrderedPrefetch, ALaneLeftToWorkAloneKeepsNoBlocks) {
    constexpr std::int64_t count = 14;
    for (const int width : {4, 1}) {
        SCOPED_TRACE(width);
        std::vector<char> keeps(count, 2);
        OrderedPrefetch::forEach<int>(
            count, width, CancellationToken::none,
            [&](std::int64_t i, int) {
                keeps[static_cast<std::size_t>(i)] = ParallelRows::LaneAtWork::moreToComeOnThisThread() ? 1 : 0;
                return 0;
            },
            [](std::int64_t, int) {}, [width](std::int64_t taken) { return taken < 5 ? width : 1; });
        for (std::int64_t i = 0; i < count; ++i) {
            const char keep = keeps[static_cast<std::size_t>(i)];
            if (width == 1) {
                EXPECT_EQ(keep, i + 1 < count ? 1 : 0) << i;
            } else if (i < 4) {
                EXPECT_EQ(keep, 1) << i;  // started before any item was taken
            } else if (i >= 9) {
                EXPECT_EQ(keep, 0) << i;  // startable only once the window is one
            }
        }
    }
}

// With a window past the lanes, a slow first item holds back no other lane:
// the other lanes' items (1, 2, 4 and 5 of lanes 1 and 2) are all produced
// before the first is taken (lane 0 may have gone on to item 3 as well).
TEST(OrderedPrefetch, AWideWindowLetsLanesRunPastAnItemNotYetTaken) {
    constexpr std::int64_t count = 6;
    std::mutex m;
    std::condition_variable changed;
    int produced = 0;
    int producedWhenFirstTaken = -1;
    std::vector<std::int64_t> consumed;
    OrderedPrefetch::forEach<int>(
        count, 3, CancellationToken::none,
        [&](std::int64_t i, int) {
            std::unique_lock g(m);
            if (i == 0) changed.wait_for(g, std::chrono::seconds(5), [&] { return produced == 4; });
            ++produced;
            changed.notify_all();
            return static_cast<int>(i);
        },
        [&](std::int64_t i, int) {
            std::lock_guard g(m);
            if (i == 0) producedWhenFirstTaken = produced;
            consumed.push_back(i);
        },
        [](std::int64_t) -> std::int64_t { return count; });
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_GE(producedWhenFirstTaken, 5);
}

// A lane held back by the window runs the idle step on its own thread before
// it waits; with one item at a time every lane but the first waits at once.
TEST(OrderedPrefetch, HeldBackLanesRunTheIdleStepOnTheirThread) {
    constexpr int width = 3;
    std::mutex m;
    std::map<int, std::thread::id> laneThread;
    std::vector<std::pair<int, std::thread::id>> idled;
    std::vector<std::int64_t> consumed;
    OrderedPrefetch::forEach<int>(
        9, width, CancellationToken::none,
        [&](std::int64_t i, int lane) {
            {
                std::lock_guard g(m);
                laneThread[lane] = std::this_thread::get_id();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return static_cast<int>(i);
        },
        [&](std::int64_t i, int) { consumed.push_back(i); }, [](std::int64_t) { return 1; },
        [&](int lane) {
            std::lock_guard g(m);
            idled.emplace_back(lane, std::this_thread::get_id());
        });
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    std::set<int> idleLanes;
    for (const auto& [lane, thread] : idled) {
        idleLanes.insert(lane);
        EXPECT_EQ(thread, laneThread.at(lane)) << "lane " << lane;
    }
    EXPECT_TRUE(idleLanes.contains(1));
    EXPECT_TRUE(idleLanes.contains(2));
}

// A lane already waiting for the frames before its own runs the idle step
// again when the window narrows, so it can give back what it kept.
TEST(OrderedPrefetch, WaitingLanesRunTheIdleStepAgainWhenTheWindowNarrows) {
    constexpr int width = 3;
    std::mutex m;
    std::condition_variable changed;
    std::map<int, int> idles;
    const auto idlesOf = [&](int lane) {
        const auto at = idles.find(lane);
        return at == idles.end() ? 0 : at->second;
    };
    std::vector<std::int64_t> consumed;
    OrderedPrefetch::forEach<int>(
        9, width, CancellationToken::none,
        [&](std::int64_t i, int) {
            // The first item ends only once lanes 1 and 2 wait for it; the
            // fourth (lane 0's next) holds their next items back until they
            // have seen the narrowing.
            const int idled = i == 0 ? 1 : i == 3 ? 2 : 0;
            if (idled > 0) {
                std::unique_lock g(m);
                changed.wait_for(g, std::chrono::seconds(20),
                                 [&] { return idlesOf(1) >= idled && idlesOf(2) >= idled; });
            }
            return static_cast<int>(i);
        },
        [&](std::int64_t i, int) { consumed.push_back(i); },
        [](std::int64_t taken) -> std::int64_t { return taken == 0 ? width : 1; },
        [&](int lane) {
            std::lock_guard g(m);
            ++idles[lane];
            changed.notify_all();
        });
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    std::lock_guard g(m);
    EXPECT_GE(idlesOf(1), 2);
    EXPECT_GE(idlesOf(2), 2);
}

TEST(OrderedPrefetch, FailingAheadEndsTheCallCleanly) {
    std::vector<std::int64_t> consumed;
    EXPECT_THROW(OrderedPrefetch::forEach<int>(
                     8, 3, CancellationToken::none, [](std::int64_t i, int) { return static_cast<int>(i); },
                     [&](std::int64_t i, int) { consumed.push_back(i); },
                     [](std::int64_t taken) -> std::int64_t {
                         if (taken == 3) throw std::runtime_error("no room");
                         return 3;
                     }),
                 std::runtime_error);
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1}));
}
