#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Removes coloured rings that star removal leaves around large removed stars.
/// For each large removal site it measures the starless image's colour in
/// 4-pixel rings around the site's light-weighted centre, keeps the ring-to-ring
/// colour wiggles (trend and brightness taken out) and subtracts them, faded by
/// a feathered mask of the site. Brightness structure is left alone.
struct RingRepair {
    /// Threshold factor for finding the sites.
    float maskSigma = 4.0f;
    /// Least number of pixels of a site that is repaired.
    std::int64_t minArea = 20000;
    /// Box-blur radius that feathers the site mask, and the margin around each site's box.
    std::int64_t featherRadius = 24;

    using Log = std::function<void(std::string_view)>;

    /// The repaired starless image. Throws `CancellationError` when cancelled.
    /// Precondition: both images have the same size.
    ImageBuffer repair(const ImageBuffer& starless, const ImageBuffer& stars, const Log& log,
                       const CancellationToken& cancellation) const;
    /// The same, never cancelled.
    ImageBuffer repair(const ImageBuffer& starless, const ImageBuffer& stars, const Log& log) const;
};

}  // namespace velnor
