#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Tightens the stars of a star layer: measures the point-spread function on
/// bright isolated stars of the full picture and runs Richardson–Lucy rounds on
/// the star layer's luminance, carrying the change back as one gain per pixel so
/// every star keeps its colour. Flat-topped star cores and a 12-pixel fade
/// around them are protected.
class StarDefinition {
public:
    /// The largest number of rounds offered.
    static constexpr std::int64_t roundsMaximum = 10;

    /// A measured point-spread function: a `size` × `size` kernel summing to 1.
    struct PSF {
        std::int64_t size = 25;
        std::vector<float> weights;
        /// Number of star stamps combined.
        std::int64_t stars = 0;
        /// Full width at half maximum in pixels.
        double fwhm = 0;
    };

    using Log = std::function<void(std::string_view)>;

    /// The star layer after `rounds` rounds, PSF and keep mask measured on `master`
    /// (same size). Throws `CancellationError` when cancelled.
    ImageBuffer define(const ImageBuffer& stars, const ImageBuffer& master, std::int64_t rounds, const Log& log,
                       const CancellationToken& cancellation) const;

    /// The PSF of a picture, or nothing when it is under 31 × 31, has no noise, or holds fewer than 20 usable stars.
    std::optional<PSF> measurePSF(const ImageBuffer& image) const;
    /// One keep weight per pixel (0 on flat-topped star cores, rising to 1 at 12 px), or nothing without such stars.
    std::optional<std::vector<float>> plateauKeep(const ImageBuffer& image) const;
    /// Richardson–Lucy deconvolution of the star layer's luminance. Throws `CancellationError` between rounds.
    ImageBuffer apply(const ImageBuffer& stars, const PSF& psf, std::int64_t rounds,
                      const std::optional<std::vector<float>>& keep, const CancellationToken& cancellation) const;

    /// Refined star centre around (x, y) over the given sky, or nothing when it drifts more than 1.5 px.
    static std::optional<std::pair<double, double>> centroid(const std::vector<float>& plane, std::int64_t width,
                                                              std::int64_t x, std::int64_t y, float sky);
    /// Keys cubic (a = −0.5) sample at a fractional position; all 16 pixels must lie inside the plane.
    static float bicubic(const std::vector<float>& plane, std::int64_t width, double x, double y);
    /// Full width at half maximum of a square kernel from its radial profile.
    static double fwhm(const std::vector<float>& kernel, std::int64_t size);

    /// `size` × `size` correlation of a plane with edge pixels extended (row-parallel).
    static std::vector<float> convolve(const std::vector<float>& plane, std::int64_t width, std::int64_t height,
                                       const std::vector<float>& kernel, std::int64_t size);
    /// Square maximum filter of the given radius, edge pixels extended; row-parallel, its cost
    /// independent of the radius. A radius of 0 or less returns the plane.
    static std::vector<float> maximumFilter(const std::vector<float>& plane, std::int64_t width, std::int64_t height,
                                            std::int64_t radius);
    /// Chessboard distance of every pixel to the nearest pixel marked in `plateau` (one byte per
    /// pixel, non-zero = plateau), 13 where that is farther than 12 pixels.
    static std::vector<float> plateauDistance(const std::vector<std::uint8_t>& plateau, std::int64_t width,
                                              std::int64_t height);
};

}  // namespace velnor
