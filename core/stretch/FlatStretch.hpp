#pragma once
#include <optional>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/Parallel.hpp"
#include "core/stretch/CurveTable.hpp"
#include "core/stretch/SkyReference.hpp"
#include "core/stretch/Stretch.hpp"
#include "core/stretch/StretchCurve.hpp"
#include "core/stretch/StretchEvaluation.hpp"

namespace velnor {

namespace Stretch {

/// What the flat stretch measures once per image and balance trim.
struct FlatStats {
    /// Per-channel gains actually used: `measuredGains` times `balanceTrim`.
    std::vector<double> gains;
    /// Red, green and blue gains measured on the stars.
    std::vector<double> measuredGains;
    /// Three ascending arrays (red, green, blue) of sampled channel values times
    /// `gains`, all of the same length (at least 100).
    std::vector<std::vector<double>> sortedChannels;
    /// Neutral sky levels per channel, in the same gained units.
    SkyReference skyReference;
    /// The trim that `gains` contains (red, green, blue).
    std::vector<double> balanceTrim;

    bool operator==(const FlatStats&) const = default;
};

/// A solved flat stretch. Its curve is
/// IdentityBlend(strength, OutputBlackPoint(blackLevel, HMSTransfer(blackPoint, NormalizedAsinh(d, knee)))).
struct FlatSolution {
    using Curve = IdentityBlend<OutputBlackPoint<HMSTransfer<NormalizedAsinh>>>;
    using TableCurve = IdentityBlend<OutputBlackPoint<HMSTransfer<CurveTable<NormalizedAsinh>>>>;

    /// Per-channel gains applied to the pixels.
    std::vector<double> gains;
    /// Per-channel offsets subtracted after the gains (neutral sky).
    std::vector<double> offsets;
    /// Stretch factor of the arcsinh (0: no stretch).
    double d = 0;
    /// Offset inside the arcsinh; 1 for every solved stretch.
    double knee = 1;
    /// Colour grip, 0 ... 1.
    double grip = 1;
    /// Input black point, in luminance units.
    double blackPoint = 0;
    /// Output black level; 0 when solved.
    double blackLevel = 0;
    /// Output contrast slope; 1 when solved.
    double contrast = 1;
    /// Luminance of the dark sky (25th percentile of the samples, after offsets).
    double darkSkyLuminance = 0;
    /// Luminance of the neutral sky reference.
    double neutralSkyLuminance = 0;
    /// Channel weights of the luminance.
    LuminanceWeights weights = LuminanceWeights::rec709;
    /// Blend of the curve with the identity; 1 when solved.
    double strength = 1;

    bool operator==(const FlatSolution&) const = default;

    /// The exact curve of the solution.
    Curve curve() const;
    /// The same curve with the arcsinh read from a table.
    TableCurve tableCurve() const;

    /// The curve's value at the dark sky: the pivot of the output contrast.
    double skyDisplayLevel() const;
    /// The display level of the neutral sky reference, output contrast included.
    double neutralSkyDisplayLevel() const;

    /// The solution for a separated star layer: no offsets, no black point or
    /// level, contrast 1, and the curve faded toward the identity by the star
    /// stretch (clamped to 0 ... 1; not a number counts as 0).
    FlatSolution forStarLayer(double starStretch) const;
};

/// Measures the flat statistics of `image`: star gains (on `gainsFrom` when given,
/// else on the image) times `balanceTrim`, sorted gained channel samples of the
/// pixels of positive luminance (every ⌊n / 2,000,000⌋-th pixel above two million
/// pixels), and the neutral sky reference. Returns none when fewer than 100 pixels
/// carry light. Throws `CancellationError` when cancelled.
std::optional<FlatStats> collectFlatStats(const ImageBuffer& image, const ImageBuffer* gainsFrom,
                                          const std::vector<double>& balanceTrim,
                                          const CancellationToken& cancellation);
/// As above, never cancelled.
std::optional<FlatStats> collectFlatStats(const ImageBuffer& image, const ImageBuffer* gainsFrom,
                                          const std::vector<double>& balanceTrim);

/// One offset per sky level: level_c less the levels' luminance, so that after
/// subtracting them every channel of the sky equals its luminance.
std::vector<double> neutralOffsets(const std::vector<double>& skyLevels, const LuminanceWeights& weights);

/// Solves the flat stretch so that the sky median (after neutral offsets and the
/// black point) lands on the sky target (clamped to 0.05 ... 0.6). The black point
/// is relative to the sky median (0 ... 0.95); the colour grip is clamped to 0 ... 1.
/// The solution has black level 0, contrast 1 and strength 1. Never fails.
FlatSolution solveFlat(const FlatStats& stats, double skyTarget, double colorGrip, double blackPoint,
                       const LuminanceWeights& weights);

/// Collects (without cancellation) and solves in one call; none when there are no statistics.
std::optional<FlatSolution> solveFlat(const ImageBuffer& image, double skyTarget, double colorGrip, double blackPoint,
                                      const LuminanceWeights& weights, const ImageBuffer* gainsFrom,
                                      const std::vector<double>& balanceTrim);

/// Renders `image` with a flat solution through the stretch kernel, with the exact
/// curve or its table as the evaluation says; the contrast pivot is always exact.
/// A cancelled `cancellation` stops it with `CancellationError`.
std::vector<float> applyFlat(const ImageBuffer& image, const FlatSolution& solution,
                             const StretchEvaluation& evaluation, bool boundHighlights,
                             const CancellationToken& cancellation = CancellationToken::none);

}  // namespace Stretch

}  // namespace velnor
