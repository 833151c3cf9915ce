/*
 * Converts a sky sample to and from JSON, storing the kind as text.
 */
#include "core/develop/SkySample.hpp"

#include <stdexcept>

namespace velnor {

void to_json(nlohmann::json& j, const SkySample& s) {
    j = nlohmann::json{{"x", s.x}, {"y", s.y}, {"kind", std::string(SkySample::toString(s.kind))}};
}

// A missing key or an unknown kind throws, which can leave s partly overwritten.
void from_json(const nlohmann::json& j, SkySample& s) {
    s.x = j.at("x").get<std::int64_t>();
    s.y = j.at("y").get<std::int64_t>();
    auto kind = SkySample::kindFromString(j.at("kind").get<std::string>());
    if (!kind) throw nlohmann::json::other_error::create(501, "unknown sky sample kind", &j);
    s.kind = *kind;
}

}  // namespace velnor
