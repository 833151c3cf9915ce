#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/develop/ClosedRange.hpp"

namespace velnor {

/// The colour palette of the stretched starless layer: `natural` keeps the
/// recorded colours, `hubble` remaps a duo-band picture (H-alpha in red,
/// OIII in green and blue) into the Hubble palette's false colours.
enum class Palette { natural, hubble };

/// "natural" or "hubble".
inline std::string_view toString(Palette palette) { return palette == Palette::natural ? "natural" : "hubble"; }

namespace Palettes {

/// Every palette, in order: natural, hubble.
inline constexpr std::array<Palette, 2> all = {Palette::natural, Palette::hubble};
/// The allowed OIII strengths, 1 to 3.
inline constexpr ClosedRange oiiiStrengthRange{1, 3};
/// The default OIII strength, 1.5.
inline constexpr double defaultOIIIStrength = 1.5;

/// Exactly "natural" or "hubble"; any other text gives nothing.
std::optional<Palette> fromString(std::string_view text);

/// Recolours interleaved RGB display values in place (whole pixels only).
/// `natural` leaves them untouched. `hubble` lifts the OIII signal (mean of
/// green and blue) away from `skyLevel` by `oiiiStrength` limited to 1...3
/// (a NaN counts as 1), floors it at 0, and writes green = (red + OIII) / 2,
/// blue = OIII; red stays.
void apply(Palette palette, std::span<float> pixels, double oiiiStrength, double skyLevel);

}  // namespace Palettes
}  // namespace velnor
