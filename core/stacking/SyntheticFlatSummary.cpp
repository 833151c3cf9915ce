/*
 * Turns the summary of a fitted flat into JSON and back. Reading checks both keys in turn and
 * gathers their values in locals, so an error throws before the caller's summary is touched.
 */
#include <nlohmann/json.hpp>

#include "core/stacking/SyntheticFlat.hpp"
#include "core/util/JSONNumbers.hpp"

namespace velnor {

using nlohmann::json;

void to_json(json& j, const SyntheticFlat::Summary& summary) {
    j = json::object();
    j["cornerLevel"] = summary.cornerLevel;
    j["framesUsed"] = summary.framesUsed;
}

void from_json(const json& j, SyntheticFlat::Summary& summary) {
    if (!j.is_object()) throw json::type_error::create(302, "synthetic flat summary must be an object", &j);
    const auto levels = j.find("cornerLevel");
    // A missing key gives out_of_range 403, while a value of the wrong kind, null included, gives
    // type_error 302.
    if (levels == j.end()) throw json::out_of_range::create(403, "key 'cornerLevel' not found", &j);
    if (!levels->is_array()) throw json::type_error::create(302, "'cornerLevel' must be an array", &j);
    std::vector<double> cornerLevel;
    // The number of levels is not checked here: an empty array reads as an empty list.
    cornerLevel.reserve(levels->size());
    for (const json& value : *levels) {
        const auto number = JSONNumbers::real(value);
        if (!number) throw json::type_error::create(302, "'cornerLevel' must hold numbers", &j);
        cornerLevel.push_back(*number);
    }
    const auto frames = j.find("framesUsed");
    if (frames == j.end()) throw json::out_of_range::create(403, "key 'framesUsed' not found", &j);
    const auto framesUsed = JSONNumbers::integer(*frames);
    if (!framesUsed) throw json::type_error::create(302, "'framesUsed' must be a whole number", &j);
    summary = SyntheticFlat::Summary(std::move(cornerLevel), *framesUsed);
}

}  // namespace velnor
