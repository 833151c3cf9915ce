#pragma once
#include <optional>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stretch/Stretch.hpp"
#include "core/stretch/StretchEvaluation.hpp"

namespace velnor {

namespace Stretch {

/// What the contrast (midtones) stretch measures once per image and balance trim.
struct ContrastStats {
    /// Per-channel black level subtracted from the raw values (neutral after the gains).
    std::vector<double> black;
    /// Per-channel gains: the star balance's gains times `balanceTrim`.
    std::vector<double> gain;
    /// The high percentile of the gained luminance above black (at least 1e-6):
    /// the luminance that maps to 1 before the midtones curve.
    double span = 1e-6;
    /// Sky median luminance over `span`, clamped to 1e-6 ... 0.99.
    double xMed = 1e-6;
    /// 25th-percentile luminance over `span`, clamped to 1e-6 ... 0.99.
    double xDark = 1e-6;
    /// Per-channel median of the raw samples.
    std::vector<double> median;
    /// Per-channel robust noise: 1.4826 times the median absolute deviation.
    std::vector<double> sigma;
    /// How many sigmas the black level lies below the sky.
    double shadowSigma = 0;
    /// The trim that `gain` contains (red, green, blue).
    std::vector<double> balanceTrim;

    bool operator==(const ContrastStats&) const = default;
};

/// Measures the contrast statistics of `image` on the pixels of positive
/// luminance (every ⌊n / 2,000,000⌋-th pixel above two million pixels): medians and
/// robust noise per channel, star gains times `balanceTrim`, a neutral black level
/// `shadowSigma` luminance sigmas below the sky, and the gained luminance at the
/// `high` percentile, the median and the 25th percentile. None when no pixel carries
/// light. Throws `CancellationError` when cancelled.
std::optional<ContrastStats> collectContrastStats(const ImageBuffer& image, double shadowSigma, double high,
                                                  const std::vector<double>& balanceTrim,
                                                  const CancellationToken& cancellation);
/// As above, never cancelled.
std::optional<ContrastStats> collectContrastStats(const ImageBuffer& image, double shadowSigma, double high,
                                                  const std::vector<double>& balanceTrim);

/// The sky target clamped to 0.02 ... 0.45 (not a number counts as 0.02): the
/// display level the sky median reaches under this stretch.
double midtoneSkyLevel(double skyTarget);

/// The midtones transfer function of the sky target's balance at the dark sky
/// (1 when xDark is 1 or more): the pivot of the output contrast.
double darkSkyDisplayLevel(const ContrastStats& stats, double skyTarget);

/// Renders `image`: black subtracted and gains applied, luminance scaled by the
/// span, lifted by the midtones curve (colour ratios kept), output contrast about
/// the dark sky, then the highlight shoulder or a floor at 0. Only the evaluation's
/// parallelism matters; this stretch has no tabled form. A cancelled
/// `cancellation` stops it with `CancellationError`.
std::vector<float> applyContrast(const ImageBuffer& image, const ContrastStats& stats, double skyTarget,
                                 double contrast, const StretchEvaluation& evaluation, bool boundHighlights,
                                 const CancellationToken& cancellation = CancellationToken::none);

/// Collects on `statsFrom` when given (else on the image), without cancellation,
/// and renders the image with all cores. Without statistics the image's own pixel
/// values are returned.
std::vector<float> autoStretch(const ImageBuffer& image, double shadowSigma, double high, double skyTarget,
                               double contrast, const ImageBuffer* statsFrom, const std::vector<double>& balanceTrim,
                               bool boundHighlights);

}  // namespace Stretch

}  // namespace velnor
