#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "core/image/Parallel.hpp"

namespace velnor {

/// The large star-removal sites of a star layer: connected areas where its
/// luminance stands out above a robust threshold.
namespace StarRemovalSites {

/// One four-connected area of the mask.
struct Site {
    /// Pixel indices (y × width + x) in flood-fill order, the seed first.
    std::vector<std::int32_t> indices;
    /// Inclusive bounds.
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Result {
    std::vector<bool> mask;
    std::vector<Site> sites;
    float threshold = 0;
};

/// Thresholds the star luminance at MAD × 1.4826 × maskSigma (at least 1e-5)
/// and collects the four-connected areas of at least `minArea` pixels, in the
/// order of their first pixel. Polls the token every 64 rows.
/// Precondition: `luminance` holds at least width × height values and the
/// image has at most 2^31 − 1 pixels.
Result find(const std::vector<float>& luminance, std::int64_t width, std::int64_t height, float maskSigma,
            std::int64_t minArea, const CancellationToken& cancellation);

/// Light-weighted centre (x, y) of a site; (0, 0) for a site without pixels.
std::pair<float, float> centroid(const Site& site, const std::vector<float>& starLum, std::int64_t width);

}  // namespace StarRemovalSites
}  // namespace velnor
