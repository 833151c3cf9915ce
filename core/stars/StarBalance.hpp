#pragma once
#include <cstdint>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// White balance of a linear RGB image from its stars: the typical colour of
/// many clean stars is taken as neutral, and the gains turn it grey while
/// keeping its luminance. The counts say how trustworthy the balance is.
struct StarBalance {
    /// Stars left out, by reason.
    struct Rejected {
        /// Measuring window does not fit inside the image.
        std::int64_t nearEdge = 0;
        /// Another detected star lies closer than the isolation distance.
        std::int64_t crowded = 0;
        /// Flat-topped, or as bright as the clipping level, in some channel.
        std::int64_t clipped = 0;
        /// Flux not clearly above the sky noise in every channel.
        std::int64_t faint = 0;

        bool operator==(const Rejected&) const = default;
    };

    /// Multipliers for red, green and blue, in that order.
    std::vector<double> gains;
    /// Stars whose colour entered the gains.
    std::int64_t starsUsed = 0;
    /// Stars found by the detector run of `measure`.
    std::int64_t starsDetected = 0;
    Rejected rejected{};

    bool operator==(const StarBalance&) const = default;

    /// Measures the star colour balance of `image` with the sensor's luminance
    /// weights. Fewer than 10 detected or used stars give the gains [1, 1, 1].
    /// Gains are clamped to 0.25 ... 4. Throws `CancellationError` when the
    /// token answers true at a poll (in the detector or every 64 stars).
    static StarBalance measure(const ImageBuffer& image, const LuminanceWeights& weights,
                               const CancellationToken& cancellation);
};

}  // namespace velnor
