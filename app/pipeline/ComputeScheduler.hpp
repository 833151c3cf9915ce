#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/pipeline/LaneTask.hpp"
#include "core/image/Parallel.hpp"

namespace velnor::app {

/// The four lanes heavy work runs on.
enum class ComputeLane {
    /// Master loads for building, the building steps, cropping, statistics, proxies (lower priority).
    chain,
    /// Opening a master, fit and tile renders, black levels, frame previews.
    interactive,
    /// Full-resolution exports.
    export_,
    /// Calibration masters and stacking runs.
    stack,
};

/// Runs heavy work off the main thread on four lanes, each a thread pool of
/// its own (apart from the library's row pool). Every lane is concurrent:
/// several runs of one lane go at once, in no guaranteed order; a lane starts
/// another thread whenever a run is queued and no thread is free, so a run
/// never waits for an unrelated long one. The chain lane's threads run at a
/// lower scheduling priority, so renders and exports win the cores while a
/// build runs. Destroying the scheduler lets every queued run finish first.
class ComputeScheduler {
public:
    ComputeScheduler();
    ~ComputeScheduler();
    ComputeScheduler(const ComputeScheduler&) = delete;
    ComputeScheduler& operator=(const ComputeScheduler&) = delete;

    /// Hands `work(token)` to the lane and returns its handle at once. The
    /// work's token is true once the handle's `cancel()` was called, else it
    /// asks `cancellation`. The work always runs to its end, and its outcome,
    /// the value or whatever it threw, goes to the waiter unchanged; the run
    /// adds no error of its own.
    template <class Work>
    auto run(ComputeLane lane, const CancellationToken& cancellation, Work&& work)
        -> LaneTask<std::invoke_result_t<std::decay_t<Work>&, const CancellationToken&>> {
        using T = std::invoke_result_t<std::decay_t<Work>&, const CancellationToken&>;
        auto state = std::make_shared<detail::TaskState<T>>();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        CancellationToken token([flag, cancellation] { return flag->load() || cancellation.isCancelled(); });
        submit(lane, std::make_unique<JobOf<std::decay_t<Work>, T>>(std::forward<Work>(work), state, std::move(token)));
        return LaneTask<T>(std::move(state), std::move(flag));
    }

    /// The lane's label, "se.brimholt.velnor.compute." followed by "chain", "interactive", "export" or "stack".
    static std::string_view label(ComputeLane lane);

    /// One queued run.
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

private:
    template <class Work, class T>
    struct JobOf final : Job {
        JobOf(Work&& work, std::shared_ptr<detail::TaskState<T>> state, CancellationToken token)
            : work(std::move(work)), state(std::move(state)), token(std::move(token)) {}
        JobOf(const Work& work, std::shared_ptr<detail::TaskState<T>> state, CancellationToken token)
            : work(work), state(std::move(state)), token(std::move(token)) {}
        void run() override {
            detail::completeWith(*state, [&]() -> T { return work(token); });
        }
        Work work;
        std::shared_ptr<detail::TaskState<T>> state;
        CancellationToken token;
    };

    void submit(ComputeLane lane, std::unique_ptr<Job> job);

    class Pool;
    std::array<std::shared_ptr<Pool>, 4> pools_;
};

}  // namespace velnor::app
