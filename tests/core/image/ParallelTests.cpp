/*
 * Checks how row loops are cut into chunks and spread over threads, and how the processor count
 * and memory limits that bound such work are found. The loop tests record chunks, thread ids or
 * row totals from inside the body, under a mutex or in atomics wherever several threads may run
 * it. The limit tests build a small directory tree with proc and sys/fs/cgroup below a temporary
 * root and pass that root to ResourceLimits, so the figures come from known text. Where the real
 * machine can still lower a result, they compare with an upper bound or take the machine's own
 * figure into the expectation.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/image/Parallel.hpp"
#include "core/image/ResourceLimits.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;

TEST(ParallelRows, EmptyOrNegativeRowsCallNothingEvenWhenCancelled) {
    // This token reports cancellation from the start, yet a loop with no rows has nothing to
    // cancel: chunkedPerform still returns true and forRows does not throw.
    CancellationToken cancelled([] { return true; });
    for (std::int64_t rows : {0, -3}) {
        int calls = 0;
        EXPECT_TRUE(ParallelRows::chunkedPerform(rows, 4, cancelled, Parallelism::full, [&](auto, auto) { ++calls; }));
        EXPECT_NO_THROW(ParallelRows::forRows(rows, 4, cancelled, Parallelism::full, [&](auto, auto) { ++calls; }));
        EXPECT_EQ(calls, 0);
    }
}

TEST(ParallelRows, ChunksCoverRowsExactlyOnce) {
    // Ranges are half open, and the last one is cut at the row count: 100 rows by 64 give 0–64 and
    // 64–100. A chunk size of zero or below counts as one row, so 3 rows by -5 give three chunks.
    struct Case { std::int64_t rows, chunk; std::set<std::pair<std::int64_t, std::int64_t>> expected; };
    std::vector<Case> cases = {
        {100, 64, {{0, 64}, {64, 100}}},
        {3, 0, {{0, 1}, {1, 2}, {2, 3}}},
        {3, -5, {{0, 1}, {1, 2}, {2, 3}}},
        {5, 10, {{0, 5}}},
    };
    for (auto& c : cases) {
        std::mutex m;
        std::set<std::pair<std::int64_t, std::int64_t>> seen;
        // Chunks may finish in any order and on several threads, hence the lock around the insert
        // and a set in place of a list.
        ParallelRows::forRows(c.rows, c.chunk, CancellationToken::none, Parallelism::full, [&](auto b, auto e) {
            std::lock_guard g(m);
            seen.insert({b, e});
        });
        EXPECT_EQ(seen, c.expected) << c.rows << "/" << c.chunk;
    }
}

TEST(ParallelRows, CancelledBeforeCallRunsNothingAndThrows) {
    CancellationToken cancelled([] { return true; });
    std::atomic<int> calls{0};
    EXPECT_THROW(ParallelRows::forRows(50, 1, cancelled, Parallelism::full, [&](auto, auto) { ++calls; }), CancellationError);
    EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelRows, CancelledAfterLastChunkStillReportsCancellation) {
    std::atomic<int> calls{0};
    std::atomic<bool> flag{false};
    CancellationToken token([&] { return flag.load(); });
    std::vector<float> dst(10);
    std::vector<float> src(10);
    // One row per chunk on a single thread gives ten calls in order, and the call ending at row 10
    // raises the flag. No chunk is left to be stopped by it, so the throw shows that the token is
    // asked once more after the last chunk.
    EXPECT_THROW(ParallelRows::map(std::span<const float>(src), std::span<float>(dst), 10, token, 1, Parallelism::single,
                                   [&](auto, auto, std::int64_t, std::int64_t e) {
                                       ++calls;
                                       if (e == 10) flag = true;
                                   }),
                 CancellationError);
    EXPECT_EQ(calls.load(), 10);
}

TEST(ParallelRows, SingleRunsSeriallyOnCallerInOrder) {
    std::vector<std::int64_t> order;
    const auto caller = std::this_thread::get_id();
    bool allOnCaller = true;
    // The body writes to plain variables without a lock, which is sound only because
    // Parallelism::single keeps every chunk on the calling thread. Ten rows by 3 start at 0, 3, 6
    // and 9, the last chunk being one row long.
    ParallelRows::forRows(10, 3, CancellationToken::none, Parallelism::single, [&](auto b, auto) {
        order.push_back(b);
        allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 3, 6, 9}));
    EXPECT_TRUE(allOnCaller);
}

TEST(ParallelRows, WorkerCounts) {
    // The count is the smallest of the chunks and the share of cores asked for, and at least 1:
    // half of 8 cores is 4 but 3 chunks need only 3 workers, and half of a single core still gives
    // 1.
    EXPECT_EQ(ParallelRows::workerCount(Parallelism::half, 3, 8), 3);
    EXPECT_EQ(ParallelRows::workerCount(Parallelism::full, 20, 8), 8);
    EXPECT_EQ(ParallelRows::workerCount(Parallelism::half, 20, 8), 4);
    EXPECT_EQ(ParallelRows::workerCount(Parallelism::half, 20, 1), 1);
    EXPECT_EQ(ParallelRows::workerCount(Parallelism::single, 20, 8), 1);
}

TEST(ParallelRows, LaneWorkerCounts) {
    struct Case {
        int workers;
        std::int64_t chunks;
        int lanes, cores, expected;
    };
    // A lane keeps a loop to itself when the lanes fill the cores and the loop is small. With 8
    // workers, 8 lanes and 8 cores, 16 chunks stay on one thread and 17 go to all 8. With 7 lanes
    // a core is free, so even 8 chunks are spread.
    for (const Case& c : {Case{8, 8, 8, 8, 1}, Case{8, 16, 8, 8, 1}, Case{8, 17, 8, 8, 8}, Case{8, 8, 7, 8, 8},
                          Case{4, 3, 12, 8, 1}, Case{2, 2, 1, 1, 1}, Case{8, 8, 0, 8, 8}})
        EXPECT_EQ(ParallelRows::laneWorkerCount(c.workers, c.chunks, c.lanes, c.cores), c.expected)
            << c.workers << " workers, " << c.chunks << " chunks, " << c.lanes << " lanes, " << c.cores << " cores";
}

TEST(ParallelRows, ALaneAmongLanesFillingEveryCoreRunsSmallLoopsItself) {
    const int cores = activeProcessorCount();
    // Returns true only if every chunk ran on the calling thread in ascending order. The lock is
    // needed because a loop that does spread would call the body from several threads.
    const auto loop = [](std::int64_t chunks) {
        std::vector<std::int64_t> order;
        std::mutex lock;
        const auto caller = std::this_thread::get_id();
        bool allOnCaller = true;
        ParallelRows::forRows(chunks, 1, CancellationToken::none, Parallelism::full, [&](auto b, auto) {
            std::lock_guard g(lock);
            order.push_back(b);
            allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
        });
        std::vector<std::int64_t> ascending(static_cast<std::size_t>(chunks));
        for (std::int64_t k = 0; k < chunks; ++k) ascending[static_cast<std::size_t>(k)] = k;
        return allOnCaller && order == ascending;
    };
    {
        // This thread stands for every lane of a pass that fills the cores.
        std::vector<std::unique_ptr<ParallelRows::LaneAtWork>> lanes;
        // Each object counts as a lane for as long as it lives, so the end of the enclosing block
        // takes all of them away again before the next check.
        for (int i = 0; i < cores; ++i) lanes.push_back(std::make_unique<ParallelRows::LaneAtWork>());
        // Two chunks per core is the largest loop that still counts as small, like 16 chunks on 8
        // cores in the table above.
        EXPECT_TRUE(loop(2 * cores));
        // A large loop still covers every row once, whoever runs it.
        std::atomic<std::int64_t> rows{0};
        ParallelRows::forRows(1000, 1, CancellationToken::none, Parallelism::full,
                              [&](auto b, auto e) { rows += e - b; });
        EXPECT_EQ(rows.load(), 1000);
    }
    if (cores >= 2) {
        // With the lanes done, a small loop spreads again: its two chunks
        // wait for each other, so they meet only on two threads.
        std::atomic<int> arrived{0};
        std::mutex lock;
        std::set<std::thread::id> threads;
        ParallelRows::forRows(2, 1, CancellationToken::none, Parallelism::full, [&](auto, auto) {
            {
                // The lock covers only the insert. Were it held through the wait below, the second
                // chunk could never record its thread or arrive.
                std::lock_guard g(lock);
                threads.insert(std::this_thread::get_id());
            }
            ++arrived;
            // The deadline turns a loop that did not spread into a failed check instead of an
            // endless wait, since one thread running both chunks would never see the second arrive
            // during the first.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        });
        EXPECT_EQ(threads.size(), 2u);
    }
}

TEST(ParallelRows, Map2WritesBothArrays) {
    std::vector<int> a(100), b(100);
    // Both spans are indexed by the absolute row, so the body gets the whole arrays and not slices
    // starting at s. By 7, the 100 rows make 14 full chunks and one of 2 rows.
    ParallelRows::map2(std::span<int>(a), std::span<int>(b), 100, 7, [](std::span<int> x, std::span<int> y, auto s, auto e) {
        for (auto i = s; i < e; ++i) { x[i] = static_cast<int>(i); y[i] = static_cast<int>(2 * i); }
    });
    for (int i = 0; i < 100; ++i) { EXPECT_EQ(a[i], i); EXPECT_EQ(b[i], 2 * i); }
}

TEST(ParallelRows, BodyExceptionReachesCallerAfterAllWorkersFinish) {
    std::atomic<int> finished{0};
    // An exception that left a worker thread's own function would end the program through
    // std::terminate, so it has to be carried over to the thread that called forRows.
    EXPECT_THROW(ParallelRows::forRows(64, 1, CancellationToken::none, Parallelism::full,
                                       [&](std::int64_t b, std::int64_t) {
                                           if (b == 5) throw std::runtime_error("bad row");
                                           ++finished;
                                       }),
                 std::runtime_error);
    // The pool is still usable afterwards.
    std::atomic<int> rows{0};
    ParallelRows::forRows(64, 1, CancellationToken::none, Parallelism::full, [&](auto b, auto e) { rows += static_cast<int>(e - b); });
    EXPECT_EQ(rows.load(), 64);
}

TEST(ParallelRows, ManyShortLoopsFromSeveralThreads) {
    // Short loops started from several threads at once stress the join at the end of each loop.
    std::vector<std::thread> threads;
    std::atomic<long> total{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The body is a temporary that dies when forRows returns, so a worker still inside it
            // after that would use a destroyed object. Thousands of tiny loops make such a late
            // worker likely to show, and a lost chunk would leave the total below 64000.
            for (int i = 0; i < 2000; ++i)
                ParallelRows::forRows(8, 1, CancellationToken::none, Parallelism::full,
                                      [&](auto b, auto e) { total += static_cast<long>(e - b); });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 4L * 2000 * 8);
}

namespace {

/// Runs `body` with the calling thread held to the first `cpus` CPUs it may use, then restores its mask.
template <class Body>
bool withFirstCPUs(int cpus, Body&& body) {
    cpu_set_t original;
    CPU_ZERO(&original);
    // Pid 0 means the calling thread. With fewer than `cpus` CPUs to choose from, the function
    // gives up before touching the mask and `body` does not run.
    if (::sched_getaffinity(0, sizeof original, &original) != 0 || CPU_COUNT(&original) < cpus) return false;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    // CPU numbers need not start at 0 or be contiguous, so the mask is scanned: from CPUs 2, 5 and
    // 7 the first two are 2 and 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &narrow);
            ++taken;
        }
    if (::sched_setaffinity(0, sizeof narrow, &narrow) != 0) return false;
    // Threads and processes started inside `body` inherit the narrowed mask, while threads that
    // already run keep theirs.
    body();
    ::sched_setaffinity(0, sizeof original, &original);
    return true;
}

/// A cgroup tree case: the text of /proc/self/cgroup and files under sys/fs/cgroup, with the figure expected.
struct TreeCase {
    // Printed when a check fails, to tell which case it was.
    const char* name;
    const char* membership;
    // Paths are relative to sys/fs/cgroup. Version 1 files lie under a controller directory such
    // as memory/, version 2 files directly under the group's path.
    std::vector<std::pair<std::string, std::string>> files;
    // In bytes; nullopt means that no limit is found, which is different from a limit of 0.
    std::optional<std::int64_t> expected;
};

/// Writes `membership` as ROOT/proc/self/cgroup and each file under ROOT/sys/fs/cgroup.
void writeCgroupTree(const std::filesystem::path& root, const std::string& membership,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(root / "proc/self");
    test::writeFile(root / "proc/self/cgroup", membership);
    for (const auto& [file, text] : files) {
        const auto path = root / "sys/fs/cgroup" / file;
        std::filesystem::create_directories(path.parent_path());
        test::writeFile(path, text);
    }
}

}  // namespace

TEST(ActiveProcessorCount, FollowsTheAffinityMaskOfAFreshProcess) {
    // The row pool is sized once per process, so the check runs in a fresh
    // copy of this program started with two CPUs, as `taskset -c 0,1` would.
    if (ResourceLimits::detectProcessorCount() < 2) GTEST_SKIP() << "needs two usable CPUs";
    // With a pool already sized for the full mask in the parent, two workers in the child can only
    // come from a pool built anew there.
    ParallelRows::forRows(64, 1, CancellationToken::none, Parallelism::full, [](auto, auto) {});  // pool exists before
    // The "threadsafe" style runs the program again from its start for the child, whereas "fast"
    // only forks, which would copy the pool's state without its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool ran = withFirstCPUs(2, [] {
        // Checks made in the child do not reach the parent, so the outcome travels as the exit
        // code: 0 only if the processor count, the threads seen and the worker count all fit two
        // CPUs.
        EXPECT_EXIT(
            {
                std::mutex m;
                std::set<std::thread::id> workers;
                ParallelRows::forRows(256, 1, CancellationToken::none, Parallelism::full, [&](auto, auto) {
                    // The pause keeps a single worker from racing through all 256 chunks, so that
                    // any thread beyond two would get a chunk and be seen.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    std::lock_guard g(m);
                    workers.insert(std::this_thread::get_id());
                });
                const bool ok = activeProcessorCount() == 2 && workers.size() <= 2 &&
                                ParallelRows::workerCount(Parallelism::full, 256, activeProcessorCount()) == 2;
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    });
    // The flag is global to the program and would otherwise stay set for the tests that follow.
    GTEST_FLAG_SET(death_test_style, "fast");
    if (!ran) GTEST_SKIP() << "the affinity mask cannot be changed here";
}

TEST(ResourceLimits, QuotaAndMemoryLimits) {
    struct CPUCase {
        int affinity;
        const char* cpuMax;
        int expected;
    };
    // The text is a quota and a period, and their ratio rounds up: 150000 / 100000 = 1.5 gives 2
    // processors, 0.5 gives 1. The affinity caps it, so a quota of 8 with 2 CPUs gives 2. "max",
    // empty or unreadable text sets no quota, and the result is never below 1.
    for (const CPUCase& c : std::vector<CPUCase>{{8, "max 100000", 8},
                                                 {8, "150000 100000", 2},
                                                 {8, "50000 100000", 1},
                                                 {2, "800000 100000", 2},
                                                 {8, "", 8},
                                                 {8, "garbage", 8},
                                                 {0, "max 100000", 1}})
        EXPECT_EQ(ResourceLimits::processorCount(c.affinity, c.cpuMax), c.expected) << c.cpuMax;

    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    // The smallest limit present wins, and "max", empty text or nullopt impose none. In the last
    // of these calls 1 GiB from the text beats the 1.5 GiB of the third argument. A trailing
    // newline, which kernel files have, does not spoil the number.
    EXPECT_EQ(ResourceLimits::usableMemory(16 * GiB, "max", std::nullopt), 16 * GiB);
    EXPECT_EQ(ResourceLimits::usableMemory(16 * GiB, "2147483648\n", std::nullopt), 2 * GiB);
    EXPECT_EQ(ResourceLimits::usableMemory(16 * GiB, "", 3 * GiB / 2), 3 * GiB / 2);
    EXPECT_EQ(ResourceLimits::usableMemory(16 * GiB, "1073741824", 3 * GiB / 2), GiB);
    EXPECT_GT(ResourceLimits::detectUsableMemory(), 0);
}

// Memory limits are read from fake cgroup trees: version 2's "memory.max" and
// version 1's "memory.limit_in_bytes", along the process's group and those above it.
TEST(ResourceLimits, CgroupMemoryLimitOfBothVersions) {
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    // Version 1 has no word for "no limit" and shows this huge number, 2^63 - 4096. It is passed
    // on as a plain figure in v1Unlimited, while version 2's "max" gives nullopt.
    const std::string unlimitedV1 = "9223372036854771712\n";
    // The tightest limit from the process's group up to the root wins, across both versions: 700
    // MiB beats 1 GiB in bothVersions. If the group's own path does not exist, the root's file is
    // still read, as in v1ContainerRoot. A path with ".." is refused altogether, so the 1-byte
    // limit at the root does not count, and without a membership line no file is consulted.
    const std::vector<TreeCase> cases = {
        {"v1Group", "9:name=systemd:/user/app\n4:memory:/user/app\n0::/user/app\n",
         {{"memory/user/app/memory.limit_in_bytes", "314572800\n"},
          {"memory/user/memory.limit_in_bytes", unlimitedV1},
          {"memory/memory.limit_in_bytes", unlimitedV1}},
         300 * MiB},
        {"v1AncestorIsTighter", "4:memory:/a/b\n",
         {{"memory/a/b/memory.limit_in_bytes", "1073741824"}, {"memory/a/memory.limit_in_bytes", "536870912"}},
         512 * MiB},
        // A container sees its own group as the hierarchy's root; the host's path is missing there.
        {"v1ContainerRoot", "11:memory:/docker/4f2a\n", {{"memory/memory.limit_in_bytes", "314572800"}}, 300 * MiB},
        {"v1SharedHierarchy", "5:cpu,memory:/g\n", {{"cpu,memory/g/memory.limit_in_bytes", "268435456"}}, 256 * MiB},
        {"v1Unlimited", "4:memory:/\n", {{"memory/memory.limit_in_bytes", unlimitedV1}}, 9223372036854771712},
        {"v2Group", "0::/a/b\n", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "2147483648\n"}}, 2048 * MiB},
        {"v2Unlimited", "0::/a\n", {{"a/memory.max", "max"}}, std::nullopt},
        {"bothVersions", "4:memory:/x\n0::/y\n",
         {{"memory/x/memory.limit_in_bytes", "734003200"}, {"y/memory.max", "1073741824"}}, 700 * MiB},
        {"climbingPath", "4:memory:/../../etc\n", {{"memory/memory.limit_in_bytes", "1"}}, std::nullopt},
        {"noMembership", "", {{"memory/memory.limit_in_bytes", "314572800"}}, std::nullopt},
    };
    for (const TreeCase& c : cases) {
        test::TempDir root;
        writeCgroupTree(root.path(), c.membership, c.files);
        EXPECT_EQ(ResourceLimits::cgroupMemoryLimit(root.path()), c.expected) << c.name;
    }
}

// The limit of memory stays what the groups allow whatever they hold now, so
// a budget taken from it does not shrink as a run fills its memory.
TEST(ResourceLimits, MemoryLimitIgnoresWhatIsHeld) {
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    test::TempDir unlimited;
    writeCgroupTree(unlimited.path(), "", {});
    // With no group in the tree, this is what the real machine allows. The expectations below take
    // the smaller of the two, so the test also holds on a machine with less memory than the cases
    // name.
    const std::int64_t machine = ResourceLimits::detectMemoryLimit(unlimited.path());
    const std::vector<TreeCase> cases = {
        {"v1NearlyFull", "4:memory:/app\n",
         {{"memory/app/memory.limit_in_bytes", "524288000"}, {"memory/app/memory.usage_in_bytes", "503316480"}},
         500 * MiB},
        {"v2Full", "0::/a/b\n",
         {{"a/b/memory.max", "681574400"}, {"a/b/memory.current", "681574400"}, {"a/memory.max", "max"}},
         650 * MiB},
    };
    for (const TreeCase& c : cases) {
        test::TempDir root;
        writeCgroupTree(root.path(), c.membership, c.files);
        EXPECT_EQ(ResourceLimits::detectMemoryLimit(root.path()), std::min(machine, *c.expected)) << c.name;
        // The same tree leaves less to use than its limit: v1NearlyFull holds 480 of 500 MiB and
        // so has 20 MiB free, and v2Full has nothing free.
        EXPECT_LT(ResourceLimits::detectUsableMemory(root.path()), std::min(machine, *c.expected)) << c.name;
    }
}

// What a cgroup leaves free: the nearest limiting group's limit less what it
// holds now, page cache the kernel can drop at once not counted; the tightest
// group along the way decides. Usable memory takes it.
TEST(ResourceLimits, CgroupMemoryAvailableCountsWhatIsHeld) {
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    const std::string unlimitedV1 = "9223372036854771712\n";
    // Free memory is the limit less (usage less inactive file cache), as in 300 - (100 - 20) = 220
    // MiB for the first case and 200 - (100 - 30) = 130 MiB for v2NearestLimitingAncestor. In
    // v1NestedParentNearlyFull the group has 1024 MiB free but its parent only 2048 - 1898 = 150.
    // Usage beyond the limit gives 0, not a negative figure, and without a usage file the whole
    // limit counts as free.
    const std::vector<TreeCase> cases = {
        {"v1LimitLessUsage", "4:memory:/user/app\n",
         {{"memory/user/app/memory.limit_in_bytes", "314572800\n"},
          {"memory/user/app/memory.usage_in_bytes", "104857600\n"},
          {"memory/user/app/memory.stat", "cache 20971520\ntotal_inactive_file 20971520\n"},
          {"memory/user/memory.limit_in_bytes", unlimitedV1},
          {"memory/user/memory.usage_in_bytes", "2147483648\n"}},
         220 * MiB},
        // The parent's limit is looser, but its other members hold most of it.
        {"v1NestedParentNearlyFull", "4:memory:/a/b\n",
         {{"memory/a/b/memory.limit_in_bytes", "1073741824"},
          {"memory/a/b/memory.usage_in_bytes", "0"},
          {"memory/a/memory.limit_in_bytes", "2147483648"},
          {"memory/a/memory.usage_in_bytes", "1990197248"}},
         150 * MiB},
        {"v1UsageBeyondLimit", "4:memory:/\n",
         {{"memory/memory.limit_in_bytes", "104857600"}, {"memory/memory.usage_in_bytes", "209715200"}}, 0},
        {"v2NearestLimitingAncestor", "0::/a/b/c\n",
         {{"a/b/c/memory.max", "max\n"},
          {"a/b/c/memory.current", "52428800\n"},
          {"a/b/memory.max", "209715200\n"},
          {"a/b/memory.current", "104857600\n"},
          {"a/b/memory.stat", "anon 73400320\nfile 31457280\ninactive_file 31457280\n"},
          {"a/memory.max", "max\n"}},
         130 * MiB},
        {"v2NoUsageFile", "0::/g\n", {{"g/memory.max", "268435456"}}, 256 * MiB},
        {"v2Unlimited", "0::/g\n", {{"g/memory.max", "max"}, {"g/memory.current", "1048576"}}, std::nullopt},
    };
    for (const TreeCase& c : cases) {
        test::TempDir root;
        writeCgroupTree(root.path(), c.membership, c.files);
        EXPECT_EQ(ResourceLimits::cgroupMemoryAvailable(root.path()), c.expected) << c.name;
        // An unlimited group gives no bound to compare with. Otherwise only an upper bound can be
        // checked, since the real machine may have less available than the group.
        if (c.expected) {
            EXPECT_LE(ResourceLimits::detectUsableMemory(root.path()), *c.expected) << c.name;
        }
    }
}

namespace {

/// Writes `text` as ROOT/proc/<file>.
void writeProcFile(const std::filesystem::path& root, const std::string& file, const std::string& text) {
    const auto path = root / "proc" / file;
    // The name may hold a directory, as "self/status" does, so the parent is created first.
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, text);
}

}  // namespace

// Usable memory is what the machine has available now, not all it has: a
// machine of 25.3 GB with 6.5 GB in use leaves 18.8 GB, too little for the
// 24.6 GB that three 16000 × 16000 lights are reckoned to need.
TEST(ResourceLimits, UsableMemoryIsWhatTheMachineHasAvailableNow) {
    constexpr std::int64_t kB = 1024;
    constexpr std::int64_t MiB = std::int64_t{1} << 20;
    // The kernel's kB is 1024 bytes, so MemAvailable is 18,800,000,000 bytes. MemFree differs from
    // it on purpose: the exact check below would fail if that line were read instead.
    const std::string meminfo = "MemTotal:       24707812 kB\nMemFree:         1200000 kB\nMemAvailable:   18359375 kB\n";
    test::TempDir root;
    writeCgroupTree(root.path(), "", {});
    writeProcFile(root.path(), "meminfo", meminfo);
    EXPECT_EQ(ResourceLimits::machineMemoryAvailable(root.path()), 18359375 * kB);
    EXPECT_LE(ResourceLimits::detectUsableMemory(root.path()), 18359375 * kB);
    // The first factor is 64-bit because the product, 24,576,000,000, would overflow an int.
    EXPECT_LT(ResourceLimits::detectUsableMemory(root.path()), std::int64_t{16000} * 16000 * 96);

    // The tightest of the machine, the cgroup and the address space decides.
    writeProcFile(root.path(), "meminfo", "MemAvailable:     512000 kB\n");
    EXPECT_LE(ResourceLimits::detectUsableMemory(root.path()), 512000 * kB);
    test::TempDir grouped;
    // 200 MiB allowed and 100 MiB held leave 100 MiB, far below what this machine's meminfo
    // offers.
    writeCgroupTree(grouped.path(), "0::/g\n", {{"g/memory.max", "209715200"}, {"g/memory.current", "104857600"}});
    writeProcFile(grouped.path(), "meminfo", meminfo);
    EXPECT_LE(ResourceLimits::detectUsableMemory(grouped.path()), 100 * MiB);

    // Within an address-space limit, what the process holds of it is not available.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Read from the real process, because the limit set below applies to it and must lie above
    // what it already holds.
    const std::int64_t held = ResourceLimits::addressSpaceHeld("/").value_or(0);
    ASSERT_GT(held, 0);
    // The 4 GiB of headroom let the test itself go on allocating while the lowered limit is in
    // force.
    const std::int64_t limit = held + 4096 * MiB;
    // A soft limit may not exceed the hard one, so the check is left out where the hard limit is
    // too low. Only the soft limit is changed, which lets an unprivileged process raise it again
    // afterwards.
    if (saved.rlim_max == RLIM_INFINITY || static_cast<std::int64_t>(saved.rlim_max) >= limit) {
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
        test::TempDir spaced;
        writeCgroupTree(spaced.path(), "", {});
        writeProcFile(spaced.path(), "meminfo", meminfo);
        // The made-up VmSize puts the process 100 MiB below its limit. That is less than the
        // machine has available, so the address space decides and the result can be compared
        // exactly.
        writeProcFile(spaced.path(), "self/status",
                      "Name:\tvelnor\nVmSize:\t" + std::to_string((limit - 100 * MiB) / kB) + " kB\n");
        // The result is kept in a variable so that the old limit is back before the check runs.
        const std::int64_t usable = ResourceLimits::detectUsableMemory(spaced.path());
        setrlimit(RLIMIT_AS, &saved);
        EXPECT_EQ(usable, 100 * MiB);
    }

    // Lines that cannot be read give nothing.
    for (const char* text : {"", "MemTotal: 1000 kB\n", "MemAvailable: lots kB\n", "MemAvailable: 1000\n",
                             "MemAvailableish: 1000 kB\n"}) {
        // In turn: an empty file, no such line, a value that is not a number, no unit, and a
        // longer key that merely begins with MemAvailable. Each must give nullopt and not 0, which
        // would read as a machine with no memory left.
        writeProcFile(root.path(), "meminfo", text);
        EXPECT_EQ(ResourceLimits::machineMemoryAvailable(root.path()), std::nullopt) << text;
    }
}
