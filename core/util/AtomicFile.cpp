#include "core/util/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

namespace velnor::AtomicFile {

namespace fs = std::filesystem;

fs::path temporaryBeside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd() & 0xffffff);
    return path.parent_path() / name;
}

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// Flushes the finished temporary file to the disk and gives it the permissions
/// of the file it replaces, so a rename never publishes data still in flight
/// and a private file stays private.
void settle(const fs::path& temp, const fs::path& path) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno("cannot open the written file", temp, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
        throwErrno("cannot keep the permissions of the file", temp, errno);
    if (::fsync(fd) != 0) throwErrno("cannot write file", temp, errno);
}

/// Makes the rename itself lasting. A file system that cannot flush folders
/// (EINVAL) has nothing to flush.
void settleFolder(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open the folder", folder, errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL && error != ENOTSUP) throwErrno("cannot write the folder", folder, error);
}

}  // namespace

void writeWith(const fs::path& path, const std::function<void(const fs::path&)>& writer) {
    const fs::path temp = temporaryBeside(path);
    try {
        writer(temp);
        settle(temp, path);
        fs::rename(temp, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    settleFolder(path);
}

void write(const fs::path& path, std::span<const std::byte> bytes) {
    writeWith(path, [&](const fs::path& temp) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw fs::filesystem_error("cannot create file", temp, std::error_code(errno, std::generic_category()));
        const std::byte* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                throw fs::filesystem_error("cannot write file", temp, std::error_code(e, std::generic_category()));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0)
            throw fs::filesystem_error("cannot write file", temp, std::error_code(errno, std::generic_category()));
    });
}

void write(const fs::path& path, std::string_view text) {
    write(path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

}  // namespace velnor::AtomicFile
