#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Gives light back to the starless layer at large star-removal sites, where star
/// removal left it darker than the sky around the site while the missing light
/// stayed in the star layer. Each site's sky is measured in a ring (5 to 6 site
/// radii) and its brightness profile in 4-pixel radial bins; inside the site the
/// starless pixels are multiplied by a lift factor of at least 1 (at most
/// `maxLift`, and never more than the star layer can give back) and the light added
/// is taken out of the star layer, so starless + stars stays the same wherever the
/// star layer does not run out.
struct DarkFillLift {
    /// Result of a lift: the two layers, each of its input's size.
    struct Layers {
        ImageBuffer starless;
        ImageBuffer stars;
    };

    /// Site threshold in robust noise sigmas of the star luminance.
    float maskSigma = 4.0f;
    /// Smallest site, in pixels.
    std::int64_t minArea = 20000;
    /// Largest lift factor.
    float maxLift = 2.0f;

    /// Lifts the sites. `log` (optional) receives one line per message: the
    /// "nothing to do" line when there are no large sites, otherwise one summary
    /// line with a fragment per site. The token is polled by the site finder,
    /// before each site and before the lift is applied; when cancelled it throws
    /// `CancellationError` and nothing is returned. Precondition: both layers
    /// have the same size (`PreconditionError` otherwise).
    Layers lift(const ImageBuffer& starless, const ImageBuffer& stars,
                const std::function<void(std::string_view)>& log, const CancellationToken& cancellation) const;
    /// The same with a token that never cancels.
    Layers lift(const ImageBuffer& starless, const ImageBuffer& stars,
                const std::function<void(std::string_view)>& log = {}) const;

    /// Moving mean: element i is the mean of the elements i − halfWidth … i + halfWidth
    /// that lie inside the array (divided by their count). A negative half width
    /// counts as 0. An empty input gives an empty result.
    static std::vector<float> smoothed(const std::vector<float>& values, std::int64_t halfWidth);
};

}  // namespace velnor
