#pragma once
#include <array>
#include <optional>

namespace velnor {

/// A rotation of a picture by whole quarter turns; the raw value is degrees.
enum class QuarterTurn : int { upright = 0, clockwise = 90, half = 180, counterclockwise = 270 };

namespace QuarterTurns {
/// Every case, in order.
inline constexpr std::array<QuarterTurn, 4> all = {QuarterTurn::upright, QuarterTurn::clockwise, QuarterTurn::half,
                                                   QuarterTurn::counterclockwise};
/// Exactly 0, 90, 180 or 270; anything else gives nothing.
inline std::optional<QuarterTurn> fromDegrees(long long degrees) {
    switch (degrees) {
        case 0: return QuarterTurn::upright;
        case 90: return QuarterTurn::clockwise;
        case 180: return QuarterTurn::half;
        case 270: return QuarterTurn::counterclockwise;
        default: return std::nullopt;
    }
}
inline constexpr int degrees(QuarterTurn t) { return static_cast<int>(t); }
/// Whether the turn swaps width and height.
inline constexpr bool swapsSides(QuarterTurn t) { return t == QuarterTurn::clockwise || t == QuarterTurn::counterclockwise; }
}  // namespace QuarterTurns
}  // namespace velnor
