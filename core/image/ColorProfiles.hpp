#pragma once
#include <cstdint>
#include <vector>

namespace velnor {

/// ICC profile bytes embedded in the files the system writes.
namespace ColorProfiles {
/// sRGB primaries and white point with a linear transfer curve (the master's colour space).
const std::vector<std::uint8_t>& linearSRGB();
/// The standard sRGB profile (display pictures).
const std::vector<std::uint8_t>& sRGB();
}  // namespace ColorProfiles

/// Display values to 16 bits: v ≥ 0 becomes min(v, 1) × 65535 + 0.5 truncated; negatives and NaN become 0.
inline std::uint16_t quantize16(float v) {
    if (!(v >= 0.0f)) return 0;
    const float clamped = v < 1.0f ? v : 1.0f;
    return static_cast<std::uint16_t>(clamped * 65535.0f + 0.5f);
}

}  // namespace velnor
