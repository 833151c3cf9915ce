#pragma once
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Evens out the sky a star-removal program took along with the stars: per
/// 48 × 48 tile and channel it measures the lower quartile of what was taken,
/// smooths that over the tile grid and moves the starless image so that the
/// faint part of every tile ends up the same distance from the original.
namespace StarTileRepair {

inline constexpr int tileSize = 48;

/// The repaired starless image. Images whose longer side is below 321 pixels,
/// or narrower or lower than one tile, come back unchanged.
/// Precondition: both images have the same size.
ImageBuffer repaired(const ImageBuffer& original, const ImageBuffer& starless);

}  // namespace StarTileRepair
}  // namespace velnor
