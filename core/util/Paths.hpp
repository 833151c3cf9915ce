#pragma once
#include <filesystem>

namespace velnor {

/// The XDG folders both programs use; each honours its environment variable.
namespace Paths {
/// `$XDG_CONFIG_HOME/velnor` (default `~/.config/velnor`).
std::filesystem::path configFolder();
/// `$XDG_DATA_HOME/velnor` (default `~/.local/share/velnor`): the "Application Support" folder.
std::filesystem::path dataFolder();
/// `$XDG_CACHE_HOME/velnor` (default `~/.cache/velnor`).
std::filesystem::path cacheFolder();
/// The user's home folder (`$HOME`, else the password database).
std::filesystem::path homeFolder();
}  // namespace Paths
}  // namespace velnor
