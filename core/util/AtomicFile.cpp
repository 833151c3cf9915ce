/*
 * Replaces files so that readers see either the old content or the complete new one. A Staged
 * object creates a locked temporary file beside the target, the caller fills it, and publish
 * flushes it, renames it over the target and flushes the folder. The write functions wrap that
 * sequence for one file, and publishTogether orders it for a main file with companions. Work is
 * done relative to an open folder descriptor. The lock and the process number in the temporary
 * name let a later sweep tell abandoned files from those still being written.
 */
#include "core/util/AtomicFile.hpp"

#include "core/util/FolderSweep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <system_error>

namespace velnor::AtomicFile {

namespace fs = std::filesystem;

// Names look like ".a.txt.tmp-812-0-4711": process number, counter, random number.
// temporaryNameProcess parses this form, so both must change together. Staying in the target's
// folder keeps the later rename within one directory.
fs::path temporaryBeside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd() & 0xffffff);
    return path.parent_path() / name;
}

std::optional<pid_t> temporaryNameProcess(std::string_view name) {
    constexpr std::string_view marker = ".tmp-";
    if (!name.starts_with('.')) return std::nullopt;
    // The last marker is taken, since the file's own name may contain ".tmp-" as well.
    const auto at = name.rfind(marker);
    // The name of the file itself comes between the dot and the marker.
    if (at == std::string_view::npos || at < 2) return std::nullopt;
    std::string_view rest = name.substr(at + marker.size());
    std::string_view parts[3];
    // The first two parts end at a dash and the third takes all that is left, so a further dash
    // fails the digit check. An empty part is rejected too.
    for (int i = 0; i < 3; ++i) {
        const auto dash = i < 2 ? rest.find('-') : rest.size();
        if (dash == std::string_view::npos || dash == 0) return std::nullopt;
        parts[i] = rest.substr(0, dash);
        if (!std::all_of(parts[i].begin(), parts[i].end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        rest.remove_prefix(std::min(rest.size(), dash + 1));
    }
    std::int32_t pid = 0;
    // All digits is not enough: a number too large for 32 bits comes back as an error, and 0 is no
    // usable process number.
    const auto [end, error] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid);
    if (error != std::errc() || end != parts[0].data() + parts[0].size() || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

namespace {

/// Whether the temporary file `name` (seen as `seen`) is held by no writer:
/// it is taken locked here, and then unlinked under that lock, so a writer
/// that locks it later finds it gone. A file that cannot be opened or locked
/// counts as held.
bool removeIfUnlocked(int folder, const std::string& name, const struct stat& seen) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting if
    // something other than a regular file has taken the name.
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Closing releases the lock, so it is left to the destructor, which runs after the unlink at
    // the end.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    // The name may have changed hands since the caller looked; device and inode show whether this
    // is still the same file.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat now {};
    // Checked again under the lock, because the name could have passed to another file between the
    // open and the lock.
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino)
        return false;
    // Removing a name never follows it, whatever took its place meanwhile.
    return ::unlinkat(folder, name.c_str(), 0) == 0;
}

}  // namespace

namespace {

// Removes leftovers as far as possible: an entry that fails a check or cannot be removed is
// skipped without an error. Only the paths really removed are returned, and a folder that gave no
// sweep yields an empty list.
std::vector<fs::path> removeStale(const std::optional<FolderSweep>& sweep, const fs::path& folder) {
    std::vector<fs::path> removed;
    if (!sweep) return removed;
    const uid_t me = ::geteuid();
    for (const std::string& name : sweep->names()) {
        const auto pid = temporaryNameProcess(name);
        if (!pid) continue;
        struct stat info {};
        if (::fstatat(sweep->descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A symbolic link was examined as itself above, so it fails the regular-file test; files
        // of other users are left alone.
        if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
        if (FolderSweep::mayStillWrite(*pid)) continue;
        if (removeIfUnlocked(sweep->descriptor(), name, info)) removed.push_back(folder / name);
    }
    return removed;
}

}  // namespace

std::vector<fs::path> removeStaleTemporaries(const fs::path& folder) {
    return removeStale(FolderSweep::open(folder), folder);
}

std::vector<fs::path> removeStaleTemporaries(const OpenFolder& folder) {
    return removeStale(FolderSweep::open(folder.descriptor()), folder.path());
}

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// Flushes the finished temporary file to the disk and gives it the permissions
/// of the file it replaces, so a rename never publishes data still in flight
/// and a private file stays private.
void settle(int file, int folder, const fs::path& temp, const fs::path& path) {
    // The flag 0 follows a link at the target, so the permissions come from the file behind it. An
    // old mode of 0600 replaces the 0644 asked for at creation; without an old file the creation
    // mode stays.
    struct stat old {};
    if (::fstatat(folder, path.filename().c_str(), &old, 0) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(file, old.st_mode & 07777) != 0)
        throwErrno("cannot keep the permissions of the file", temp, errno);
    if (::fsync(file) != 0) throwErrno("cannot write file", temp, errno);
}

// Atomic because replaceFolderFlush may swap the function while another thread publishes.
std::atomic<FolderFlush> folderFlush{&::fsync};

/// Makes the rename itself lasting; false when the folder could not be
/// flushed. A file system that cannot flush folders (EINVAL) has nothing to flush.
bool settleFolder(int folder) {
    // errno is read only after a failed call, thanks to the short circuit.
    return folderFlush.load()(folder) == 0 || errno == EINVAL || errno == ENOTSUP;
}

// A bare name such as "a.txt" has an empty parent, which cannot be opened; "." stands for the
// current folder.
fs::path folderOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

/// Opens `folder` for work relative to it; with `refuse`, not through a link standing at its place.
int openFolder(const fs::path& folder, bool refuse) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse ? O_NOFOLLOW : 0));
    if (fd >= 0) return fd;
    const int error = errno;
    struct stat info {};
    // A refused link can show up as either error, and ENOTDIR also stands for a plain file, so
    // lstat decides which message fits.
    if (refuse && (error == ENOTDIR || error == ELOOP) && ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throwErrno("the folder is a symbolic link", folder, ELOOP);
    throwErrno("cannot open the folder", folder, error);
}

}  // namespace

// The sweep runs before create, so it does not meet this object's own temporary. If create throws,
// the destructor will not run, which is why create closes folder_ itself.
Staged::Staged(fs::path path, FolderLink link) : path_(std::move(path)) {
    removeStaleTemporaries(folderOf(path_));
    folder_ = openFolder(folderOf(path_), link == FolderLink::refuse);
    create();
}

Staged::Staged(const OpenFolder& folder, const std::string& name) : path_(folder.pathOf(name)) {
    removeStaleTemporaries(folder);
    // A duplicate of its own lets this object outlive the OpenFolder and close its descriptor
    // independently.
    folder_ = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) throwErrno("cannot open the folder", folder.path(), errno);
    create();
}

// Shares the sibling's folder without another sweep. Only the file name of path decides where the
// file lands: it goes into the sibling's folder whatever parent path carries.
Staged::Staged(const Staged& sibling, fs::path path) : path_(std::move(path)) {
    folder_ = ::fcntl(sibling.folder_, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) throwErrno("cannot open the folder", folderOf(path_), errno);
    create();
}

void Staged::create() {
    // A sweep that took the lock first unlinks the file before it lets go of
    // it; the name is then given up and another one tried.
    for (int attempt = 0;; ++attempt) {
        temporary_ = temporaryBeside(path_);
        // O_EXCL makes the call fail when the name exists, so no other file is opened by mistake;
        // EEXIST then leads to a new name.
        const int fd = ::openat(folder_, temporary_.filename().c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(folder_);
            throwErrno("cannot create file", temporary_, error);
        }
        int locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR) locked = ::flock(fd, LOCK_EX);
        // A file system without locks still has the process number in the name.
        struct stat info {};
        // A link count of 0 means a sweep unlinked the file before the lock was gained; data
        // written to it could no longer be renamed into place.
        if (locked == 0 && ::fstat(fd, &info) == 0 && info.st_nlink == 0 && attempt < 100) {
            ::close(fd);
            continue;
        }
        lock_ = fd;
        return;
    }
}

Staged::~Staged() {
    // Removed while the lock is still held. After a failed publish the name is already gone and
    // this call has no effect.
    if (!published_) ::unlinkat(folder_, temporary_.filename().c_str(), 0);
    if (lock_ >= 0) ::close(lock_);
    ::close(folder_);
}

// Runs once: publishTogether flushes early and publish calls it again. All writing must therefore
// be finished before the first call, as later bytes would not be flushed here.
void Staged::flush() {
    if (flushed_) return;
    settle(lock_, folder_, temporary_, path_);
    flushed_ = true;
}

// Throws when the file did not get into place. A false result means something weaker: the new file
// is in place, but flushing the folder failed, so the rename may not survive a crash.
bool Staged::publish() {
    try {
        flush();
        if (::renameat(folder_, temporary_.filename().c_str(), folder_, path_.filename().c_str()) != 0)
            throwErrno("cannot put the file in place", path_, errno);
    } catch (...) {
        ::unlinkat(folder_, temporary_.filename().c_str(), 0);
        throw;
    }
    published_ = true;
    ::close(lock_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another file.
    lock_ = -1;
    return settleFolder(folder_);
}

FolderFlush replaceFolderFlush(FolderFlush flush) { return folderFlush.exchange(flush); }

// Publishes a main file and its companions in an order that never leaves the new main file beside
// the old companions. All new content is flushed first, so a write error there leaves the old set
// untouched. Then the old companions go, the main file is replaced, and the new companions follow.
// An interruption in between can leave companions missing, but not mismatched.
bool publishTogether(Staged& main, std::span<Staged* const> companions, std::span<const fs::path> alsoRemove,
                     std::span<const FolderEntry> alsoRemoveIn, const std::function<void(PublishStep)>& reached) {
    const auto step = [&](PublishStep s) {
        if (reached) reached(s);
    };
    main.flush();
    for (Staged* companion : companions) companion->flush();
    step(PublishStep::flushed);
    const auto removeOld = [](int folder, const fs::path& file) {
        const std::string name = file.filename().string();
        struct stat info {};
        // Missing entries, folders and links are passed over; only a regular file is removed.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return;
        // ENOENT is accepted because the file may vanish between the two calls, which is the
        // outcome wanted.
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            throwErrno("cannot remove the earlier file", file, errno);
    };
    for (Staged* companion : companions) removeOld(companion->folder_, companion->path());
    // Folders are compared as written, so "a" and "./a" count as different and the second is
    // opened by its path.
    for (const fs::path& file : alsoRemove) {
        // Beside the main file: in the folder it opened, not looked up again.
        if (folderOf(file) == folderOf(main.path())) {
            removeOld(main.folder_, file);
            continue;
        }
        int folder = -1;
        try {
            folder = openFolder(folderOf(file), true);
        } catch (const fs::filesystem_error& error) {
            // Without the folder there is no old file to remove. Other failures, a link in the
            // folder's place included, stop the operation before the main file is replaced.
            if (error.code() == std::errc::no_such_file_or_directory) continue;
            throw;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{folder};
        removeOld(folder, file);
    }
    for (const FolderEntry& entry : alsoRemoveIn) removeOld(entry.folder->descriptor(), entry.folder->pathOf(entry.name));
    step(PublishStep::oldCompanionsRemoved);
    bool settled = main.publish();
    step(PublishStep::mainInPlace);
    // publish stands on the left so that it runs even when settled is already false; the other way
    // round, the remaining companions would be skipped.
    for (Staged* companion : companions) settled = companion->publish() && settled;
    step(PublishStep::companionsInPlace);
    return settled;
}

bool publishTogether(Staged& main, std::span<Staged* const> companions, std::span<const fs::path> alsoRemove,
                     const std::function<void(PublishStep)>& reached) {
    return publishTogether(main, companions, alsoRemove, std::span<const FolderEntry>(), reached);
}

bool publishTogether(Staged& main, std::span<Staged* const> companions, std::span<const FolderEntry> alsoRemove,
                     const std::function<void(PublishStep)>& reached) {
    return publishTogether(main, companions, std::span<const fs::path>(), alsoRemove, reached);
}

// The writer receives a path and must fill the file already there. It may truncate it, but not put
// another file in its place, and an empty result counts as a failure.
bool writeWith(const fs::path& path, const std::function<void(const fs::path&)>& writer) {
    Staged staged(path);
    struct stat created {};
    if (::stat(staged.temporary().c_str(), &created) != 0) throwErrno("cannot create file", staged.temporary(), errno);
    writer(staged.temporary());
    struct stat written {};
    if (::lstat(staged.temporary().c_str(), &written) != 0)
        throwErrno("the writer left no file", staged.temporary(), errno);
    // A different inode means the writer swapped the file. The lock and the flush would then still
    // apply to the old one, and unflushed data would be published.
    if (written.st_dev != created.st_dev || written.st_ino != created.st_ino || written.st_size == 0)
        throwErrno("the writer left no file", staged.temporary(), ENODATA);
    return staged.publish();
}

namespace {

bool writeStaged(Staged& staged, std::span<const std::byte> bytes) {
    const fs::path& temp = staged.temporary();
    // The duplicate can be closed to learn of late write errors, while the lock stays held through
    // the original descriptor.
    const int fd = ::fcntl(staged.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throwErrno("cannot create file", temp, errno);
    const std::byte* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throwErrno("cannot write file", temp, e);
        }
        // A write may take only part: if 6 of 10 bytes are accepted, the next round sends the
        // remaining 4.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throwErrno("cannot write file", temp, errno);
    return staged.publish();
}

// Only a view of the text, which must stay alive until the write is done.
std::span<const std::byte> bytesOf(std::string_view text) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

}  // namespace

// Empty input is allowed here, unlike in writeWith, and publishes an empty file.
bool write(const fs::path& path, std::span<const std::byte> bytes) {
    Staged staged(path);
    return writeStaged(staged, bytes);
}

bool write(const fs::path& path, std::string_view text) { return write(path, bytesOf(text)); }

bool write(const OpenFolder& folder, const std::string& name, std::string_view text) {
    Staged staged(folder, name);
    return writeStaged(staged, bytesOf(text));
}

}  // namespace velnor::AtomicFile
