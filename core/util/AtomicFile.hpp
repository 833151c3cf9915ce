#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace velnor {

/// Writes files through a temporary name in the same folder and renames them
/// into place, so a failed write leaves the previous file as it was. The new
/// content reaches the disk before the rename and the rename before the call
/// returns; a replaced file keeps its permissions (a new file gets 0644 less
/// the umask). Every write first removes the temporary files that ended
/// processes left in the same folder (`removeStaleTemporaries`).
namespace AtomicFile {

/// Writes `bytes` to `path` atomically. Throws `std::filesystem::filesystem_error` on failure.
void write(const std::filesystem::path& path, std::span<const std::byte> bytes);
void write(const std::filesystem::path& path, std::string_view text);

/// Lets `writer` fill a temporary file (given its path) and renames it onto
/// `path` when the writer returns; removes the temporary file when it throws.
void writeWith(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& writer);

/// A file written under its temporary name now and put in place later, so
/// that several files can be replaced in a chosen order: the caller fills
/// `temporary()` and then calls `publish()`. A staged file that is never
/// published is removed when the value goes away.
class Staged {
public:
    /// Picks the temporary name beside `path` (nothing is created) after
    /// removing the stale temporary files of that folder.
    explicit Staged(std::filesystem::path path);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    /// Flushes the temporary file, gives it the permissions of the file it
    /// replaces and renames it onto `path()`. Throws
    /// `std::filesystem::filesystem_error`; the temporary file is then removed.
    void publish();

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    bool published_ = false;
};

/// A fresh temporary name beside `path` (not created): "." + the file name +
/// ".tmp-" + the process number + "-" + a counter + "-" + a random number.
std::filesystem::path temporaryBeside(const std::filesystem::path& path);

/// The process that made `name` when it is a whole temporary name of the form
/// `temporaryBeside` gives; none for any other name.
std::optional<pid_t> temporaryNameProcess(std::string_view name);

/// Removes the temporary files in `folder` whose process no longer runs:
/// only entries whose whole name has the form `temporaryBeside` gives, that
/// are regular files (links are never followed) owned by this user, and whose
/// process neither runs nor belongs to another user. Returns what it removed;
/// a folder that cannot be read, or an entry that cannot be removed, is
/// skipped silently.
std::vector<std::filesystem::path> removeStaleTemporaries(const std::filesystem::path& folder);

}  // namespace AtomicFile
}  // namespace velnor
