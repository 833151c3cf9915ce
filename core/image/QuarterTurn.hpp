#pragma once
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/image/CropRect.hpp"
#include "core/image/PixelSize.hpp"

namespace velnor {

/// A rotation of a picture by whole quarter turns; the raw value is degrees.
/// Equality and hashing are by raw value; JSON holds the bare integer.
enum class QuarterTurn : int { upright = 0, clockwise = 90, half = 180, counterclockwise = 270 };

namespace QuarterTurns {
/// Every case, in order.
inline constexpr std::array<QuarterTurn, 4> all = {QuarterTurn::upright, QuarterTurn::clockwise, QuarterTurn::half,
                                                   QuarterTurn::counterclockwise};
/// Exactly 0, 90, 180 or 270; anything else gives nothing.
inline constexpr std::optional<QuarterTurn> fromDegrees(long long degrees) {
    switch (degrees) {
        case 0: return QuarterTurn::upright;
        case 90: return QuarterTurn::clockwise;
        case 180: return QuarterTurn::half;
        case 270: return QuarterTurn::counterclockwise;
        default: return std::nullopt;
    }
}
/// The same as `fromDegrees`: construction from the raw value.
inline constexpr std::optional<QuarterTurn> fromRawValue(long long rawValue) { return fromDegrees(rawValue); }
inline constexpr int degrees(QuarterTurn t) { return static_cast<int>(t); }
/// The raw value: 0, 90, 180 or 270.
inline constexpr int rawValue(QuarterTurn t) { return static_cast<int>(t); }
/// Whether the turn swaps width and height.
inline constexpr bool swapsSides(QuarterTurn t) { return t == QuarterTurn::clockwise || t == QuarterTurn::counterclockwise; }

/// Turning by `t` and then by `other`: the sum of the angles modulo 360.
inline constexpr QuarterTurn followed(QuarterTurn t, QuarterTurn other) {
    return *fromDegrees((degrees(t) + degrees(other)) % 360);
}

/// The size of a `width` × `height` picture after the turn.
inline constexpr PixelSize size(QuarterTurn t, std::int64_t width, std::int64_t height) {
    return swapsSides(t) ? PixelSize{height, width} : PixelSize{width, height};
}

/// Rectangle `r` of a `width` × `height` picture (the size before the turn)
/// expressed in the turned picture. Expects `r` inside the picture.
inline constexpr CropRect rect(QuarterTurn t, const CropRect& r, std::int64_t width, std::int64_t height) {
    switch (t) {
        case QuarterTurn::clockwise: return {height - r.y - r.height, r.x, r.height, r.width};
        case QuarterTurn::half: return {width - r.x - r.width, height - r.y - r.height, r.width, r.height};
        case QuarterTurn::counterclockwise: return {r.y, width - r.x - r.width, r.height, r.width};
        case QuarterTurn::upright: break;
    }
    return r;
}
}  // namespace QuarterTurns

/// JSON: the raw value as a bare integer (0, 90, 180 or 270).
inline void to_json(nlohmann::json& j, const QuarterTurn& t) { j = QuarterTurns::rawValue(t); }
/// Accepts only the integers 0, 90, 180 and 270; anything else throws a JSON error.
inline void from_json(const nlohmann::json& j, QuarterTurn& t) {
    if (!j.is_number_integer()) throw nlohmann::json::type_error::create(302, "quarter turn must be an integer", &j);
    const auto turn = QuarterTurns::fromRawValue(j.get<long long>());
    if (!turn) throw nlohmann::json::other_error::create(501, "quarter turn must be 0, 90, 180 or 270", &j);
    t = *turn;
}

}  // namespace velnor
