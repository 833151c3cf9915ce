#include "core/image/ObservingSite.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace velnor {

namespace {

/// The C library's reading of a whole text as one floating-point number in the
/// C locale (decimal, hexadecimal, infinity and NaN forms). No leading blank
/// and nothing after the number, not even a blank.
std::optional<double> readWholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            return std::nullopt;
        default:
            break;
    }
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = ::strtod_l(begin, &end, cLocale);
    // An embedded NUL stops the C reader early; that leaves text over and fails here.
    if (end == begin || end != begin + text.size()) return std::nullopt;
    return value;
}

std::optional<ObservingSite> checked(double latitude, double longitude) {
    // Written so that NaN fails the tests.
    if (!(std::fabs(latitude) <= 90.0) || !(std::fabs(longitude) <= 180.0)) return std::nullopt;
    if (latitude == 0.0 && longitude == 0.0) return std::nullopt;
    return ObservingSite(latitude, longitude);
}

double requiredNumber(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = json.at(key);  // out_of_range when missing
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string("observing site member \"") + key +
                                                          "\" must be a number, but is " + value.type_name(),
                                                 &value);
    return value.get<double>();
}

}  // namespace

std::optional<ObservingSite> ObservingSite::fromFITSCards(const std::map<std::string, std::string>& cards) {
    const auto lat = cards.find("SITELAT");
    if (lat == cards.end()) return std::nullopt;
    const auto latitude = readWholeNumber(lat->second);
    if (!latitude) return std::nullopt;
    const auto lon = cards.find("SITELONG");
    if (lon == cards.end()) return std::nullopt;
    const auto longitude = readWholeNumber(lon->second);
    if (!longitude) return std::nullopt;
    return checked(*latitude, *longitude);
}

std::optional<ObservingSite> ObservingSite::fromGPS(const GPSProperties& gps) {
    if (!gps.latitude || !gps.longitude) return std::nullopt;
    double latitude = *gps.latitude;
    double longitude = *gps.longitude;
    if (gps.latitudeRef && *gps.latitudeRef == "S") latitude = -latitude;
    if (gps.longitudeRef && *gps.longitudeRef == "W") longitude = -longitude;
    return checked(latitude, longitude);
}

void to_json(nlohmann::json& json, const ObservingSite& site) {
    json = nlohmann::json{{"latitude", site.latitude}, {"longitude", site.longitude}};
}

void from_json(const nlohmann::json& json, ObservingSite& site) {
    if (!json.is_object())
        throw nlohmann::json::type_error::create(302, std::string("observing site must be an object, but is ") +
                                                          json.type_name(),
                                                 &json);
    site.latitude = requiredNumber(json, "latitude");
    site.longitude = requiredNumber(json, "longitude");
}

}  // namespace velnor
