#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/util/OpenFolder.hpp"

namespace velnor {

/// Writes files through a temporary name in the same folder and renames them
/// into place, so a failed write leaves the previous file as it was. The new
/// content reaches the disk before the rename and the rename before the call
/// returns; a replaced file keeps its permissions (a new file gets 0644 less
/// the umask). Every write first removes the temporary files that ended
/// processes left in the same folder (`removeStaleTemporaries`).
namespace AtomicFile {

/// Writes `bytes` to `path` atomically. Throws `std::filesystem::filesystem_error`
/// on failure. Returns false when the file is in place but its folder could not
/// be flushed (as `Staged::publish`).
bool write(const std::filesystem::path& path, std::span<const std::byte> bytes);
bool write(const std::filesystem::path& path, std::string_view text);
/// As above, the file named `name` in a folder held open.
bool write(const OpenFolder& folder, const std::string& name, std::string_view text);

/// Lets `writer` fill a temporary file (given its path; the file exists, empty
/// and locked, so the writer opens it without asking for a new file) and renames
/// it onto `path` when the writer returns; removes the temporary file when it
/// throws. A writer that leaves the file empty, removes it or puts another
/// file in its place has failed (`std::filesystem::filesystem_error`).
bool writeWith(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& writer);

/// The moments of `publishTogether`, in the order they come.
enum class PublishStep {
    /// Every temporary file is on the disk; nothing is in place yet.
    flushed,
    /// The files the companions replace (and the extra ones) are gone.
    oldCompanionsRemoved,
    /// The main file is in place.
    mainInPlace,
    /// Every companion is in place.
    companionsInPlace,
};

/// A name in a folder held open.
struct FolderEntry {
    std::shared_ptr<const OpenFolder> folder;
    std::string name;
};

/// A file written under its temporary name now and put in place later, so
/// that several files can be replaced in a chosen order: the caller fills
/// `temporary()` and then calls `publish()`. A staged file that is never
/// published is removed when the value goes away.
///
/// The temporary file is created empty at once and holds an exclusive lock
/// (flock) until it is published or removed, so a sweep of another process
/// that cannot see this one (another process namespace, another computer on a
/// shared folder) still leaves it alone.
///
/// The folder is opened once, when the value is made; the temporary file is
/// created, flushed and renamed relative to that open folder, so a folder that
/// is swapped for another (or for a link) meanwhile takes nothing of it.
class Staged {
public:
    /// Whether the folder of the file may be a symbolic link.
    enum class FolderLink { follow, refuse };

    /// Removes the stale temporary files of the folder of `path`, then opens
    /// the folder and creates and locks the temporary file in it. With
    /// `FolderLink::refuse`, a folder that is a symbolic link (its last
    /// component) is not opened: `std::filesystem::filesystem_error` with
    /// `ELOOP` naming the folder. Throws `std::filesystem::filesystem_error`
    /// when the folder cannot be opened or the file cannot be created.
    explicit Staged(std::filesystem::path path, FolderLink link = FolderLink::follow);
    /// A file staged in the very folder `sibling` opened (its `path` names
    /// that folder); the folder is not looked up again.
    Staged(const Staged& sibling, std::filesystem::path path);
    /// A file named `name` staged in `folder`, which is not looked up again:
    /// its stale temporary files are removed, and the temporary file is
    /// created, flushed and renamed relative to it. Throws
    /// `std::filesystem::filesystem_error` when the file cannot be created.
    Staged(const OpenFolder& folder, const std::string& name);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// The temporary file's path, for messages and for writers that can only
    /// open by path; writers that can should write to `descriptor()`.
    const std::filesystem::path& temporary() const { return temporary_; }
    /// The temporary file, open for reading and writing (owned by the value;
    /// writers that close what they are given take a `dup`).
    int descriptor() const { return lock_; }
    /// Flushes the temporary file to the disk and gives it the permissions of
    /// the file it replaces, without putting it in place. Throws
    /// `std::filesystem::filesystem_error`.
    void flush();
    /// Flushes the temporary file (unless `flush()` did), and renames it onto
    /// `path()`, then flushes the folder so that the rename lasts. Throws
    /// `std::filesystem::filesystem_error` when the file is not put in place;
    /// the temporary file is then removed. Returns false when the file is in
    /// place but the folder could not be flushed (the rename may not survive
    /// a power cut): a warning for the caller to pass on, not a failure.
    bool publish();

private:
    friend bool publishTogether(Staged& main, std::span<Staged* const> companions,
                                std::span<const std::filesystem::path> alsoRemove,
                                std::span<const FolderEntry> alsoRemoveIn,
                                const std::function<void(PublishStep)>& reached);
    void create();

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    /// The open folder everything is done relative to.
    int folder_ = -1;
    int lock_ = -1;
    bool flushed_ = false;
    bool published_ = false;
};

/// Puts a main file and the files made from it (a master and its preview) in
/// place so that no moment shows a main file of one run beside a companion of
/// another: every temporary file is flushed first; then the files the
/// companions replace and the files of `alsoRemove` are removed (regular files
/// only; nothing is followed); then the main file is renamed into place, then
/// each companion. An interruption therefore leaves the earlier main file, with
/// or without its companions, or the new main file without companions, which
/// their readers make anew. The files of `alsoRemove` are removed relative to
/// their folder opened without following a link: a folder that is a link is
/// refused (`ELOOP`), one that does not exist has nothing to remove; those
/// beside the main file are removed in the folder the main file opened.
/// `reached` hears each step as it is done. Throws
/// `std::filesystem::filesystem_error` at the step that failed; the files not
/// yet in place keep their earlier content. Returns false when every file is
/// in place but a folder could not be flushed (as `Staged::publish`).
bool publishTogether(Staged& main, std::span<Staged* const> companions,
                     std::span<const std::filesystem::path> alsoRemove,
                     const std::function<void(PublishStep)>& reached = {});

/// As `publishTogether` above, the files of `alsoRemove` named in folders
/// held open: each is removed relative to its folder, never through a link.
bool publishTogether(Staged& main, std::span<Staged* const> companions, std::span<const FolderEntry> alsoRemove,
                     const std::function<void(PublishStep)>& reached = {});
/// Both kinds at once: the files of `alsoRemove` by path, and those of `alsoRemoveIn` in folders held open.
bool publishTogether(Staged& main, std::span<Staged* const> companions,
                     std::span<const std::filesystem::path> alsoRemove, std::span<const FolderEntry> alsoRemoveIn,
                     const std::function<void(PublishStep)>& reached = {});

/// How a folder is flushed to the disk (`fsync`); tests put a failing one in
/// its place. The previous one is returned.
using FolderFlush = int (*)(int descriptor);
FolderFlush replaceFolderFlush(FolderFlush flush);

/// A fresh temporary name beside `path` (not created): "." + the file name +
/// ".tmp-" + the process number + "-" + a counter + "-" + a random number.
std::filesystem::path temporaryBeside(const std::filesystem::path& path);

/// The process that made `name` when it is a whole temporary name of the form
/// `temporaryBeside` gives; none for any other name.
std::optional<pid_t> temporaryNameProcess(std::string_view name);

/// Removes the temporary files in `folder` whose process no longer runs:
/// only entries whose whole name has the form `temporaryBeside` gives, that
/// are regular files (links are never followed) owned by this user, whose
/// process neither runs nor belongs to another user, and that no one holds
/// locked (a writer this process cannot see). Returns what it removed;
/// a folder that cannot be read, or an entry that cannot be removed, is
/// skipped silently.
std::vector<std::filesystem::path> removeStaleTemporaries(const std::filesystem::path& folder);
/// As above, in a folder held open.
std::vector<std::filesystem::path> removeStaleTemporaries(const OpenFolder& folder);

}  // namespace AtomicFile
}  // namespace velnor
