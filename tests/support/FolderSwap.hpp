#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "tests/support/TempDir.hpp"

namespace velnor::test {

/// Every entry under `root`, hidden ones included and links not followed, by
/// relative path: a file's content, a link's target, or "<folder>".
inline std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "<folder>";
        else
            entries[name] = readFile(it->path());
    }
    return entries;
}

/// Puts, in one step, a symbolic link to `target` where the folder `folder`
/// stood; the folder itself goes to `movedTo`.
inline void swapForLink(const std::filesystem::path& folder, const std::filesystem::path& target,
                        const std::filesystem::path& movedTo) {
    std::filesystem::create_directory_symlink(target, movedTo);
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, movedTo.c_str(), RENAME_EXCHANGE) != 0)
        throw std::filesystem::filesystem_error("cannot swap", folder, movedTo,
                                                std::error_code(errno, std::generic_category()));
}

}  // namespace velnor::test
