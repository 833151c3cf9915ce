#include "cli/OutputLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/CommandLine.hpp"

namespace velnor {

namespace fs = std::filesystem;

fs::path OutputLock::lockFile(const fs::path& output) {
    return output.parent_path() / ("." + output.filename().string() + ".lock");
}

OutputLock::OutputLock(const fs::path& output) : path_(lockFile(output)) {
    // The file may be removed by the run that held it between our open and our
    // lock; the lock counts only while the name still leads to the locked file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            throw CommandLineError("Cannot lock the output " + output.string() + ": " + std::strerror(error) + ".");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw CommandLineError("Another run is writing " + output.string() +
                                       "; wait for it to end or choose another path with --out.");
            throw CommandLineError("Cannot lock the output " + output.string() + ": " + std::strerror(error) + ".");
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            descriptor_ = fd;
            return;
        }
        ::close(fd);
    }
    throw CommandLineError("Cannot lock the output " + output.string() + ".");
}

OutputLock::~OutputLock() {
    // Removed while still held, so no other run can hold a lock on a removed name.
    ::unlink(path_.c_str());
    ::close(descriptor_);
}

}  // namespace velnor
