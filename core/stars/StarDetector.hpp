#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stars/Star.hpp"

namespace velnor {

/// Threshold star finder on the luminance, shared by the whole system.
///
/// A pixel belongs to a star when its luminance lies above sky + `sigmaThreshold`
/// x noise; 4-connected pixels form a region; regions of `minPixels` to
/// `maxPixels` pixels become stars, brightest first; each kept star's shape is
/// measured from second moments in a fixed 21 x 21 window.
///
/// Non-finite luminance values (from NaN or infinite samples) count as no data:
/// they never join a region and are left out of every statistic.
class StarDetector {
public:
    /// What one detection found.
    struct Analysis {
        /// Kept stars, at most `maxStars`, by flux descending, then y, then x ascending.
        std::vector<Star> stars;
        /// Robust sky median of the luminance, whatever `robustNoise` says.
        double background = 0;
        /// Regions accepted as stars before the cut to `maxStars`.
        std::int64_t detected = 0;
    };

    /// The robust sky estimate of a set of values.
    struct Sky {
        double median = 0;
        /// 1.4826 x the median absolute deviation from `median`.
        double sigma = 0;
    };

    /// Threshold in noise units above the sky level.
    double sigmaThreshold;
    /// Most stars the result holds (0 or more).
    std::int64_t maxStars;
    /// Fewest pixels of a region that counts as a star.
    std::int64_t minPixels;
    /// Most pixels of a region that counts as a star.
    std::int64_t maxPixels;
    /// true: sky and noise from the robust sky estimate; false: from the mean and
    /// standard deviation of all luminance values.
    bool robustNoise = false;

    StarDetector(double sigmaThreshold, std::int64_t maxStars, std::int64_t minPixels, std::int64_t maxPixels,
                 bool robustNoise = false)
        : sigmaThreshold(sigmaThreshold), maxStars(maxStars), minPixels(minPixels), maxPixels(maxPixels),
          robustNoise(robustNoise) {}

    /// Finds and measures the stars of `image`. The scan is spread over all
    /// cores in row bands; the result equals that of a single raster scan.
    /// Throws `CancellationError` when the token answers true at a poll (the
    /// statistics are computed before the first poll).
    Analysis analyze(const ImageBuffer& image, const CancellationToken& cancellation) const;

    /// As `analyze` for a grey frame held as its one channel `plane` (width ×
    /// height samples): the result equals that of the frame with three equal
    /// channels.
    Analysis analyzePlane(std::span<const float> plane, std::int64_t width, std::int64_t height,
                          const CancellationToken& cancellation) const;

    /// The stars of `analyze`; throws as it does.
    std::vector<Star> detect(const ImageBuffer& image, const CancellationToken& cancellation) const;

    /// The stars of `analyze` with the never-cancelling token.
    std::vector<Star> detect(const ImageBuffer& image) const;

    /// Robust sky estimate: every k-th value (k = 1 below 60000 values, else
    /// n / 60000), upper median of that sample and 1.4826 x the upper median of
    /// the absolute deviations. Empty input (or no finite sample) gives (0, 0).
    static Sky robustSky(std::span<const float> values);

private:
    /// Detection on `stride` samples per pixel (1: one grey sample; 3: red,
    /// green, blue).
    Analysis analyzeSamples(const float* samples, std::int64_t width, std::int64_t height, std::int64_t stride,
                            const CancellationToken& cancellation) const;
};

}  // namespace velnor
