/*
 * Runs jobs on one named thread fed by a mutex-guarded queue. The queue lives in a core held by
 * both the executor and its thread, so the loop can outlive the executor. Shutdown takes two
 * flags: the destructor requests it with the first, and the loop sets the second once the queue is
 * drained, after which a posted job runs on its caller.
 */
#include "app/pipeline/SerialExecutor.hpp"

#include <pthread.h>

namespace velnor::app {

SerialExecutor::SerialExecutor() : core_(std::make_shared<Core>()) {
    std::shared_ptr<Core> core = core_;
    std::mutex started;
    std::unique_lock lock(started);
    std::condition_variable ready;
    bool isReady = false;
    thread_ = std::thread([core, &started, &ready, &isReady] {
        ::pthread_setname_np(::pthread_self(), "velnor-serial");
        {
            std::lock_guard coreLock(core->mutex_);
            core->thread_ = std::this_thread::get_id();
        }
        {
            std::lock_guard startedLock(started);
            isReady = true;
        }
        ready.notify_one();
        core->runLoop();
    });
    // Returns only after the thread has stored its id, so `isCurrent` is right from the start.
    ready.wait(lock, [&] { return isReady; });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(core_->mutex_);
        core_->stopping_ = true;
    }
    core_->wake_.notify_all();
    // A job may destroy the executor; a thread joining itself would deadlock. The detached loop
    // goes on with its own share of the core.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialExecutor::post(std::function<void()> job) {
    if (!core_->post(job)) job();
}

bool SerialExecutor::isCurrent() const { return core_->isCurrent(); }

bool SerialExecutor::Core::post(std::function<void()>& job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

bool SerialExecutor::Core::isCurrent() const {
    std::lock_guard lock(mutex_);
    return thread_ == std::this_thread::get_id();
}

void SerialExecutor::Core::runLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            // Destroys the captures while unlocked, since a destructor that posts would lock
            // `mutex_` again.
            job = nullptr;
            lock.lock();
            continue;
        }
        // Reached only with an empty queue and the lock held, so no job can slip in before
        // `stopped_` is set and stay unrun.
        if (stopping_) {
            stopped_ = true;
            return;
        }
        wake_.wait(lock);
    }
}

void SerialExecutor::postOrRun(const std::weak_ptr<Core>& core, std::function<void()> job) {
    if (auto alive = core.lock(); alive && alive->post(job)) return;
    job();
}

}  // namespace velnor::app
