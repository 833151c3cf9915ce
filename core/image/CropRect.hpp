#pragma once
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

namespace velnor {

/// A pixel rectangle with its origin at the top-left corner.
struct CropRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const CropRect&) const = default;

    /// Positive size and wholly inside a W × H picture: x ≥ 0, y ≥ 0, width > 0,
    /// height > 0, W − x ≥ width and H − y ≥ height. Tested as differences, so
    /// no value (however large, as read from a file) can overflow.
    bool fits(std::int64_t W, std::int64_t H) const;
    /// `other` has a positive size and lies wholly inside this rectangle.
    /// Differences that would overflow count as "does not fit".
    bool contains(const CropRect& other) const;
};

/// JSON: {"x", "y", "width", "height"}, all four required integers (a boolean,
/// a fraction or a number beyond the 64-bit range fails).
void to_json(nlohmann::json& j, const CropRect& r);
void from_json(const nlohmann::json& j, CropRect& r);

}  // namespace velnor

template <>
struct std::hash<velnor::CropRect> {
    std::size_t operator()(const velnor::CropRect& r) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(r.x);
        for (auto v : {r.y, r.width, r.height}) h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
        return h;
    }
};
