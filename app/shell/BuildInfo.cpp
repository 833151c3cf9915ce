/*
 * Turns the values configured into the build into one JSON dictionary, and reads strings back from
 * any such dictionary without throwing on a wrong shape.
 */
#include "app/shell/BuildInfo.hpp"

#include <string_view>

#include "app/shell/BuildInfoConfig.hpp"

namespace velnor::app::BuildInfo {

namespace {

nlohmann::json make() {
    nlohmann::json info = nlohmann::json::object();
    const auto put = [&info](const char* key, std::string_view value) {
        // An empty value leaves its key out, so readers meet a missing entry instead of an empty
        // string.
        if (!value.empty()) info[key] = std::string(value);
    };
    put(nameKey, BuildInfoConfig::name);
    put(shortVersionKey, BuildInfoConfig::shortVersion);
    put(buildNumberKey, BuildInfoConfig::buildNumber);
    put(statsURLKey, BuildInfoConfig::statsURL);
    put(updateFeedKey, BuildInfoConfig::updateFeedURL);
    if (std::string_view(BuildInfoConfig::crashAPIKey).empty() == false)
        info[crashReportingKey] = {{"apiKey", std::string(BuildInfoConfig::crashAPIKey)}};
    return info;
}

}  // namespace

const nlohmann::json& info() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const nlohmann::json value = make();
    return value;
}

std::string string(const nlohmann::json& info, const char* key) {
    if (!info.is_object()) return {};
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace velnor::app::BuildInfo
