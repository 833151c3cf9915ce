#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/document/ProjectFileWorker.hpp"

namespace velnor::app::testing {

/// Holds the project-file worker just before it touches a file, until the
/// test lets it go. A hold that is not let go within `patience` ends by
/// itself and is noted: that is what happens when the file work runs on the
/// window's own thread, whose event loop then stands still.
class ProjectFileGate {
public:
    static constexpr std::chrono::milliseconds patience{3000};

    ProjectFileGate() {
        ProjectFileWorker::setBeforeFileWorkForTesting([this] { pass(); });
    }
    ~ProjectFileGate() {
        release();
        ProjectFileWorker::setBeforeFileWorkForTesting(nullptr);
    }
    ProjectFileGate(const ProjectFileGate&) = delete;
    ProjectFileGate& operator=(const ProjectFileGate&) = delete;

    /// Jobs from now on wait at the gate.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    /// Lets every waiting job and those to come go on.
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        opened_.notify_all();
    }
    /// How many jobs reached the gate while it held.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    /// A job waited out its patience: the gate was never let go while it held.
    bool ranOutOfPatience() const {
        std::lock_guard lock(mutex_);
        return ranOut_;
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        if (!held_) return;
        ++waiting_;
        if (!opened_.wait_for(lock, patience, [this] { return !held_; })) ranOut_ = true;
    }

    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool held_ = false;
    int waiting_ = 0;
    bool ranOut_ = false;
};

}  // namespace velnor::app::testing
