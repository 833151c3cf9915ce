/*
 * Runs queued jobs on four separate thread pools, one per lane, so a backlog in one lane does not
 * hold up the queue of another. A submitted job goes into its pool's queue, and a worker takes it
 * out under the mutex but runs it with the mutex released. Stopping a pool lets its workers empty
 * the queue before they exit.
 */
#include "app/pipeline/ComputeScheduler.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velnor::app {

/// A growing pool: a thread is added whenever a job is queued and every
/// thread is busy (up to a generous cap); threads stay until the pool ends.
class ComputeScheduler::Pool : public std::enable_shared_from_this<ComputeScheduler::Pool> {
public:
    Pool(std::string threadName, int niceness) : threadName_(std::move(threadName)), niceness_(niceness) {}

    void submit(std::unique_ptr<Job> job) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                jobs_.push_back(std::move(job));
                // Compares the queue length with the waiting threads instead of testing for no
                // idle thread: a notified worker still counts as idle until it wakes, so with 1
                // idle and 2 queued jobs a second thread is started.
                if (static_cast<int>(jobs_.size()) > idle_ && static_cast<int>(threads_.size()) < maximumThreads)
                    threads_.emplace_back([self = shared_from_this()] { self->work(); });
            }
        }
        // Still set only when the pool was stopping, because moving it into the queue leaves it
        // null.
        if (job) {
            job->run();  // the pool has ended: run it here rather than lose it
            return;
        }
        wake_.notify_one();
    }

    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Taken out under the lock but joined after it is released, since workers need the
            // mutex to finish.
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& thread : threads) {
            // A job may itself bring about the stop from a worker thread, and a thread cannot join
            // itself.
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();
            else thread.join();
        }
    }

    // With 64 threads busy, further jobs wait in the queue until one is free.
    static constexpr int maximumThreads = 64;

private:
    void work() {
        ::pthread_setname_np(::pthread_self(), threadName_.c_str());
        if (niceness_ > 0) {
            // On Linux a thread id given to PRIO_PROCESS changes the nice value of that thread
            // alone.
            const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
            // getpriority can return -1 as a valid nice value, so only errno tells a failure
            // apart.
            errno = 0;
            const int current = ::getpriority(PRIO_PROCESS, tid);
            if (errno == 0) ::setpriority(PRIO_PROCESS, tid, current + niceness_);
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job->run();
                // Destroyed before the lock is taken again, so that whatever the job's destructor
                // does cannot block on this mutex.
                job.reset();
                lock.lock();
                continue;
            }
            // Checked only once the queue is empty, which is why jobs queued before the stop still
            // run.
            if (stopping_) return;
            ++idle_;
            // Needs no predicate: the loop checks the queue and the stop flag again after any
            // wake-up, spurious ones included.
            wake_.wait(lock);
            --idle_;
        }
    }

    std::string threadName_;
    int niceness_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    bool stopping_ = false;
};

// The pools stand in the order of ComputeLane, because submit indexes them by the lane's value.
// Linux limits thread names to 15 characters, which "velnor-interact" uses up exactly.
ComputeScheduler::ComputeScheduler()
    : pools_{std::make_shared<Pool>("velnor-chain", 5), std::make_shared<Pool>("velnor-interact", 0),
             std::make_shared<Pool>("velnor-export", 0), std::make_shared<Pool>("velnor-stack", 0)} {}

ComputeScheduler::~ComputeScheduler() {
    for (auto& pool : pools_) pool->stop();
}

void ComputeScheduler::submit(ComputeLane lane, std::unique_ptr<Job> job) {
    pools_[static_cast<std::size_t>(lane)]->submit(std::move(job));
}

std::string_view ComputeScheduler::label(ComputeLane lane) {
    switch (lane) {
        case ComputeLane::chain: return "se.brimholt.velnor.compute.chain";
        case ComputeLane::interactive: return "se.brimholt.velnor.compute.interactive";
        case ComputeLane::export_: return "se.brimholt.velnor.compute.export";
        case ComputeLane::stack: return "se.brimholt.velnor.compute.stack";
    }
    return "se.brimholt.velnor.compute";
}

}  // namespace velnor::app
