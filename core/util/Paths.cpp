/*
 * Works out the per-user velnor folders from the environment, falling back to the home folder; it
 * only builds paths and creates nothing.
 */
#include "core/util/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velnor::Paths {

namespace fs = std::filesystem;

// An empty HOME counts as unset, and the temporary folder is the last resort when the password
// database gives no folder either.
fs::path homeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::temp_directory_path();
}

namespace {
fs::path xdg(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    // XDG asks to ignore relative values.
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v) / "velnor";
    return homeFolder() / fallback / "velnor";
}
}  // namespace

fs::path configFolder() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path dataFolder() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path cacheFolder() { return xdg("XDG_CACHE_HOME", ".cache"); }

}  // namespace velnor::Paths
