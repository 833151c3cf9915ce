#pragma once
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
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
/// window. Answers come back on the GUI thread, and reach a receiver only when
/// it still exists there. The worker's end stops the job under way (a parse
/// stops at its next check) and drops every answer not yet handed over. Made
/// and used on the GUI thread.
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
    /// one (missing, too large, too deeply nested, not JSON, not a project),
    /// with what went wrong then; and the file's stamp taken before it was
    /// read, none when it could not be taken.
    struct Outcome {
        std::optional<VelnorProject> project;
        std::optional<Stamp> stamp;
        std::exception_ptr error;
    };

    /// What a read is for. Each purpose has a read of its own: a new read
    /// stops an earlier one of the same purpose only.
    enum class Purpose {
        /// The read of a package being opened.
        opening,
        /// The read, once the master has loaded, of a project file that
        /// changed while it loaded, for the recipe to open with.
        recipeAtOpen,
        /// A read after another program changed the open version's project file.
        outsideChange,
    };

    ProjectFileWorker();
    /// Stops the job under way and waits for the thread to end.
    ~ProjectFileWorker();
    ProjectFileWorker(const ProjectFileWorker&) = delete;
    ProjectFileWorker& operator=(const ProjectFileWorker&) = delete;

    /// Work on the package done right after its read, on the worker's thread,
    /// given the project read (null when it could not be read); true when it
    /// changed the project file, which is then read again for the outcome.
    using AfterRead = std::function<bool(const VelnorProject*)>;

    /// Reads the package's project file and hands the outcome to `done` on the
    /// GUI thread, unless a newer read of the same purpose or its
    /// `cancel` came first, or `context` is gone. Stops a read of that purpose
    /// under way. `afterRead`, when given, must not throw.
    void read(Purpose purpose, const ProjectPackage& package, QObject* context, std::function<void(Outcome)> done,
              AfterRead afterRead = {});
    /// Stops the read of that purpose under way; its `done` is not called. True when there was one.
    bool cancel(Purpose purpose);
    /// Stops every read under way.
    void cancelReads();
    /// A read of that purpose has been asked for and its outcome not yet handed over.
    bool isReading(Purpose purpose) const { return current_[index(purpose)] != nullptr; }

    /// Runs `work` after the jobs already asked for and hands its result to
    /// `done` on the GUI thread, unless `context` is gone by then; reads and
    /// their cancelling leave it alone.
    /// `work` must not throw.
    template <class T>
    void run(std::function<T()> work, QObject* context, std::function<void(T)> done) {
        QPointer<QObject> target(context);
        worker_->post([alive = alive_, home = home_.get(), target = std::move(target), work = std::move(work),
                       done = std::move(done)]() mutable {
            if (!alive->load()) return;
            beforeFileWork();
            T result = work();
            if (!alive->load()) return;
            // `home` outlives this thread; `context` may go at any moment on
            // its own thread, so it is looked at only there.
            QMetaObject::invokeMethod(
                home,
                [alive, target = std::move(target), done = std::move(done), result = std::move(result)]() mutable {
                    if (alive->load() && target) done(std::move(result));
                },
                Qt::QueuedConnection);
        });
    }

    /// Runs `work` after the jobs already asked for and waits for its result:
    /// for the writes that must be done before the window goes on (leaving a
    /// document, quitting). `work` must not throw.
    template <class T>
    T runAndWait(std::function<T()> work) {
        auto finished = std::make_shared<Finished<T>>();
        worker_->post([finished, work = std::move(work)]() mutable {
            beforeFileWork();
            std::optional<T> result(work());
            std::lock_guard lock(finished->mutex);
            finished->result = std::move(result);
            finished->ready.notify_all();
        });
        std::unique_lock lock(finished->mutex);
        finished->ready.wait(lock, [&] { return finished->result.has_value(); });
        return std::move(*finished->result);
    }

    /// Tests only: `hook` runs on the worker's thread before each job touches
    /// a file, so a test can hold the worker there; none removes it.
    static void setBeforeFileWorkForTesting(std::function<void()> hook);

    /// The stamp of the file as it is now; none when it cannot be taken.
    static std::optional<Stamp> stamp(const std::filesystem::path& file);

private:
    struct Request;
    template <class T>
    struct Finished {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> result;
    };
    static constexpr std::size_t index(Purpose purpose) { return static_cast<std::size_t>(purpose); }
    static void beforeFileWork();

    std::array<std::shared_ptr<Request>, 3> current_;
    /// Lives on the thread that made the worker and receives every answer
    /// there; it goes only after the worker's thread has ended.
    std::unique_ptr<QObject> home_ = std::make_unique<QObject>();
    /// False once the worker ends; answers check it on the GUI thread.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<SerialExecutor> worker_;
};

}  // namespace velnor::app
