// The prefetch stops at a consumer's failure, and the row loop's workers share
// its chunks out among themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/image/OrderedPrefetch.hpp"
#include "core/image/Parallel.hpp"

using namespace velnor;

TEST(OrderedPrefetch, FailingConsumeStopsTheLoopWithItsError) {
    std::vector<std::int64_t> consumed;
    std::atomic<int> produced{0}, running{0};
    try {
        OrderedPrefetch::forEach<int>(
            10, 2, CancellationToken::none,
            [&](std::int64_t i, int) {
                ++running;
                ++produced;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                --running;
                return static_cast<int>(i);
            },
            [&](std::int64_t i, int) {
                consumed.push_back(i);
                if (i == 2) throw std::logic_error("consumer refused item 2");
            });
        FAIL() << "the consumer's error must end the loop";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "consumer refused item 2");
    }
    EXPECT_EQ(consumed, (std::vector<std::int64_t>{0, 1, 2}));
    // Items 3 and 4 may have been started ahead; nothing after them is produced.
    EXPECT_GE(produced.load(), 3);
    EXPECT_LE(produced.load(), 5);
    EXPECT_EQ(running.load(), 0);  // every producer finished before the call returned
}

// A held-up worker leaves the chunks it has not taken to the others: chunk 0
// waits until every other chunk has run, which chunks dealt to fixed workers
// (the first worker's later chunks stuck behind it) would never allow.
TEST(ParallelRows, AHeldUpWorkerLeavesTheOtherChunksToTheRest) {
    const int cores = activeProcessorCount();
    if (cores < 2) GTEST_SKIP() << "one core: the loop runs serially";
    const int workers = ParallelRows::workerCount(Parallelism::full, 1000, cores);
    const std::int64_t rows = 4 * static_cast<std::int64_t>(workers);
    std::mutex lock;
    std::condition_variable othersDone;
    std::vector<int> runs(static_cast<std::size_t>(rows), 0);
    std::int64_t finished = 0;
    bool waitedInVain = false;
    ParallelRows::chunkedPerform(rows, 1, CancellationToken::none, Parallelism::full,
                                 [&](std::int64_t begin, std::int64_t end) {
                                     ASSERT_EQ(end, begin + 1);
                                     std::unique_lock guard(lock);
                                     if (begin == 0)
                                         waitedInVain = !othersDone.wait_for(guard, std::chrono::seconds(10), [&] {
                                             return finished == rows - 1;
                                         });
                                     ++runs[static_cast<std::size_t>(begin)];
                                     if (begin != 0 && ++finished == rows - 1) othersDone.notify_all();
                                 });
    EXPECT_FALSE(waitedInVain) << "chunks waited behind the held-up worker";
    EXPECT_EQ(runs, std::vector<int>(static_cast<std::size_t>(rows), 1));
}
