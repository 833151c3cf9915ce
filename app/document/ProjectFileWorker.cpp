/*
 * Reads project files on one worker thread and returns each outcome through a queued call to an
 * object living on the GUI thread. Each purpose has a slot holding its latest request; a new read
 * cancels the request in that slot and puts its own there. Cancellation is checked on the worker
 * between steps and again on the GUI thread before delivery, so an answer already queued can still
 * be dropped. The slots are touched only on the GUI thread and need no lock.
 */
#include "app/document/ProjectFileWorker.hpp"

#include <sys/stat.h>

#include <mutex>
#include <utility>

namespace velnor::app {

// Shared by the slot and the posted job, so the job can still check its cancellation after the
// slot has let go of it.
struct ProjectFileWorker::Request {
    CancellationSource cancellation;
};

ProjectFileWorker::ProjectFileWorker() : worker_(std::make_unique<SerialExecutor>()) {}

ProjectFileWorker::~ProjectFileWorker() {
    // Cleared first, so answers already queued return before they touch this object, which may be
    // gone when they run.
    alive_->store(false);
    cancelReads();
    worker_.reset();  // runs what was posted, each job stopping at once, then ends the thread
}

namespace {

std::mutex hookMutex;
std::function<void()> hookForTesting;

}  // namespace

void ProjectFileWorker::setBeforeFileWorkForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    hookForTesting = std::move(hook);
}

void ProjectFileWorker::beforeFileWork() {
    // Copied under the lock and called outside it, so a hook that blocks the worker does not also
    // block whoever sets or removes the hook.
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = hookForTesting;
    }
    if (hook) hook();
}

bool ProjectFileWorker::cancel(Purpose purpose) {
    auto& current = current_[index(purpose)];
    if (!current) return false;
    current->cancellation.cancel();
    current.reset();
    return true;
}

void ProjectFileWorker::cancelReads() {
    for (const Purpose purpose : {Purpose::opening, Purpose::recipeAtOpen, Purpose::outsideChange}) cancel(purpose);
}

void ProjectFileWorker::read(Purpose purpose, const ProjectPackage& package, QObject* context,
                             std::function<void(Outcome)> done, AfterRead afterRead) {
    cancel(purpose);
    auto request = std::make_shared<Request>();
    current_[index(purpose)] = request;
    QPointer<QObject> target(context);
    worker_->post([this, purpose, alive = alive_, home = home_.get(), package, request, target = std::move(target),
                   done = std::move(done), afterRead = std::move(afterRead)]() mutable {
        if (request->cancellation.isCancelled()) return;
        beforeFileWork();
        const auto readNow = [&] {
            Outcome outcome;
            // Taken before the read: if the file changes in between, the outcome carries the older
            // stamp and a later comparison still shows a difference.
            outcome.stamp = stamp(package.projectFileURL());
            try {
                outcome.project = package.read(request->cancellation.token());
            } catch (const CancellationError&) {
                return std::optional<Outcome>();
            } catch (...) {
                // Unreadable in any way: the caller decides what that means.
                outcome.error = std::current_exception();
            }
            return std::optional<Outcome>(std::move(outcome));
        };
        std::optional<Outcome> first = readNow();
        if (!first || request->cancellation.isCancelled()) return;
        if (afterRead && afterRead(first->project ? &*first->project : nullptr)) {
            // The second read replaces both project and stamp, so the outcome describes the file
            // as the work after the first read left it.
            first = readNow();
            if (!first || request->cancellation.isCancelled()) return;
        }
        Outcome outcome = std::move(*first);
        QMetaObject::invokeMethod(
            home,
            [this, purpose, alive, request, target = std::move(target), done = std::move(done),
             outcome = std::move(outcome)]() mutable {
                // Checked here, on the GUI thread, where reads are cancelled, the
                // worker ends and the receiver goes.
                if (!alive->load() || request->cancellation.isCancelled()) return;
                // Emptied before the callback, so that the callback finds this purpose idle and
                // may start another read of it. This happens even when the receiver is gone.
                if (current_[index(purpose)] == request) current_[index(purpose)].reset();
                if (!target) return;
                done(std::move(outcome));
            },
            Qt::QueuedConnection);
    });
}

std::optional<ProjectFileWorker::Stamp> ProjectFileWorker::stamp(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
    };
    return Stamp{static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
                 static_cast<std::intmax_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace velnor::app
