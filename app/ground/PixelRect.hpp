#pragma once
#include <cstdint>

namespace velnor::app {

/// An integer rectangle in pixels of the developed picture at full resolution
/// (after turning and cropping): origin at the top-left corner.
struct PixelRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

}  // namespace velnor::app
