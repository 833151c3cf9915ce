// The prefetch stops at a consumer's failure, and the row loop deals its chunks
// round-robin to a fixed set of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Worker w takes chunks w, w + W, w + 2W, ... in that order, whatever the chunks cost.
TEST(ParallelRows, ChunksAreDealtRoundRobinToTheWorkers) {
    const int cores = activeProcessorCount();
    if (cores < 2) GTEST_SKIP() << "one core: the loop runs serially";
    constexpr std::int64_t rows = 37, chunkRows = 1;
    const int workers = ParallelRows::workerCount(Parallelism::full, rows, cores);
    ASSERT_GE(workers, 2);
    std::mutex lock;
    std::map<std::thread::id, std::vector<std::int64_t>> byThread;
    ParallelRows::chunkedPerform(rows, chunkRows, CancellationToken::none, Parallelism::full,
                                 [&](std::int64_t begin, std::int64_t end) {
                                     EXPECT_EQ(end, begin + 1);
                                     // Uneven costs: a shared counter would hand chunks out in another pattern.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(begin % 3 == 0 ? 6 : 1));
                                     std::lock_guard guard(lock);
                                     byThread[std::this_thread::get_id()].push_back(begin);
                                 });
    // Each thread ran one or more whole residue classes modulo the worker count,
    // each class in ascending order.
    std::vector<int> classesSeen(static_cast<std::size_t>(workers), 0);
    for (const auto& [thread, chunks] : byThread) {
        std::map<std::int64_t, std::vector<std::int64_t>> classes;
        for (std::int64_t k : chunks) classes[k % workers].push_back(k);
        for (const auto& [w, ks] : classes) {
            std::vector<std::int64_t> expected;
            for (std::int64_t k = w; k < rows; k += workers) expected.push_back(k);
            EXPECT_EQ(ks, expected) << "worker " << w;
            ++classesSeen[static_cast<std::size_t>(w)];
        }
    }
    for (int w = 0; w < workers; ++w) EXPECT_EQ(classesSeen[static_cast<std::size_t>(w)], 1) << "worker " << w;
}
