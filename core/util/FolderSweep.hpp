#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velnor {

/// A folder opened for removing what ended processes left in it: its
/// descriptor, for calls relative to it that never follow a name replaced
/// meanwhile, and the names it held when it was opened. The descriptor is
/// closed when the value goes away.
class FolderSweep {
public:
    /// The folder opened and listed; none when it cannot be opened or read.
    static std::optional<FolderSweep> open(const std::filesystem::path& folder);
    /// The folder open at `descriptor` (which stays the caller's), listed.
    static std::optional<FolderSweep> open(int descriptor);

    FolderSweep(FolderSweep&& other) noexcept;
    FolderSweep& operator=(FolderSweep&&) = delete;
    FolderSweep(const FolderSweep&) = delete;
    FolderSweep& operator=(const FolderSweep&) = delete;
    ~FolderSweep();

    int descriptor() const { return fd_; }
    const std::vector<std::string>& names() const { return names_; }

    /// Whether process `pid` may still be writing: it runs, or it belongs to
    /// another user (whose processes cannot be asked).
    static bool mayStillWrite(pid_t pid);

private:
    FolderSweep(int fd, std::vector<std::string> names) : fd_(fd), names_(std::move(names)) {}
    int fd_ = -1;
    std::vector<std::string> names_;
};

}  // namespace velnor
