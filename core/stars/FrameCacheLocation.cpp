/*
 * Picks the folder for cached frames and clears stale caches from it. A configured path has its
 * tilde expanded and is then checked through the callbacks in `FileManager`; if it fails, the
 * temporary folder is used instead, with a message saying why. Cleanup goes through the same
 * choice, so it looks where a new cache would go.
 */
#include "core/stars/FrameCacheLocation.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "core/stars/AlignedFrames.hpp"
#include "core/util/Paths.hpp"

namespace velnor::FrameCacheLocation {

namespace fs = std::filesystem;

namespace {

// "~" and "~/rest" expand to the home folder, "~name/rest" to that user's home
// folder; anything else (or an unknown user) is left as it is.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // For "~ann/cache" the slash is at 4, so the user is the 3 characters "ann" and the rest is
    // "/cache", slash included.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = Paths::homeFolder().string();
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // An unknown name can return 0 with `found` null, so both are checked. `pw_dir` points
        // into `buffer` and must be copied before this block ends.
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
            return path;
        home = found->pw_dir;
    }
    // A home of "/" with rest "/cache" gives "/cache", not "//cache".
    if (!rest.empty() && !home.empty() && home.back() == '/') home.pop_back();
    return home + rest;
}

}  // namespace

FileManager FileManager::standard() {
    FileManager manager;
    manager.temporaryDirectory = [] {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        return ec ? fs::path("/tmp") : temp;
    };
    manager.isDirectory = [](const fs::path& path) {
        std::error_code ec;
        return fs::is_directory(path, ec);
    };
    // Creating files in a folder takes search permission as well as write permission.
    manager.isWritable = [](const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; };
    return manager;
}

std::optional<std::string> configuredPath(const Settings& defaults) {
    auto value = defaults.string(defaultsKey);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

Choice resolve(const std::optional<std::string>& configured, const FileManager& fileManager) {
    const fs::path temp = fileManager.temporaryDirectory();
    if (!configured || configured->empty()) return Choice{temp, std::nullopt};
    const std::string expanded = expandTilde(*configured);
    if (fileManager.isDirectory(expanded)) {
        if (fileManager.isWritable(expanded)) return Choice{fs::path(expanded), std::nullopt};
        return Choice{temp, "Frame cache folder " + expanded + " is not writable; " + "using " + temp.string()};
    }
    // Also reached when the path exists but is not a folder.
    return Choice{temp, "Frame cache folder " + expanded + " is not there " + "(disk not mounted?); using " + temp.string()};
}

std::vector<fs::path> removeStaleCaches(const std::optional<std::string>& configured, const FileManager& fileManager) {
    std::vector<fs::path> folders{resolve(configured, fileManager).directory};
    const fs::path temp = fileManager.temporaryDirectory();
    // The temporary folder is swept too, since earlier fallbacks may have left caches there. The
    // comparison is purely textual, so symbolic links are not resolved.
    if (temp.lexically_normal() != folders.front().lexically_normal()) folders.push_back(temp);
    std::vector<fs::path> removed;
    for (const auto& folder : folders)
        for (auto& gone : AlignedFrames::removeStaleCaches(folder)) removed.push_back(std::move(gone));
    return removed;
}

}  // namespace velnor::FrameCacheLocation
