#pragma once
#include <QFileSystemWatcher>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/ground/Clock.hpp"

namespace velnor::app {

/// Follows a project file that other programs may edit: it watches the file
/// and the folder that holds it, lets a burst of changes settle and then calls
/// back once, `settleDelay` after the last change. After each settle the watch
/// on the file is made afresh, because writing a new file and renaming it over
/// the old one leaves a watch on the replaced file. While the file is missing
/// only the folder is watched; the next change in the folder arms it again.
/// GUI thread only.
class ProjectFileWatcher : public QObject {
    Q_OBJECT
public:
    /// The quiet time after the last change before the callback.
    static constexpr Clock::Duration settleDelay{200};

    /// Starts watching `file`; none when its folder cannot be watched. The
    /// settle wait runs on `clock`, which must outlive the watcher.
    static std::unique_ptr<ProjectFileWatcher> make(std::filesystem::path file, Clock& clock,
                                                    std::function<void()> onChange);

    ~ProjectFileWatcher() override;

    const std::filesystem::path& file() const { return file_; }
    /// A change has come and its settle wait is running.
    bool isSettling() const { return settleTask_.isPending(); }
    /// Whether the file itself (not only its folder) is watched now.
    bool watchesFile() const;

    /// Stops for good: no further callback, not even of a settle in progress.
    void stop();

private:
    ProjectFileWatcher(std::filesystem::path file, Clock& clock, std::function<void()> onChange);

    void watchFile();
    void changed();

    std::filesystem::path file_;
    Clock& clock_;
    std::function<void()> onChange_;
    QFileSystemWatcher sources_;
    PendingCall settleTask_;
    bool stopped_ = false;
};

}  // namespace velnor::app
