#pragma once
#include <filesystem>
#include <vector>

#include "core/util/Settings.hpp"

namespace velnor::app {

/// The documents opened lately, newest first, kept in the settings under
/// "recentDocuments" (at most 10 paths).
class RecentDocuments {
public:
    static constexpr const char* key = "recentDocuments";
    static constexpr std::size_t limit = 10;

    explicit RecentDocuments(Settings settings = Settings()) : settings_(std::move(settings)) {}

    /// Puts the document first, dropping an older entry for the same path and
    /// the oldest entries beyond the limit.
    void note(const std::filesystem::path& document);
    /// The entries, newest first; a missing or malformed value gives none and
    /// entries that are not strings are skipped.
    std::vector<std::filesystem::path> documents() const;
    void clear();

private:
    Settings settings_;
};

}  // namespace velnor::app
