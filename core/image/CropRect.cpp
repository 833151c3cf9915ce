/*
 * Tests whether a rectangle lies inside a picture or another rectangle, and converts rectangles to
 * and from JSON. Reading accepts negative positions and sizes, so a rectangle from a file needs
 * `fits` or `contains` before it is used for indexing.
 */
#include "core/image/CropRect.hpp"

#include <string>

#include "core/util/JSONNumbers.hpp"

namespace velnor {

bool CropRect::fits(std::int64_t W, std::int64_t H) const {
    // With 0 ≤ x ≤ W the difference W − x lies in [0, W] and cannot overflow.
    return x >= 0 && y >= 0 && width > 0 && height > 0 && x <= W && y <= H && W - x >= width && H - y >= height;
}

bool CropRect::contains(const CropRect& other) const {
    if (other.x < x || other.y < y || other.width <= 0 || other.height <= 0) return false;
    std::int64_t dx = 0, dy = 0, roomX = 0, roomY = 0;
    if (__builtin_sub_overflow(other.x, x, &dx) || __builtin_sub_overflow(other.y, y, &dy)) return false;
    // The room left from the other origin to the far edges: x = 10, width = 100 and other.x = 30
    // give dx = 20 and roomX = 80.
    if (__builtin_sub_overflow(width, dx, &roomX) || __builtin_sub_overflow(height, dy, &roomY)) return false;
    return roomX >= other.width && roomY >= other.height;
}

void to_json(nlohmann::json& j, const CropRect& r) {
    j = nlohmann::json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

void from_json(const nlohmann::json& j, CropRect& r) {
    const auto read = [&](const char* key) {
        const nlohmann::json& v = j.at(key);
        auto n = JSONNumbers::integer(v);
        if (!n) throw nlohmann::json::type_error::create(302, std::string("crop value \"") + key + "\" is not an integer", &v);
        return *n;
    };
    r.x = read("x");
    r.y = read("y");
    r.width = read("width");
    r.height = read("height");
}

}  // namespace velnor
