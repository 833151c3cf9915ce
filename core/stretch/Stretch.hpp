#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/Parallel.hpp"
#include "core/stretch/Cosmetics.hpp"
#include "core/stretch/StretchCurve.hpp"
#include "core/stretch/StretchEvaluation.hpp"

namespace velnor {

/// The tone stretches: constants shared by the three families, the output
/// contrast curve, the per-pixel stretch kernel and the automatic black level.
/// The families themselves (flat, contrast, generalized hyperbolic) add their
/// statistics, solutions and renders to this namespace in their own headers.
namespace Stretch {

/// Smallest contrast slope.
inline constexpr double contrastMinimum = 0.5;
/// Largest contrast slope.
inline constexpr double contrastMaximum = 2;
/// Percentile of the sky luminance samples taken as the "dark sky".
inline constexpr double darkSkyPercentile = 25;
/// Upper bound of the flat stretch's relative input black point.
inline constexpr double blackPointCeiling = 0.95;
/// Upper bound of the automatic output black level.
inline constexpr double blackLevelMaximum = 0.5;
/// Fraction of pixels the automatic black level may push to black.
inline constexpr double autoClipFraction = 0.0001;
/// Share of the sky's stretched brightness that the automatic black level keeps.
inline constexpr double autoSkyShareKept = 0.5;

/// Rows per chunk of the row-parallel renders.
inline constexpr std::int64_t rowsPerChunk = 64;

/// Output contrast about a pivot: a power curve through 0, the pivot and 1.
/// Slopes above 1 darken below the pivot and brighten above it. Returns x unchanged
/// for slope 1, for x outside (0, 1) and for a pivot of 1 or more; a negative pivot
/// counts as 0.
inline double contrastCurve(double x, double pivot, double slope) {
    if (slope == 1) return x;
    if (!(x > 0 && x < 1 && pivot < 1)) return x;
    const double p = pivot < 0 ? 0.0 : pivot;
    if (x <= p) return p * std::pow(x / p, slope);
    return 1 - (1 - p) * std::pow((1 - x) / (1 - p), slope);
}

/// The output black level (0 ... 0.5) that pushes about 0.01 % of the pixels of a
/// stretched interleaved RGB picture to black, judged by each pixel's brightest
/// channel on a 65536-bin histogram. Returns 0 for fewer than one pixel.
/// Channels that are not numbers are ignored; a pixel with none left counts as black.
double autoBlackLevel(const std::vector<float>& stretched);

/// The automatic black level for a finished picture: `autoBlackLevel`, lowered
/// so that the pixels it spares stay at least one 8-bit step above black, and
/// never so high that the sky (the median brightest channel) keeps less than
/// `autoSkyShareKept` of its brightness. Returns 0 for fewer than one pixel.
double visibleAutoBlackLevel(const std::vector<float>& stretched);

namespace detail {

/// The common end of every stretch kernel: the output contrast about `pivot`
/// on the pixel's luminance (skipped at 1), then the highlight shoulder or only
/// negatives set to 0, stored as floats in `out`.
inline void finishDisplayPixel(std::array<double, 3>& o, const LuminanceWeights& weights, double contrast, double pivot,
                               bool boundHighlights, float* out) {
    if (contrast != 1) {
        const double l = weights.r * o[0] + weights.g * o[1] + weights.b * o[2];
        if (l > 0 && l < 1) {
            const double f = contrastCurve(l, pivot, contrast) / l;
            for (double& c : o) c *= f;
        }
    }
    if (boundHighlights) {
        o = Cosmetics::shoulderRGB(o);
    } else {
        for (double& c : o)
            if (!(c >= 0)) c = 0;
    }
    out[0] = static_cast<float>(o[0]);
    out[1] = static_cast<float>(o[1]);
    out[2] = static_cast<float>(o[2]);
}

/// One pixel of the stretch kernel, in double precision. `px` points at the
/// pixel's three linear samples; the display values are written to `out`.
template <StretchCurve C>
inline void stretchPixel(const float* px, float* out, const double* gains, const double* offsets, double grip,
                         const LuminanceWeights& weights, const C& curve, double contrast, double pivot,
                         bool boundHighlights) {
    std::array<double, 3> v;
    for (int c = 0; c < 3; ++c) {
        const double x = gains[c] * static_cast<double>(px[c]) - offsets[c];
        v[c] = x >= 0 ? x : 0.0;
    }
    const double y = weights.r * v[0] + weights.g * v[1] + weights.b * v[2];
    if (!(y > 0)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    const double k = curve.value(y) / y;
    std::array<double, 3> o{k * v[0], k * v[1], k * v[2]};
    if (grip < 1) {
        for (int c = 0; c < 3; ++c) o[c] = grip * o[c] + (1 - grip) * curve.value(v[c]);
    }
    finishDisplayPixel(o, weights, contrast, pivot, boundHighlights, out);
}

void requireThreeChannels(const std::vector<double>& gains, const std::vector<double>& offsets);

/// The p-th percentile of an ascending list: the element at index
/// p/100 (n - 1) truncated toward zero, clamped to the list. 0 for an empty list.
double percentile(const std::vector<double>& sorted, double p);

/// `percentile` of `values` in any order, which may be left reordered.
double selectPercentile(std::span<double> values, double p);

/// The sampling stride of the statistics collectors: n / 2,000,000 (integer
/// division) for n of at least 2,000,000 pixels, else 1.
std::int64_t samplingStep(std::int64_t pixelCount);

/// The pixels the statistics collectors sample: every `samplingStep`-th pixel
/// whose luminance (`ImageBuffer::luminanceAt`) is positive and finite,
/// numbered 0, 1, ... in pixel order. Counting and visiting both run on all
/// cores, block by block, and read the luminance of the visited pixels only.
class SampledPixels {
public:
    /// `image` must outlive the sampling.
    SampledPixels(const ImageBuffer& image, std::int64_t step);
    /// How many pixels are sampled.
    std::size_t size() const { return total_; }
    /// Calls `visit(pixel, slot)` for every sampled pixel, with `slot` its
    /// number, on the row loop's workers (each slot exactly once).
    void forEach(const std::function<void(std::int64_t pixel, std::size_t slot)>& visit) const;

private:
    const ImageBuffer& image_;
    std::int64_t step_;
    std::int64_t positions_;
    std::vector<std::size_t> firstSlot_;  // per block of positions
    std::size_t total_ = 0;
};

}  // namespace detail

/// The stretch kernel. Per pixel, in double precision: channels are multiplied by
/// their gains less their offsets (never below 0); the luminance Y (with `weights`)
/// is stretched by `curve` and every channel scaled by curve(Y)/Y, keeping the
/// pixel's colour ratios; with `grip` below 1 each channel is mixed with the
/// channel stretched on its own (grip 0: channels separately); an output contrast
/// `contrast` about `pivot` follows (skipped at 1); finally the highlight shoulder
/// when `boundHighlights` is set, or only negative values set to 0 otherwise.
/// A pixel of zero luminance comes out black. Rows are spread over cores in
/// chunks of 64 with the given parallelism; `cancellation` is polled before each
/// chunk and a cancelled kernel throws `CancellationError` (no partial picture).
/// `gains` and `offsets` hold at least three entries (red, green, blue).
/// Returns interleaved RGB display values, one per input value.
template <StretchCurve C>
std::vector<float> applyStretch(const ImageBuffer& image, const std::vector<double>& gains,
                                const std::vector<double>& offsets, double grip, const LuminanceWeights& weights,
                                const C& curve, double contrast, double pivot, Parallelism parallelism,
                                bool boundHighlights, const CancellationToken& cancellation = CancellationToken::none) {
    detail::requireThreeChannels(gains, offsets);
    std::vector<float> output = zeroedFloatVector(image.pixels.size());
    const std::int64_t width = image.width;
    const double* g = gains.data();
    const double* o = offsets.data();
    const float* in = image.pixels.data();
    float* out = output.data();
    const bool completed = ParallelRows::chunkedPerform(
        image.height, rowsPerChunk, cancellation, parallelism, [&](std::int64_t begin, std::int64_t end) {
            const std::size_t first = static_cast<std::size_t>(begin * width * 3);
            const std::size_t last = static_cast<std::size_t>(end * width * 3);
            for (std::size_t i = first; i < last; i += 3)
                detail::stretchPixel(in + i, out + i, g, o, grip, weights, curve, contrast, pivot, boundHighlights);
        });
    if (!completed) throw CancellationError();
    return output;
}

/// Applies a solved flat or GHS stretch (its gains, offsets, grip, weights,
/// contrast and sky display level as pivot) with the evaluation's curve form
/// (exact curve or sampled table) and parallelism.
template <class Solution>
std::vector<float> applySolved(const ImageBuffer& image, const Solution& solution, const StretchEvaluation& evaluation,
                               bool boundHighlights, const CancellationToken& cancellation = CancellationToken::none) {
    const double pivot = solution.skyDisplayLevel();
    if (evaluation.curve == StretchEvaluation::Curve::table) {
        return applyStretch(image, solution.gains, solution.offsets, solution.grip, solution.weights,
                            solution.tableCurve(), solution.contrast, pivot, evaluation.parallelism, boundHighlights,
                            cancellation);
    }
    return applyStretch(image, solution.gains, solution.offsets, solution.grip, solution.weights, solution.curve(),
                        solution.contrast, pivot, evaluation.parallelism, boundHighlights, cancellation);
}

}  // namespace Stretch

}  // namespace velnor
