#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

/// The weights of red, green and blue in a luminance, with the Rec. 709
/// weights as the standard and weights measured for particular sensors.
struct LuminanceWeights {
    double r = 0.2126;
    double g = 0.7152;
    double b = 0.0722;

    bool operator==(const LuminanceWeights&) const = default;

    /// red × r + green × g + blue × b.
    constexpr double luminance(double red, double green, double blue) const { return red * r + green * g + blue * b; }

    /// The Rec. 709 weights (0.2126, 0.7152, 0.0722).
    static const LuminanceWeights rec709;
    static const LuminanceWeights sonyA7III;
    static const LuminanceWeights sonyA7IV;
    static const LuminanceWeights sonyA7RV;
    static const LuminanceWeights sonyIMX662;

    /// Sensor key (lower case, case-sensitive) to weights: "rec709", "a7iii",
    /// "a7iv", "a7rv", "imx662". Built once on first use, never changed.
    static const std::map<std::string, LuminanceWeights, std::less<>>& sensors();
    /// Normalised camera model (see `cameraKey`) to sensor key. Built once on first use.
    static const std::map<std::string, std::string, std::less<>>& cameraModels();
    /// The normalised model name of the ZWO Seestar S30 Pro smart telescope.
    static constexpr std::string_view seestarS30Pro = "ZWO SEESTAR S30 PRO";

    /// The model with leading and trailing Unicode space separators and tabs
    /// removed (line breaks are kept), then upper-cased.
    static std::string cameraKey(std::string_view forCameraModel);
    /// The sensor key `cameraModels` holds for the normalised model, or nothing.
    static std::optional<std::string> sensorName(std::string_view forCameraModel);
    /// The weights of a sensor key, falling back to `rec709` for an unknown key.
    static LuminanceWeights forSensor(std::string_view sensor);
};

inline const LuminanceWeights LuminanceWeights::rec709{0.2126, 0.7152, 0.0722};
inline const LuminanceWeights LuminanceWeights::sonyA7III{0.3015, 0.505, 0.1935};
inline const LuminanceWeights LuminanceWeights::sonyA7IV{0.3015, 0.505, 0.1935};
inline const LuminanceWeights LuminanceWeights::sonyA7RV{0.2987, 0.5001, 0.2013};
inline const LuminanceWeights LuminanceWeights::sonyIMX662{0.343, 0.4821, 0.1749};

}  // namespace velnor
