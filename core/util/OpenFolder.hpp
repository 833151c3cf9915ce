#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace velnor {

/// A folder held open, so that files are made, read, renamed and removed
/// relative to that very folder: a path swapped meanwhile for another folder
/// or for a symbolic link takes nothing of the work. Shared between the parts
/// of one run; the descriptor is closed when the last holder lets go.
class OpenFolder {
public:
    /// Whether a symbolic link standing at the folder's own name is followed.
    enum class Link { follow, refuse };

    /// Opens the folder at `path`. With `Link::refuse`, a symbolic link at its
    /// last component is not opened: `std::filesystem::filesystem_error` with
    /// `ELOOP` naming the folder. Throws `std::filesystem::filesystem_error`
    /// with the system's reason when it cannot be opened (`ENOENT` when there
    /// is none).
    static std::shared_ptr<const OpenFolder> open(const std::filesystem::path& path, Link link);

    /// The folder `name` inside this one, reached without following a link
    /// (`ELOOP` when a link stands there); with `create`, made first when
    /// absent. Throws as `open`.
    std::shared_ptr<const OpenFolder> child(const std::string& name, bool create = false) const;

    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int descriptor() const { return fd_; }
    /// The path the folder was opened by, for messages.
    const std::filesystem::path& path() const { return path_; }
    /// The path of `name` inside the folder, for messages.
    std::filesystem::path pathOf(const std::string& name) const { return path_ / name; }

private:
    OpenFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

}  // namespace velnor
