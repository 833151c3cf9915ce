/*
 * Opens files only when they are regular ones and reads them whole under a size limit. Both open
 * functions pass their descriptor through checkedRegular(), which either returns it or closes it
 * and sets errno. readWholeRegularFile() builds on the path variant and turns error codes into a
 * filesystem_error.
 */
#include "core/util/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velnor {

namespace {

int checkedRegular(int fd) {
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A directory gets its own code; a failed fstat leaves `info` zeroed and so ends in
        // EINVAL.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after close(), which may overwrite errno.
        errno = error;
        return -1;
    }
    // Regular files read the same either way; clear the flag for plain blocking reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int openRegularFileForReading(const std::filesystem::path& path) {
    return checkedRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

int openRegularFileForReading(int folder, const std::string& name) {
    return checkedRegular(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
}

std::string readWholeRegularFile(const std::filesystem::path& path, const std::string& what,
                                 std::uintmax_t byteLimit) {
    const std::string message = "cannot read " + what;
    const auto failure = [&](int code) {
        return std::filesystem::filesystem_error(message, path, std::error_code(code, std::generic_category()));
    };
    const int fd = openRegularFileForReading(path);
    if (fd < 0) throw failure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int e = errno;
        ::close(fd);
        throw failure(e);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > byteLimit) {
        ::close(fd);
        throw failure(EFBIG);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is repeated.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throw failure(e);
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (static_cast<std::uintmax_t>(n) > byteLimit - text.size()) {
            ::close(fd);
            throw failure(EFBIG);
        }
        // `text` never exceeds byteLimit, which keeps the subtraction above from wrapping. With a
        // limit of 10 and 8 bytes read, a chunk of 3 is more than the 2 left and is refused.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace velnor
