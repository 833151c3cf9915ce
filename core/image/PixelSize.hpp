#pragma once
#include <cstdint>

namespace velnor {

/// The size of a picture in pixels.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PixelSize&) const = default;
};

}  // namespace velnor
