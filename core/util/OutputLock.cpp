#include "core/util/OutputLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velnor {

namespace fs = std::filesystem;

namespace {

OutputLockError cannotLock(const fs::path& output, int error) {
    return OutputLockError(OutputLockError::Kind::cannotLock, output,
                           "Cannot lock the output " + output.string() +
                               (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()) + ".");
}

/// The descriptor of the locked lock file of `output`; -1 when another run holds it.
int lockOne(const fs::path& output) {
    const fs::path path = OutputLock::lockFile(output);
    // The file may be removed by the run that held it between our open and our
    // lock; the lock counts only while the name still leads to the locked file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw cannotLock(output, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return -1;
            throw cannotLock(output, error);
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    throw cannotLock(output, 0);
}

}  // namespace

fs::path OutputLock::lockFile(const fs::path& output) {
    return output.parent_path() / ("." + output.filename().string() + ".lock");
}

std::optional<fs::path> OutputLock::take(std::span<const fs::path> outputs) {
    try {
        for (const fs::path& output : outputs) {
            const fs::path path = lockFile(output);
            if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; })) continue;
            const int fd = lockOne(output);
            if (fd < 0) {
                release();
                return output;
            }
            held_.push_back(Held{path, fd});
        }
    } catch (...) {
        release();
        throw;
    }
    return std::nullopt;
}

std::optional<OutputLock> OutputLock::tryTake(std::span<const fs::path> outputs) {
    OutputLock lock;
    if (lock.take(outputs)) return std::nullopt;
    return lock;
}

std::optional<OutputLock> OutputLock::tryTake(const fs::path& output) {
    return tryTake(std::span<const fs::path>(&output, 1));
}

OutputLock::OutputLock(std::span<const fs::path> outputs) {
    if (const auto busy = take(outputs))
        throw OutputLockError::busy(*busy);
}

OutputLock::OutputLock(const fs::path& output) : OutputLock(std::span<const fs::path>(&output, 1)) {}

OutputLock::OutputLock(OutputLock&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

OutputLock::~OutputLock() { release(); }

void OutputLock::release() noexcept {
    for (const Held& h : held_) {
        if (h.descriptor < 0) continue;
        // Removed while still held, so no other run can hold a lock on a removed name.
        ::unlink(h.path.c_str());
        ::close(h.descriptor);
    }
    held_.clear();
}

}  // namespace velnor
