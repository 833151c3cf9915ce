#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Settings.hpp"

namespace velnor {

/// Where a run's aligned-frame cache goes on disk. The user may name a folder
/// in the application's settings; since external disks come and go, the choice
/// is made anew for every run and falls back to the temporary folder, with a
/// one-line reason, when the configured folder cannot be used.
namespace FrameCacheLocation {

/// The settings key whose string value is the configured folder path.
inline constexpr const char* defaultsKey = "cacheDirectory";
/// The settings suite that holds the key, shared by both programs.
inline constexpr const char* defaultsDomain = Settings::applicationSuite;

/// The folder to use and, when the configured folder was not usable, why.
struct Choice {
    std::filesystem::path directory;
    /// Absent when the configured folder is used or when none was configured.
    std::optional<std::string> fallbackReason;

    bool operator==(const Choice&) const = default;
};

/// The file-system questions the choice asks; the standard one asks the real
/// file system, tests substitute their own answers.
struct FileManager {
    /// The temporary folder (`$TMPDIR`, else /tmp).
    std::function<std::filesystem::path()> temporaryDirectory;
    /// Whether an item exists at the path and is a folder (links followed).
    std::function<bool(const std::filesystem::path&)> isDirectory;
    /// Whether this process may create files in the folder.
    std::function<bool(const std::filesystem::path&)> isWritable;

    static FileManager standard();
};

/// The string stored under "cacheDirectory"; absent when the key is missing,
/// holds no string, or holds the empty string.
std::optional<std::string> configuredPath(const Settings& defaults);

/// The folder to use for the configured path (absent or empty: the temporary
/// folder without a reason). A leading "~" is expanded to the home folder.
/// Never fails, never creates the folder and does not check free space.
Choice resolve(const std::optional<std::string>& configured, const FileManager& fileManager = FileManager::standard());

/// Removes the cache folders that ended processes left where a run may have
/// cached its frames: in the folder `resolve` chooses for `configured`, and in
/// the temporary folder when that is another (`AlignedFrames::removeStaleCaches`
/// in each). Returns the folders removed. Never fails.
std::vector<std::filesystem::path> removeStaleCaches(const std::optional<std::string>& configured,
                                                     const FileManager& fileManager = FileManager::standard());

}  // namespace FrameCacheLocation
}  // namespace velnor
