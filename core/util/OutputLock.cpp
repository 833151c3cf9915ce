/*
 * Takes and lets go flock locks on hidden lock files beside outputs, so that runs writing the same
 * output exclude each other. Outputs become open folders plus names, and take() locks them one by
 * one through lockOne(), collecting the descriptors in held_. The constructors turn a busy output
 * into an exception, while tryTake() answers with an empty optional. Letting go unlinks each lock
 * file before closing it, so lockOne() checks after locking that the name still leads to its file.
 */
#include "core/util/OutputLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::atomic<OutputLock::BeforeLocking> beforeLocking{nullptr};

OutputLockError cannotLock(const fs::path& output, int error) {
    return OutputLockError(OutputLockError::Kind::cannotLock, output,
                           "Cannot lock the output " + output.string() +
                               (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()) + ".");
}

std::string lockName(const std::string& output) { return "." + output + ".lock"; }

/// The descriptor of the locked lock file of the output `name` in `folder`;
/// -1 when another run holds it.
int lockOne(const OpenFolder& folder, const std::string& name, const fs::path& output) {
    const std::string lock = lockName(name);
    // The file may be removed by the run that held it between our open and our
    // lock; the lock counts only while the name still leads to the locked file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A flock belongs to the open file, so without O_CLOEXEC a program started by this run
        // could inherit the descriptor and keep the output locked after the run let go. O_NOFOLLOW
        // makes a link at the lock's name fail the open instead of locking its target.
        const int fd = ::openat(folder.descriptor(), lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw cannotLock(output, errno);
        // Loaded once, so a hook replaced meanwhile cannot turn null between the test and the
        // call.
        if (const auto hook = beforeLocking.load()) hook(OutputLock::lockFile(output));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return -1;
            throw cannotLock(output, error);
        }
        struct stat held {}, named {};
        // Example: we open inode 7, its holder unlinks it and lets go, and a third run creates
        // inode 9 under the name. Our lock on 7 would then exclude nobody, so it is dropped and
        // the name opened again.
        if (::fstat(fd, &held) == 0 && ::fstatat(folder.descriptor(), lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    throw cannotLock(output, 0);
}

}  // namespace

OutputLock::BeforeLocking OutputLock::replaceBeforeLocking(BeforeLocking hook) { return beforeLocking.exchange(hook); }

fs::path OutputLock::lockFile(const fs::path& output) {
    return output.parent_path() / lockName(output.filename().string());
}

std::vector<OutputLock::Place> OutputLock::places(std::span<const fs::path> outputs) {
    std::vector<Place> found;
    for (const fs::path& output : outputs) {
        std::shared_ptr<const OpenFolder> folder;
        try {
            // The folder stays open through locking and release, so both act on the same directory
            // even if its path is renamed meanwhile.
            folder = OpenFolder::open(output.parent_path(), OpenFolder::Link::follow);
        } catch (const fs::filesystem_error& error) {
            throw cannotLock(output, error.code().value());
        }
        found.push_back(Place{std::move(folder), output.filename().string(), output});
    }
    return found;
}

// An empty result means success; a value is the output another run holds.
std::optional<fs::path> OutputLock::take(std::span<const Place> outputs) {
    try {
        for (const Place& output : outputs) {
            const fs::path path = lockFile(output.output);
            // An output listed twice is locked once. flock conflicts between separate opens even
            // within one process, so a second attempt would report this run as its own rival.
            if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; })) continue;
            const int fd = lockOne(*output.folder, output.name, output.output);
            if (fd < 0) {
                release();
                return output.output;
            }
            held_.push_back(Held{path, output.folder, lockName(output.name), fd});
        }
    } catch (...) {
        // Needed for the constructors: one that throws never runs the destructor, which would
        // leave the earlier locks held.
        release();
        throw;
    }
    return std::nullopt;
}

std::optional<OutputLock> OutputLock::tryTake(std::span<const fs::path> outputs) {
    const std::vector<Place> found = places(outputs);
    OutputLock lock;
    if (lock.take(found)) return std::nullopt;
    return lock;
}

std::optional<OutputLock> OutputLock::tryTake(const fs::path& output) {
    return tryTake(std::span<const fs::path>(&output, 1));
}

OutputLock::OutputLock(std::span<const fs::path> outputs) {
    if (const auto busy = take(places(outputs))) throw OutputLockError::busy(*busy);
}

OutputLock::OutputLock(const fs::path& output) : OutputLock(std::span<const fs::path>(&output, 1)) {}

OutputLock::OutputLock(const std::shared_ptr<const OpenFolder>& folder, std::span<const std::string> names) {
    std::vector<Place> found;
    for (const std::string& name : names) found.push_back(Place{folder, name, folder->pathOf(name)});
    if (const auto busy = take(found)) throw OutputLockError::busy(*busy);
}

std::optional<OutputLock> OutputLock::tryTake(const std::shared_ptr<const OpenFolder>& folder, const std::string& name) {
    const Place found[] = {Place{folder, name, folder->pathOf(name)}};
    OutputLock lock;
    if (lock.take(found)) return std::nullopt;
    return lock;
}

// The source must end up empty, or its destructor would unlink and close the locks that now belong
// here.
OutputLock::OutputLock(OutputLock&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

OutputLock::~OutputLock() { release(); }

void OutputLock::release() noexcept {
    for (const Held& h : held_) {
        if (h.descriptor < 0) continue;
        // Removed while still held, so no other run can hold a lock on a removed
        // name; relative to the folder the lock was taken in, and only while
        // the name still leads to the file locked.
        struct stat held {}, named {};
        if (::fstat(h.descriptor, &held) == 0 &&
            ::fstatat(h.folder->descriptor(), h.lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlinkat(h.folder->descriptor(), h.lockName.c_str(), 0);
        ::close(h.descriptor);
    }
    held_.clear();
}

}  // namespace velnor
