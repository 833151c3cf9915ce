/*
 * Matches light frames to the mosaic panels they belong to and converts the layout to and from
 * JSON. Lookups go through `panelOfLight`, a map built anew on each call, and search it with the
 * `pathKey` of the path asked about. The stored light texts are used as they stand, so they must
 * already have the form `pathKey` gives or they will not be found.
 */
#include "core/project/MosaicLayout.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/util/JSONNumbers.hpp"

namespace velnor {

namespace fs = std::filesystem;
using nlohmann::json;

std::string MosaicLayout::pathKey(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    // Resolves links in the part of the path that exists and tidies the rest, so a light that has
    // since been deleted still gets a key.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    // A loop of links or an unreadable folder: fall back to the plain absolute path.
    if (error) resolved = absolute.lexically_normal();
    return resolved.string();
}

std::map<std::string, std::int64_t> MosaicLayout::panelOfLight() const {
    std::map<std::string, std::int64_t> result;
    for (const Panel& panel : panels)
        for (const std::string& light : panel.lights) result.emplace(light, panel.id);  // first pair wins
    return result;
}

std::vector<MosaicLayout::PanelLights> MosaicLayout::panelsAmong(const std::vector<fs::path>& lights) const {
    const auto owner = panelOfLight();
    // Grouped by id first, then read out in the order of `panels`, so a panel without any of the
    // given lights still gets an entry with an empty list. Lights keep their given order and
    // spelling; those of no panel are dropped.
    std::map<std::int64_t, std::vector<fs::path>> groups;
    for (const fs::path& light : lights) {
        const auto found = owner.find(pathKey(light));
        if (found != owner.end()) groups[found->second].push_back(light);
    }
    std::vector<PanelLights> result;
    result.reserve(panels.size());
    for (const Panel& panel : panels) {
        PanelLights entry;
        entry.id = panel.id;
        if (auto group = groups.find(panel.id); group != groups.end()) entry.lights = group->second;
        result.push_back(std::move(entry));
    }
    return result;
}

std::map<std::string, std::int64_t> MosaicLayout::panelIDs(const std::vector<std::string>& paths) const {
    const auto owner = panelOfLight();
    std::map<std::string, std::int64_t> result;
    for (const std::string& path : paths) {
        const auto found = owner.find(pathKey(fs::path(path)));
        // Keyed by the path as it was given, not by its resolved form, so callers can look up
        // their own text; two spellings of one file get an entry each, and a path of no panel gets
        // none.
        if (found != owner.end()) result.emplace(path, found->second);  // first pair wins
    }
    return result;
}

namespace {

const json& member(const json& j, const char* key) {
    const auto it = j.find(key);
    // Throws the library's own exception type, with the id 403 that its `at` uses for a missing
    // key, so a handler for the library's errors covers these too.
    if (it == j.end()) throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
    return *it;
}

std::string stringMember(const json& j, const char* key) {
    const json& v = member(j, key);
    if (!v.is_string()) throw json::type_error::create(302, std::string("'") + key + "' must be a string", &j);
    return v.get<std::string>();
}

double numberMember(const json& j, const char* key) {
    const auto number = JSONNumbers::real(member(j, key));
    if (!number) throw json::type_error::create(302, std::string("'") + key + "' must be a number", &j);
    return *number;
}

}  // namespace

void to_json(json& j, const MosaicLayout::Panel& panel) {
    j = json::object();
    j["id"] = panel.id;
    j["lights"] = panel.lights;
}

void from_json(const json& j, MosaicLayout::Panel& panel) {
    if (!j.is_object()) throw json::type_error::create(302, "a mosaic panel must be an object", &j);
    const auto id = JSONNumbers::integer(member(j, "id"));
    if (!id) throw json::type_error::create(302, "'id' must be a whole number", &j);
    const json& lights = member(j, "lights");
    if (!lights.is_array()) throw json::type_error::create(302, "'lights' must be an array", &j);
    // Filled apart from `panel` and moved in at the end, so an exception on the way leaves the
    // caller's panel as it was.
    MosaicLayout::Panel result;
    result.id = *id;
    for (const json& light : lights) {
        if (!light.is_string()) throw json::type_error::create(302, "'lights' must hold strings", &j);
        result.lights.push_back(light.get<std::string>());
    }
    panel = std::move(result);
}

void to_json(json& j, const MosaicLayout& layout) {
    j = json::object();
    j["folder"] = layout.folder;
    // Converts each element through the panel's `to_json` above; the key names here must stay in
    // step with those `from_json` asks for.
    j["panels"] = layout.panels;
    j["scaleX"] = layout.scaleX;
    j["scaleY"] = layout.scaleY;
}

void from_json(const json& j, MosaicLayout& layout) {
    if (!j.is_object()) throw json::type_error::create(302, "a mosaic layout must be an object", &j);
    MosaicLayout result;
    result.folder = stringMember(j, "folder");
    const json& panels = member(j, "panels");
    if (!panels.is_array()) throw json::type_error::create(302, "'panels' must be an array", &j);
    // Each element goes through the panel's `from_json`, so one malformed panel makes the whole
    // layout fail, with `layout` left unchanged.
    for (const json& panel : panels) result.panels.push_back(panel.get<MosaicLayout::Panel>());
    result.scaleX = numberMember(j, "scaleX");
    result.scaleY = numberMember(j, "scaleY");
    layout = std::move(result);
}

}  // namespace velnor
