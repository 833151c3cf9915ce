#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velnor::app {

/// One thread that runs the jobs posted to it one at a time, in the order they
/// were posted. The operations of an object that must not run concurrently
/// (the pipeline controller) are coroutines (`SerialTask`) running here: they
/// take turns at every `co_await`, and lane work they await resumes them here.
/// Destroying the executor runs every job already posted, then ends the
/// thread; a resumption posted after that runs on the posting thread.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    /// Queues a job; safe from any thread, also from a job of this executor.
    void post(std::function<void()> job);
    /// Whether the calling thread is this executor's thread.
    bool isCurrent() const;

    /// The queue and thread behind the executor, shared with pending resumptions.
    class Core {
    public:
        /// Queues the job; false when the executor has stopped (the job is not kept).
        bool post(std::function<void()>& job);
        bool isCurrent() const;

    private:
        friend class SerialExecutor;
        void runLoop();
        mutable std::mutex mutex_;
        std::condition_variable wake_;
        std::deque<std::function<void()>> jobs_;
        bool stopping_ = false;
        bool stopped_ = false;
        std::thread::id thread_;
    };

    const std::shared_ptr<Core>& core() const { return core_; }

    /// Posts `job` to the executor behind `core` when it still runs, else runs it here.
    static void postOrRun(const std::weak_ptr<Core>& core, std::function<void()> job);

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace velnor::app
