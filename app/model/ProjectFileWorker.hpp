#pragma once
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/pipeline/SerialExecutor.hpp"
#include "core/image/Parallel.hpp"
#include "core/project/ProjectPackage.hpp"

namespace velnor::app {

/// Does the window's work on project files off the GUI thread, one job at a
/// time on a thread of its own, so a large or odd project file never stops the
/// window. Answers come back on the GUI thread. The worker's end stops the job
/// under way (a parse stops at its next check) and drops every answer not yet
/// handed over. Made and used on the GUI thread.
class ProjectFileWorker {
public:
    /// What identifies one state of a file on disk: a rewrite (which renames a
    /// new file into place) or an edit in place changes it.
    struct Stamp {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::intmax_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

    /// A finished read: the project, none when the file could not be read as
    /// one (missing, too large, too deeply nested, not JSON, not a project);
    /// and the file's stamp taken before it was read, none when it could not be taken.
    struct Outcome {
        std::optional<VelnorProject> project;
        std::optional<Stamp> stamp;
    };

    ProjectFileWorker();
    /// Stops the job under way and waits for the thread to end.
    ~ProjectFileWorker();
    ProjectFileWorker(const ProjectFileWorker&) = delete;
    ProjectFileWorker& operator=(const ProjectFileWorker&) = delete;

    /// Reads the package's project file and hands the outcome to `done` on
    /// `context`'s thread, unless a newer read or `cancel()` came first, or
    /// `context` is gone. Stops a read under way.
    void read(const ProjectPackage& package, QObject* context, std::function<void(Outcome)> done);
    /// Stops the read under way; its `done` is not called. True when there was one.
    bool cancel();
    /// A read has been asked for and its outcome not yet handed over.
    bool isReading() const { return current_ != nullptr; }

    /// Runs `work` after the jobs already asked for and hands its result to
    /// `done` on `context`'s thread; reads and `cancel()` leave it alone.
    /// `work` must not throw.
    template <class T>
    void run(std::function<T()> work, QObject* context, std::function<void(T)> done) {
        QPointer<QObject> target(context);
        worker_->post([alive = alive_, target, work = std::move(work), done = std::move(done)]() mutable {
            if (!alive->load()) return;
            T result = work();
            if (!alive->load() || !target) return;
            QMetaObject::invokeMethod(
                target.data(),
                [alive, done = std::move(done), result = std::move(result)]() mutable {
                    if (alive->load()) done(std::move(result));
                },
                Qt::QueuedConnection);
        });
    }

    /// The stamp of the file as it is now; none when it cannot be taken.
    static std::optional<Stamp> stamp(const std::filesystem::path& file);

private:
    struct Request;
    std::shared_ptr<Request> current_;
    /// False once the worker ends; answers check it on the GUI thread.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<SerialExecutor> worker_;
};

}  // namespace velnor::app
