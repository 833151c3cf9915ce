/*
 * Converts a crop rectangle to and from a JSON object of four integers; reading throws when a key
 * is absent or not numeric.
 */
#include "core/develop/CropRect.hpp"

namespace velnor {

void to_json(nlohmann::json& j, const CropRect& r) {
    j = nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

void from_json(const nlohmann::json& j, CropRect& r) {
    r.x = j.at("x").get<std::int64_t>();
    r.y = j.at("y").get<std::int64_t>();
    r.width = j.at("width").get<std::int64_t>();
    r.height = j.at("height").get<std::int64_t>();
}

}  // namespace velnor
