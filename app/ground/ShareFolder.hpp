#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>

namespace velnor::app::ShareFolder {

/// Share folders are named this, followed by an upper-case UUID.
inline constexpr std::string_view prefix = "velnor-share-";
/// A share folder older than this is removed when a new one is made.
inline constexpr std::chrono::hours keptFor{24};

/// Where share folders are made: `$XDG_CACHE_HOME/velnor/share`.
std::filesystem::path root();

/// Whether `name` is the whole name of a share folder: the prefix and an upper-case UUID.
bool isShareFolderName(std::string_view name);

/// Removes the share folders in `root` last changed before `now - keptFor`:
/// only real folders (never a link) owned by this user whose whole name is a
/// share folder's. Links inside them are removed, never followed. Errors leave
/// the folder in place.
void sweep(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

/// Sweeps `root`, then creates a new private share folder in it (mode 0700,
/// failing rather than reusing anything already there) and returns it. `root`
/// itself is made when missing and must be a real folder. Throws
/// `std::filesystem::filesystem_error`.
std::filesystem::path create(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

}  // namespace velnor::app::ShareFolder
