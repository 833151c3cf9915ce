#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace velnor {

/// The three stretch families.
enum class StretchMode { contrast, flat, ghs };

inline constexpr std::array<StretchMode, 3> allStretchModes = {StretchMode::contrast, StretchMode::flat, StretchMode::ghs};

inline std::string_view toString(StretchMode mode) {
    switch (mode) {
        case StretchMode::contrast: return "contrast";
        case StretchMode::flat: return "flat";
        case StretchMode::ghs: return "ghs";
    }
    return "flat";
}

inline std::optional<StretchMode> stretchModeFromString(std::string_view text) {
    if (text == "contrast") return StretchMode::contrast;
    if (text == "flat") return StretchMode::flat;
    if (text == "ghs") return StretchMode::ghs;
    return std::nullopt;
}

/// Whether the mode uses the colour grip (flat and GHS; not contrast).
inline constexpr bool honorsColorGrip(StretchMode mode) { return mode != StretchMode::contrast; }
/// Whether the mode uses the black point (flat and GHS; not contrast).
inline constexpr bool honorsBlackPoint(StretchMode mode) { return mode != StretchMode::contrast; }
/// Whether the mode measures luminance with the sensor's weights (flat and GHS; not contrast).
inline constexpr bool honorsSensorWeights(StretchMode mode) { return mode != StretchMode::contrast; }
/// Whether the mode uses the dust contrast (GHS only).
inline constexpr bool honorsDustContrast(StretchMode mode) { return mode == StretchMode::ghs; }

}  // namespace velnor
