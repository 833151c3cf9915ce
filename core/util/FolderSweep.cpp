#include "core/util/FolderSweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velnor {

std::optional<FolderSweep> FolderSweep::open(const std::filesystem::path& folder) {
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto sweep = open(fd);
    ::close(fd);
    return sweep;
}

std::optional<FolderSweep> FolderSweep::open(int descriptor) {
    // Opened anew, so that this listing starts at the beginning whatever read the folder before.
    const int fd = ::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The listing reads through a copy of the descriptor, which closing the listing closes.
    const int listingFd = ::dup(fd);
    DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!listing) {
        if (listingFd >= 0) ::close(listingFd);
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return FolderSweep(fd, std::move(names));
}

FolderSweep::FolderSweep(FolderSweep&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), names_(std::move(other.names_)) {}

FolderSweep::~FolderSweep() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderSweep::mayStillWrite(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace velnor
