/*
 * Makes private folders for sharing below the cache folder and clears out stale ones along the
 * way. `create` makes sure that the root is a real folder, has `sweep` empty it of old share
 * folders and then makes the new one. Nothing is kept in memory: the name, type, owner and
 * modification time found on disk decide what goes.
 */
#include "app/ground/ShareFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/util/Paths.hpp"
#include "core/util/Uuid.hpp"

namespace fs = std::filesystem;

namespace velnor::app::ShareFolder {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

fs::path root() { return Paths::cacheFolder() / "share"; }

bool isShareFolderName(std::string_view name) {
    // The prefix is tested first because `substr` throws when its start lies past the end of a
    // shorter name.
    return name.starts_with(prefix) && Uuid::isUpperCaseText(name.substr(prefix.size()));
}

void sweep(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::error_code error;
    fs::directory_iterator entries(root, error);
    // A root that is missing or cannot be read leaves nothing to sweep, which is no error here.
    if (error) return;
    const auto cutoff = std::chrono::system_clock::to_time_t(now - keptFor);
    const uid_t user = ::geteuid();
    for (const auto& entry : entries) {
        const fs::path path = entry.path();
        if (!isShareFolderName(path.filename().string())) continue;
        struct stat info {};
        // lstat: a link named like a share folder is left alone, and so is its target.
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != user) continue;
        // With 24 hours kept, a folder changed 25 hours ago goes; one changed exactly at the
        // cutoff stays.
        if (info.st_mtime >= cutoff) continue;
        std::error_code removal;
        fs::remove_all(path, removal);
    }
}

fs::path create(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw fs::filesystem_error("Cannot make the share folder", root, error);
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) fail("Cannot make the share folder", root, errno);
    if (!S_ISDIR(info.st_mode)) fail("Cannot make the share folder", root, ENOTDIR);
    sweep(root, now);
    // The mode is given to `mkdir` itself, so the folder is at no moment open to other users.
    const fs::path folder = root / (std::string(prefix) + Uuid::random());
    // Exclusive: an existing entry of that name (folder, file or link) makes this fail.
    if (::mkdir(folder.c_str(), 0700) != 0) fail("Cannot make the share folder", folder, errno);
    return folder;
}

}  // namespace velnor::app::ShareFolder
