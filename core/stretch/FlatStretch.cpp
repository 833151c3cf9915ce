/*
 * Measures an image once and solves an arcsinh stretch that puts its median at a chosen display
 * level. Collecting gains, sorted samples and sky levels is the costly half; solving needs only
 * those statistics, so new targets or black points can be tried without touching the pixels again.
 * The solution carries gains, offsets and curve parameters to the renderer, and can be reduced to
 * a variant for a separate star layer.
 */
#include "core/stretch/FlatStretch.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/image/ParallelSelect.hpp"
#include "core/stars/StarBalance.hpp"

namespace velnor {

namespace Stretch {

namespace {

// The NaN test is needed because std::clamp would hand NaN back unchanged.
double clampedOrZero(double value, double lo, double hi) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, lo, hi);
}

}  // namespace

FlatSolution::Curve FlatSolution::curve() const {
    return Curve{strength, {blackLevel, {blackPoint, NormalizedAsinh(d, knee)}}};
}

// Each call computes all 16385 table samples anew, so call it once per render and keep the result.
FlatSolution::TableCurve FlatSolution::tableCurve() const {
    return TableCurve{strength, {blackLevel, {blackPoint, CurveTable<NormalizedAsinh>(NormalizedAsinh(d, knee))}}};
}

double FlatSolution::skyDisplayLevel() const { return curve().value(darkSkyLuminance); }

double FlatSolution::neutralSkyDisplayLevel() const {
    const Curve c = curve();
    return contrastCurve(c.value(neutralSkyLuminance), c.value(darkSkyLuminance), contrast);
}

// Gains, d, knee, grip and weights are kept, so stars get the same arcsinh as the picture; only
// the corrections tied to the sky background are dropped.
FlatSolution FlatSolution::forStarLayer(double starStretch) const {
    FlatSolution layer = *this;
    layer.offsets = {0, 0, 0};
    layer.blackPoint = 0;
    layer.blackLevel = 0;
    layer.contrast = 1;
    layer.strength = clampedOrZero(starStretch, 0, 1);
    return layer;
}

// With levels 0.03, 0.02, 0.04 and weights 0.25, 0.5, 0.25 the luminance is 0.0275 and the offsets
// are 0.0025, −0.0075, 0.0125. Offsets may be negative.
std::vector<double> neutralOffsets(const std::vector<double>& skyLevels, const LuminanceWeights& weights) {
    if (skyLevels.size() < 3) throw PreconditionError("Neutral offsets need three sky levels.");
    const double luminance = weights.r * skyLevels[0] + weights.g * skyLevels[1] + weights.b * skyLevels[2];
    std::vector<double> offsets;
    offsets.reserve(skyLevels.size());
    for (double level : skyLevels) offsets.push_back(level - luminance);
    return offsets;
}

FlatSolution solveFlat(const FlatStats& stats, double skyTarget, double colorGrip, double blackPoint,
                       const LuminanceWeights& weights) {
    if (stats.sortedChannels.size() < 3 || stats.skyReference.levels.size() < 3)
        throw PreconditionError("Flat statistics need three channels and three sky levels.");
    const std::vector<double> offsets = neutralOffsets(stats.skyReference.levels, weights);

    const auto& red = stats.sortedChannels[0];
    const auto& green = stats.sortedChannels[1];
    const auto& blue = stats.sortedChannels[2];
    const std::size_t count = std::min({red.size(), green.size(), blue.size()});
    std::vector<double> luminance(count);
    // Each channel was sorted on its own, so entry i combines values of equal rank, not the
    // channels of one pixel. With weights that are not negative the result is already ascending
    // and needs no sort.
    for (std::size_t i = 0; i < count; ++i)
        luminance[i] =
            weights.r * (red[i] - offsets[0]) + weights.g * (green[i] - offsets[1]) + weights.b * (blue[i] - offsets[2]);

    const double grip = clampedOrZero(colorGrip, 0, 1);

    double median = detail::percentile(luminance, 50);
    // Written as a negated comparison so that NaN is replaced as well as tiny or negative medians.
    if (!(median >= 1e-9)) median = 1e-9;

    const double relativeBlack = blackPoint > 0 ? std::min(blackPoint, blackPointCeiling) : 0.0;
    // The black point is a share of the median: 0.5 with median 0.02 gives 0.01, and t becomes
    // 0.01 / 0.99 = 0.0101.
    const double black = relativeBlack * median;
    double t = (median - black) / std::max(1 - black, 1e-9);
    const double target = std::isnan(skyTarget) ? 0.05 : std::clamp(skyTarget, 0.05, 0.6);

    double d = 0;
    // A median already at or above the target leaves d at 0, which means no stretch; the solver
    // only brightens.
    if (!(t >= target)) {
        if (!(t >= 1e-9)) t = 1e-9;
        const double asinhKnee = std::asinh(1.0);
        double lo = 1e-6;
        double hi = 1e12;
        // Bisects on a logarithmic scale, since d may span 18 decades; the first probe is 1000.
        // There t = 0.0101 gives c = 0.33, so for a target of 0.2 the upper bound moves down. The
        // formula has 1 inside the arcsinh and must agree with the knee stored in the solution.
        for (int step = 0; step < 200; ++step) {
            const double u = std::sqrt(lo * hi);
            const double c = (std::asinh(t * u + 1) - asinhKnee) / (std::asinh(u + 1) - asinhKnee);
            if (c < target)
                lo = u;
            else
                hi = u;
        }
        d = std::sqrt(lo * hi);
    }

    const auto& levels = stats.skyReference.levels;
    FlatSolution solution;
    solution.gains = stats.gains;
    solution.offsets = offsets;
    solution.d = d;
    solution.knee = 1;
    solution.grip = grip;
    solution.blackPoint = black;
    solution.blackLevel = 0;
    solution.contrast = 1;
    solution.darkSkyLuminance = detail::percentile(luminance, darkSkyPercentile);
    solution.neutralSkyLuminance = weights.r * levels[0] + weights.g * levels[1] + weights.b * levels[2];
    solution.weights = weights;
    solution.strength = 1;
    return solution;
}

std::optional<FlatStats> collectFlatStats(const ImageBuffer& image, const ImageBuffer* gainsFrom,
                                          const std::vector<double>& balanceTrim,
                                          const CancellationToken& cancellation) {
    cancellation.checkCancellation();

    // Gains may come from another image, but the samples and sky levels below are taken from
    // `image`.
    const StarBalance balance =
        StarBalance::measure(gainsFrom ? *gainsFrom : image, LuminanceWeights::rec709, cancellation);
    FlatStats stats;
    stats.measuredGains = balance.gains;
    // Surplus entries on either side are ignored; fewer than three pairs is an error.
    const std::size_t gainCount = std::min(stats.measuredGains.size(), balanceTrim.size());
    for (std::size_t c = 0; c < gainCount; ++c) stats.gains.push_back(stats.measuredGains[c] * balanceTrim[c]);
    if (stats.gains.size() < 3) throw PreconditionError("The flat stretch needs three gains and a three-entry balance trim.");
    cancellation.checkCancellation();

    const detail::SampledPixels sampled(image, detail::samplingStep(image.pixelCount()));
    stats.sortedChannels.assign(3, std::vector<double>(sampled.size()));
    const float* px = image.pixels.data();
    sampled.forEach([&](std::int64_t i, std::size_t slot) {
        for (int c = 0; c < 3; ++c)
            stats.sortedChannels[c][slot] = stats.gains[c] * static_cast<double>(px[i * 3 + c]);
    });
    // Must stay ahead of the median lookup below, which would index out of range on an empty
    // channel.
    if (stats.sortedChannels[0].size() < 100) return std::nullopt;

    cancellation.checkCancellation();
    // From here on, a slot no longer refers to the same pixel in all three channels.
    for (auto& channel : stats.sortedChannels) sortSideBySide(channel);
    cancellation.checkCancellation();

    std::vector<double> frameMedian;
    // Lower median: with 100 samples this is index 49.
    for (const auto& channel : stats.sortedChannels) frameMedian.push_back(channel[(channel.size() - 1) / 2]);
    stats.skyReference =
        SkyReference::measure(image, stats.gains, LuminanceWeights::rec709, frameMedian, Parallelism::full);
    stats.balanceTrim = balanceTrim;
    return stats;
}

std::optional<FlatStats> collectFlatStats(const ImageBuffer& image, const ImageBuffer* gainsFrom,
                                          const std::vector<double>& balanceTrim) {
    return collectFlatStats(image, gainsFrom, balanceTrim, CancellationToken::none);
}

std::optional<FlatSolution> solveFlat(const ImageBuffer& image, double skyTarget, double colorGrip, double blackPoint,
                                      const LuminanceWeights& weights, const ImageBuffer* gainsFrom,
                                      const std::vector<double>& balanceTrim) {
    const auto stats = collectFlatStats(image, gainsFrom, balanceTrim);
    // Too few lit pixels is passed on as an empty result, while a balance trim of fewer than three
    // entries throws from the collecting step.
    if (!stats) return std::nullopt;
    return solveFlat(*stats, skyTarget, colorGrip, blackPoint, weights);
}

std::vector<float> applyFlat(const ImageBuffer& image, const FlatSolution& solution,
                             const StretchEvaluation& evaluation, bool boundHighlights,
                             const CancellationToken& cancellation) {
    return applySolved(image, solution, evaluation, boundHighlights, cancellation);
}

}  // namespace Stretch

}  // namespace velnor
