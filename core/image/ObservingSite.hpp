#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velnor {

/// The place on Earth where a frame was taken, in degrees: latitude positive
/// north of the equator, longitude positive east of Greenwich.
///
/// JSON form: {"latitude": number, "longitude": number}, both always written.
/// Reading requires both members as numbers; a missing member, null or any
/// other kind throws `nlohmann::json::exception`, which fails the read of the
/// whole file that holds the site. Other keys are ignored.
struct ObservingSite {
    double latitude = 0;
    double longitude = 0;

    /// The GPS block of a camera image's properties, reduced to the four values
    /// that give a position. The image-property reader fills it from the EXIF GPS
    /// tags: `latitude` and `longitude` as unsigned decimal degrees (converted
    /// from the degrees, minutes and seconds that EXIF stores), the references as
    /// the one-letter texts of the file ("N"/"S", "E"/"W"). A member is absent
    /// when the tag is missing or is not of the expected kind (a number for the
    /// coordinates, a text for the references).
    struct GPSProperties {
        std::optional<double> latitude;
        std::optional<double> longitude;
        std::optional<std::string> latitudeRef;
        std::optional<std::string> longitudeRef;
    };

    ObservingSite() = default;
    /// The two values unchanged; no range test.
    ObservingSite(double latitude, double longitude) : latitude(latitude), longitude(longitude) {}

    /// The site of a FITS frame's "SITELAT" and "SITELONG" cards (keyword →
    /// value text as the header reader gives it). Each text must be exactly one
    /// C-locale floating-point number (no leading blank, nothing after it);
    /// sexagesimal texts such as "51 03 00" give nothing. Nothing when either
    /// card is missing or unreadable, when |latitude| > 90 or |longitude| > 180
    /// (NaN included), or when both are exactly 0. The values keep their signs.
    static std::optional<ObservingSite> fromFITSCards(const std::map<std::string, std::string>& cards);

    /// The site of an image's GPS properties. Both coordinates are required;
    /// the latitude is negated when its reference is exactly "S", the longitude
    /// when its reference is exactly "W" (any other or missing reference leaves
    /// the value as it is). Then the range test and the both-zero rule of
    /// `fromFITSCards` apply.
    static std::optional<ObservingSite> fromGPS(const GPSProperties& gps);

    bool operator==(const ObservingSite&) const = default;
};

void to_json(nlohmann::json& json, const ObservingSite& site);
void from_json(const nlohmann::json& json, ObservingSite& site);

}  // namespace velnor

template <>
struct std::hash<velnor::ObservingSite> {
    std::size_t operator()(const velnor::ObservingSite& site) const noexcept {
        std::size_t h = std::hash<double>{}(site.latitude);
        return h ^ (std::hash<double>{}(site.longitude) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
