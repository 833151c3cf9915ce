#include "core/util/AtomicFile.hpp"

#include <fcntl.h>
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

void writeWith(const fs::path& path, const std::function<void(const fs::path&)>& writer) {
    const fs::path temp = temporaryBeside(path);
    try {
        writer(temp);
        fs::rename(temp, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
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
