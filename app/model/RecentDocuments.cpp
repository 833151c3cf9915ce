/*
 * The list lives in the settings as a JSON array of path strings, and this class holds no copy of
 * it. `note` rewrites it within one `modify` call, and `documents` reads it back. Both pass the
 * stored value through `entries`, so a damaged list is cleaned alike for reading and for writing.
 */
#include "app/model/RecentDocuments.hpp"

#include <algorithm>
#include <string>

namespace velnor::app {

namespace {

std::vector<std::string> entries(const nlohmann::json& value) {
    std::vector<std::string> result;
    if (!value.is_array()) return result;
    for (const auto& entry : value) {
        if (!entry.is_string()) continue;
        auto text = entry.get<std::string>();
        // The first of several equal paths stays, which is the newest one.
        if (text.empty() || std::find(result.begin(), result.end(), text) != result.end()) continue;
        result.push_back(std::move(text));
        if (result.size() == RecentDocuments::limit) break;
    }
    return result;
}

}  // namespace

void RecentDocuments::note(const std::filesystem::path& document) {
    // Normalising is textual: "/a/./b/../c" becomes "/a/c" without a look at the disk, so two
    // links to one file remain two entries.
    const std::string path = document.lexically_normal().string();
    if (path.empty()) return;
    settings_.modify([&](nlohmann::json& object) {
        auto list = object.contains(key) ? entries(object[key]) : std::vector<std::string>();
        list.erase(std::remove(list.begin(), list.end(), path), list.end());
        list.insert(list.begin(), path);
        if (list.size() > limit) list.resize(limit);
        object[key] = list;
    });
}

std::vector<std::filesystem::path> RecentDocuments::documents() const {
    std::vector<std::filesystem::path> result;
    if (auto value = settings_.value(key)) {
        for (auto& entry : entries(*value)) result.emplace_back(std::move(entry));
    }
    return result;
}

void RecentDocuments::clear() { settings_.remove(key); }

}  // namespace velnor::app
