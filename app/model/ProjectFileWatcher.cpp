/*
 * Signals from the file and from its folder both end in `changed()`, which restarts a single
 * settle wait. When that wait runs out, the file's watch is renewed and the callback runs. `make`
 * hands out a watcher only once the folder is watched, and `stop()` ends the flow for good by way
 * of `stopped_`.
 */
#include "app/model/ProjectFileWatcher.hpp"

#include <QPointer>

namespace velnor::app {

namespace {

QString qtPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

std::unique_ptr<ProjectFileWatcher> ProjectFileWatcher::make(std::filesystem::path file, Clock& clock,
                                                             std::function<void()> onChange) {
    std::unique_ptr<ProjectFileWatcher> watcher(new ProjectFileWatcher(std::move(file), clock, std::move(onChange)));
    const std::filesystem::path folder = watcher->file_.parent_path();
    // A bare file name has an empty parent path, so "a.json" gives no watcher, while "./a.json"
    // gives one if its folder can be watched.
    if (folder.empty() || !watcher->sources_.addPath(qtPath(folder))) return nullptr;
    watcher->watchFile();
    return watcher;
}

ProjectFileWatcher::ProjectFileWatcher(std::filesystem::path file, Clock& clock, std::function<void()> onChange)
    : file_(std::move(file)), clock_(clock), onChange_(std::move(onChange)) {
    connect(&sources_, &QFileSystemWatcher::directoryChanged, this, [this] { changed(); });
    connect(&sources_, &QFileSystemWatcher::fileChanged, this, [this] { changed(); });
}

ProjectFileWatcher::~ProjectFileWatcher() { stop(); }

bool ProjectFileWatcher::watchesFile() const {
    const QString path = qtPath(file_);
    return sources_.files().contains(path) || sources_.directories().contains(path);
}

void ProjectFileWatcher::watchFile() {
    const QString path = qtPath(file_);
    // Qt does not add a path it already watches, so the old entry must go first for the watch to
    // attach to the file now at this path.
    if (sources_.files().contains(path) || sources_.directories().contains(path)) sources_.removePath(path);
    // Fails quietly while the file is missing; the folder's watch brings the next change.
    sources_.addPath(path);
}

void ProjectFileWatcher::changed() {
    if (stopped_) return;
    settleTask_.cancel();
    // The settle call may come due after the watcher is gone; the weak pointer turns it into a
    // no-op then.
    QPointer<ProjectFileWatcher> self(this);
    settleTask_ = clock_.callAfter(settleDelay, this, [self] {
        if (!self || self->stopped_) return;
        self->watchFile();
        if (self->onChange_) self->onChange_();
    });
}

void ProjectFileWatcher::stop() {
    stopped_ = true;
    settleTask_.cancel();
    // Qt warns about an empty list, which the destructor would otherwise pass after an explicit
    // `stop()`.
    const QStringList watched = sources_.files() + sources_.directories();
    if (!watched.isEmpty()) sources_.removePaths(watched);
}

}  // namespace velnor::app
