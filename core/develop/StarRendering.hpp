#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace velnor {

/// How the star light goes back into a developed picture. `scene` is the
/// current way; `layer` the older one, in which the star layer is stretched
/// alone and the star stretch works on 0 to 1.
enum class StarRendering { layer, scene };

inline constexpr std::array<StarRendering, 2> allStarRenderings = {StarRendering::layer, StarRendering::scene};

/// "layer" or "scene".
inline std::string_view toString(StarRendering rendering) {
    return rendering == StarRendering::layer ? "layer" : "scene";
}

/// Exactly "layer" or "scene"; any other text gives nothing.
inline std::optional<StarRendering> starRenderingFromString(std::string_view text) {
    if (text == "layer") return StarRendering::layer;
    if (text == "scene") return StarRendering::scene;
    return std::nullopt;
}

}  // namespace velnor
