/*
 * Converts a hand-placed sample to and from JSON, using the same pair of text functions for the
 * kind in both directions. Reading reports a missing key, a wrong type or an unknown kind as a
 * JSON exception.
 */
#include "core/gradient/SkySample.hpp"

#include "core/util/JSONNumbers.hpp"

namespace velnor {

void to_json(nlohmann::json& j, const SkySample& s) {
    j = nlohmann::json{{"x", s.x}, {"y", s.y}, {"kind", std::string(SkySample::toString(s.kind))}};
}

void from_json(const nlohmann::json& j, SkySample& s) {
    const auto read = [&](const char* key) {
        const nlohmann::json& v = j.at(key);
        auto n = JSONNumbers::integer(v);
        if (!n)
            throw nlohmann::json::type_error::create(302, std::string("sky sample value \"") + key + "\" is not an integer",
                                                     &v);
        return *n;
    };
    // The fields are assigned one at a time, so a failure on a later key leaves `s` partly
    // changed.
    s.x = read("x");
    s.y = read("y");
    const nlohmann::json& kindValue = j.at("kind");
    if (!kindValue.is_string()) throw nlohmann::json::type_error::create(302, "sky sample kind is not a string", &kindValue);
    auto kind = SkySample::kindFromString(kindValue.get_ref<const std::string&>());
    if (!kind) throw nlohmann::json::other_error::create(501, "unknown sky sample kind", &kindValue);
    s.kind = *kind;
}

}  // namespace velnor
