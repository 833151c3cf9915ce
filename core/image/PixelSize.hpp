#pragma once
#include <cstdint>

namespace velnor {

/// The size of a picture in pixels.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PixelSize&) const = default;
};

/// The most pixels a reader accepts for one picture or frame (a 16384 × 16384
/// square): a file whose header claims more is refused before anything of
/// that size is allocated.
inline constexpr std::uint64_t maxReadablePixels = 1ull << 28;

}  // namespace velnor
