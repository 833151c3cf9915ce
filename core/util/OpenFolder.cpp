/*
 * Opens folders as descriptors and throws a filesystem error carrying the system's code when
 * opening or creating fails. A child is reached through its parent's descriptor, not its path, and
 * owns a descriptor of its own, so it outlives the parent object.
 */
#include "core/util/OpenFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velnor {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// A link standing where a folder was asked for without following one gives
/// ENOTDIR or ELOOP; both are told as ELOOP.
[[noreturn]] void failOpening(int at, const char* name, const fs::path& path, bool refuse, int error) {
    // The failure code comes in as an argument because `fstatat` may overwrite `errno`.
    struct stat info {};
    if (refuse && (error == ENOTDIR || error == ELOOP) && ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        fail("the folder is a symbolic link", path, ELOOP);
    fail("cannot open the folder", path, error);
}

}  // namespace

std::shared_ptr<const OpenFolder> OpenFolder::open(const fs::path& path, Link link) {
    // The system refuses an empty path, so it is taken as the current folder.
    const fs::path where = path.empty() ? fs::path(".") : path;
    const bool refuse = link == Link::refuse;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuse ? O_NOFOLLOW : 0));
    if (fd < 0) failOpening(AT_FDCWD, where.c_str(), where, refuse, errno);
    return std::shared_ptr<const OpenFolder>(new OpenFolder(fd, where));
}

std::shared_ptr<const OpenFolder> OpenFolder::child(const std::string& name, bool create) const {
    const fs::path path = pathOf(name);
    // An existing name is no failure here; the open below decides whether it is a folder, and
    // refuses a file or a link.
    if (create && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create the folder", path, errno);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failOpening(fd_, name.c_str(), path, true, errno);
    return std::shared_ptr<const OpenFolder>(new OpenFolder(fd, path));
}

// Both factories throw before constructing when opening fails, so the descriptor is valid here.
OpenFolder::~OpenFolder() { ::close(fd_); }

}  // namespace velnor
