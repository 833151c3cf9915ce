#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <functional>
#include <thread>

#include "app/document/ProjectFileWorker.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"

namespace velnor::app {
namespace {

using testing::waitUntil;

/// Hands each job one receiver and destroys it on the window's thread at the
/// very moment the worker finishes the job's file work, many times over, so
/// that a worker which looks at the receiver from its own thread would touch
/// it while it goes (the sanitizer build reports that as a use after free).
struct RacingReceiver {
    std::atomic<bool> workDone{false};
    int answered = 0;
    int finished = 0;

    /// Starts one job through `start` (given its receiver and the file work's
    /// end mark), destroys the receiver as the work ends, and waits until the
    /// worker has answered or dropped the answer.
    void race(ProjectFileWorker& worker,
              const std::function<void(ProjectFileWorker&, QObject*, std::function<void()>)>& start) {
        auto* receiver = new QObject;
        workDone = false;
        start(worker, receiver, [this] { workDone = true; });
        while (!workDone.load()) std::this_thread::yield();
        delete receiver;
        // A marker job after it: once its answer is in, the raced one's answer was handed over or dropped.
        QObject marker;
        bool markerAnswered = false;
        worker.run<int>([] { return 0; }, &marker, [&markerAnswered](int) { markerAnswered = true; });
        ASSERT_TRUE(waitUntil([&] { return markerAnswered; }));
        ++finished;
    }
};

TEST(ProjectFileWorker, AReceiverDestroyedAsTheWorkEndsGetsNoAnswerAndNothingTouchesIt) {
    constexpr int rounds = 300;
    ProjectFileWorker worker;
    RacingReceiver r;
    for (int i = 0; i < rounds; ++i) {
        r.race(worker, [&r](ProjectFileWorker& w, QObject* receiver, std::function<void()> workDone) {
            w.run<int>(
                [workDone] {
                    workDone();
                    return 1;
                },
                receiver, [&r](int) { ++r.answered; });
        });
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(r.finished, rounds);
    EXPECT_EQ(r.answered, 0) << "an answer reached a receiver that was gone";
}

}  // namespace
}  // namespace velnor::app
