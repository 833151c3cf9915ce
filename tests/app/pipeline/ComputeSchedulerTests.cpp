/*
 * Checks running work on the scheduler's lanes, the serial executor with the coroutines that
 * resume on it, and the epoch that makes older results stale. Work is started with a token and its
 * outcome is collected with wait, then or co_await; cancelling merely sets the token, and the work
 * has to look at it. Latches hold the work at chosen points, so that a cancel or a dropped handle
 * falls at a known moment instead of depending on timing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/pipeline/ChainEpoch.hpp"
#include "app/pipeline/ComputeScheduler.hpp"
#include "app/pipeline/PipelineController.hpp"
#include "app/pipeline/SerialExecutor.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

// How a run is stopped before its work looks at its token.
enum class StopBefore { handleCancelled, callerTokenCancelled };

// The parameter selects who cancels: the handle returned by run, or the caller's token before run
// is even called.
class PreCancelledRun : public ::testing::TestWithParam<StopBefore> {};

}  // namespace

TEST_P(PreCancelledRun, StillRunsAndItsFirstCheckThrowsToTheWaiter) {
    ComputeScheduler scheduler;
    CancellationSource caller;
    if (GetParam() == StopBefore::callerTokenCancelled) caller.cancel();
    // Holds the work back until the handle has been cancelled below; without it the work could
    // check its token first and return 42.
    std::latch release(1);
    std::atomic<bool> ran{false};
    std::atomic<bool> computed{false};
    auto task = scheduler.run(ComputeLane::chain, caller.token(), [&](const CancellationToken& token) {
        release.wait();
        ran = true;
        // Both ways of cancelling must show in the one token given to the work, as this is the
        // sole place where the run can stop.
        token.checkCancellation();
        computed = true;
        return 42;
    });
    if (GetParam() == StopBefore::handleCancelled) task.cancel();
    release.count_down();
    EXPECT_THROW(task.wait(), CancellationError);
    // The work did start: a cancelled run is not skipped, it ends at its own first check.
    EXPECT_TRUE(ran);
    EXPECT_FALSE(computed);
}

INSTANTIATE_TEST_SUITE_P(Ways, PreCancelledRun,
                         ::testing::Values(StopBefore::handleCancelled, StopBefore::callerTokenCancelled));

TEST(ComputeScheduler, MidRunCancelIsSeenByTheTokenAndTheWaiterStillGetsTheOutcome) {
    ComputeScheduler scheduler;
    std::latch started(1), go(1);
    auto task = scheduler.run(ComputeLane::interactive, CancellationToken::none, [&](const CancellationToken& token) {
        // Read before started is released, so the cancel below cannot have happened yet.
        const bool before = token.isCancelled();
        started.count_down();
        go.wait();
        return std::make_pair(before, token.isCancelled());
    });
    started.wait();
    task.cancel();
    go.count_down();
    // The work does not throw on cancellation, so the waiter receives its normal result and not an
    // error.
    const auto [before, after] = task.wait();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
}

TEST(ComputeScheduler, EveryKindOfErrorReachesTheWaiterUnchanged) {
    ComputeScheduler scheduler;
    auto library = scheduler.run(ComputeLane::export_, CancellationToken::none,
                                 [](const CancellationToken&) -> int { throw PipelineNotReady(); });
    auto standard = scheduler.run(ComputeLane::stack, CancellationToken::none,
                                  [](const CancellationToken&) -> int { throw std::out_of_range("row 9"); });
    // An int is not derived from std::exception, so this run shows that the error is carried as
    // thrown and not turned into a message.
    auto plain = scheduler.run(ComputeLane::chain, CancellationToken::none,
                               [](const CancellationToken&) -> int { throw 7; });
    EXPECT_THROW(library.wait(), PipelineNotReady);
    try {
        standard.wait();
        // Reached only if wait returns normally. The catch then checks both the exact type and the
        // text.
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "row 9");
    }
    try {
        plain.wait();
        ADD_FAILURE() << "no error";
    } catch (int value) {
        EXPECT_EQ(value, 7);
    }
}

TEST(ComputeScheduler, DroppingTheHandleEarlyLetsTheWorkFinish) {
    ComputeScheduler scheduler;
    std::latch go(1), finished(1);
    // Captured by value, so the work holds its own reference and can read the buffer whatever
    // becomes of the handle.
    auto buffer = std::make_shared<const ImageBuffer>(4, 4);
    {
        // The handle is destroyed at the end of this block while the work is still held at go, so
        // dropping it must neither cancel the run nor wait for it.
        auto task = scheduler.run(ComputeLane::chain, CancellationToken::none, [&, buffer](const CancellationToken&) {
            go.wait();
            finished.count_down();
            return buffer->width;
        });
    }
    go.count_down();
    // With the handle gone, this latch is the one sign that the work reached its end.
    finished.wait();
}

TEST(ComputeScheduler, RunsOfOneLaneGoAtTheSameTime) {
    // The first run can only end once the second has run: a lane that ran its
    // runs one at a time would never finish this test.
    ComputeScheduler scheduler;
    std::latch second(1);
    auto first = scheduler.run(ComputeLane::chain, CancellationToken::none, [&](const CancellationToken&) {
        second.wait();
        return 1;
    });
    auto other = scheduler.run(ComputeLane::chain, CancellationToken::none, [&](const CancellationToken&) {
        second.count_down();
        return 2;
    });
    EXPECT_EQ(first.wait() + other.wait(), 3);
}

TEST(ComputeScheduler, ThenDeliversOnTheContextsThreadAndNotAfterItIsGone) {
    ComputeScheduler scheduler;
    QObject context;
    int received = 0;
    bool onMain = false;
    auto task = scheduler.run(ComputeLane::interactive, CancellationToken::none,
                              [](const CancellationToken&) { return 5; });
    // The callback runs on the thread of context, here the main one, so it can write to plain
    // local variables without a lock.
    task.then(&context, [&](TaskOutcome<int> outcome) {
        received = outcome.get();
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    // Waiting this way keeps the event loop turning, which the delivery needs; blocking in wait
    // would hold up the main thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received != 0; }, 10000));
    EXPECT_EQ(received, 5);
    EXPECT_TRUE(onMain);

    std::latch go(1);
    bool called = false;
    auto later = scheduler.run(ComputeLane::interactive, CancellationToken::none, [&](const CancellationToken&) {
        go.wait();
        return 6;
    });
    {
        // Destroyed before go is released, so the outcome of later comes when its context no
        // longer exists.
        auto gone = std::make_unique<QObject>();
        later.then(gone.get(), [&](TaskOutcome<int>) { called = true; });
    }
    go.count_down();
    // A callback that must not run leaves nothing to wait for, so a second run with a live context
    // gives the moment at which to look.
    auto marker = scheduler.run(ComputeLane::interactive, CancellationToken::none,
                                [](const CancellationToken&) { return 0; });
    bool markerDone = false;
    marker.then(&context, [&](TaskOutcome<int>) { markerDone = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return markerDone; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

namespace {

// The body does not hand the executor to the await, so the coroutine's machinery has to take it
// from the parameters. The arguments are references and must outlive the task; the tests wait
// within the same statement.
SerialTask<int> doubledOnTheLane(SerialExecutor& executor, ComputeScheduler& scheduler, bool fail,
                                 bool& resumedOnExecutor) {
    const int value = co_await scheduler.run(ComputeLane::chain, CancellationToken::none,
                                             [fail](const CancellationToken&) -> int {
                                                 if (fail) throw PipelineNotReady();
                                                 return 21;
                                             });
    // Not reached when the lane work throws, because co_await rethrows the error and it passes on
    // to whoever waits for this task.
    resumedOnExecutor = executor.isCurrent();
    co_return value * 2;
}

SerialTask<int> awaitsAnotherSerialTask(SerialExecutor& executor, ComputeScheduler& scheduler, bool& resumed) {
    co_return 1 + co_await doubledOnTheLane(executor, scheduler, false, resumed);
}

}  // namespace

TEST(SerialTask, AwaitsLaneWorkAndResumesOnItsExecutor) {
    ComputeScheduler scheduler;
    SerialExecutor executor;
    bool resumed = false;
    EXPECT_EQ(doubledOnTheLane(executor, scheduler, false, resumed).wait(), 42);
    EXPECT_TRUE(resumed);

    bool unused = false;
    EXPECT_THROW(doubledOnTheLane(executor, scheduler, true, unused).wait(), PipelineNotReady);

    bool nested = false;
    // 21 doubled is 42, and the outer task adds 1. The flag shows that the inner task also resumed
    // on the executor while being awaited.
    EXPECT_EQ(awaitsAnotherSerialTask(executor, scheduler, nested).wait(), 43);
    EXPECT_TRUE(nested);
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrder) {
    std::vector<int> order;
    std::latch done(1);
    {
        SerialExecutor executor;
        // The vector has no lock: the jobs may append to it because the executor does not run two
        // at once.
        for (int i = 0; i < 100; ++i) executor.post([&order, i] { order.push_back(i); });
        // Posted last, so in order it runs after the 100 appends, and waiting for it makes them
        // visible to this thread.
        executor.post([&] { done.count_down(); });
        done.wait();
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ChainEpoch, AGenerationTakenAtFiveStaysStaleAfterOneAdvance) {
    auto epoch = std::make_shared<ChainEpoch>();
    for (int i = 0; i < 5; ++i) epoch->advance();
    // Pairs the shared epoch with its number at this moment, 5. The generation is current as long
    // as the two agree.
    const PipelineController::Generation generation{epoch, epoch->current()};
    ASSERT_EQ(generation.value, 5);
    const auto token = generation.cancellation();
    EXPECT_FALSE(token.isCancelled());
    EXPECT_TRUE(generation.isCurrent());
    EXPECT_EQ(epoch->advance(), 6);
    EXPECT_TRUE(token.isCancelled());
    // The token compares numbers, so moving on to 7 must not make a generation taken at 5 valid
    // again.
    epoch->advance();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_FALSE(generation.isCurrent());
}
