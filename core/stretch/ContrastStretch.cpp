/*
 * Measures an image's sky, noise and brightness range, then renders with a midtones curve that
 * puts the sky median on a chosen display level. Collecting takes medians and deviations from
 * sampled pixels, joins them with the star gains into black levels, and only then forms the
 * luminance above black whose percentiles give span, xMed and xDark. Rendering needs just these
 * numbers, so statistics of one image can drive another, as autoStretch does with statsFrom. Both
 * halves must subtract black, apply gains and weight channels alike, or the sky misses its target.
 */
#include "core/stretch/ContrastStretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "core/image/ParallelSelect.hpp"
#include "core/stars/StarBalance.hpp"
#include "core/stretch/Cosmetics.hpp"

namespace velnor {

namespace Stretch {

namespace {

/// The midtones balance that lifts xMed onto the clamped sky target.
double midtonesBalance(double xMed, double skyTarget) {
    const double s = midtoneSkyLevel(skyTarget);
    // Solves midtonesTransfer(xMed, m) = s for m. With xMed = 0.1 and s = 0.25 this is 0.075 / 0.3
    // = 0.25, and the curve then takes 0.1 to 0.25. The clamp keeps m strictly between 0 and 1;
    // where it acts, the sky does not land exactly on s.
    return std::clamp((1 - s) * xMed / (s + (1 - 2 * s) * xMed), 0.001, 0.999);
}

// Maps 0 to 0, m to 0.5 and 1 to 1. For x in 0 ... 1 and m strictly between 0 and 1 the
// denominator stays negative, so the division is defined.
double midtonesTransfer(double x, double m) { return (m - 1) * x / ((2 * m - 1) * x - m); }

}  // namespace

double midtoneSkyLevel(double skyTarget) {
    // std::clamp hands a NaN through, because its comparisons with one are false, so the test has
    // to come first.
    if (std::isnan(skyTarget)) return 0.02;
    return std::clamp(skyTarget, 0.02, 0.45);
}

double darkSkyDisplayLevel(const ContrastStats& stats, double skyTarget) {
    const double m = midtonesBalance(stats.xMed, skyTarget);
    // Collected statistics hold xDark at 0.99 or less; this keeps other values from running past
    // the curve's end at 1.
    if (stats.xDark >= 1) return 1;
    return midtonesTransfer(stats.xDark, m);
}

std::vector<float> applyContrast(const ImageBuffer& image, const ContrastStats& stats, double skyTarget,
                                 double contrast, const StretchEvaluation& evaluation, bool boundHighlights,
                                 const CancellationToken& cancellation) {
    if (stats.black.size() < 3 || stats.gain.size() < 3)
        throw PreconditionError("Contrast statistics need three black levels and three gains.");
    const double m = midtonesBalance(stats.xMed, skyTarget);
    const double pivot = darkSkyDisplayLevel(stats, skyTarget);
    const std::array<double, 3> black{stats.black[0], stats.black[1], stats.black[2]};
    const std::array<double, 3> gain{stats.gain[0], stats.gain[1], stats.gain[2]};
    const double span = stats.span;

    std::vector<float> output = zeroedFloatVector(image.pixels.size());
    const std::int64_t width = image.width;
    const float* in = image.pixels.data();
    float* out = output.data();
    const bool completed = ParallelRows::chunkedPerform(
        image.height, rowsPerChunk, cancellation, evaluation.parallelism,
        [&](std::int64_t begin, std::int64_t end) {
            // Chunks are whole rows, so each one writes its own stretch of the output and needs no
            // lock.
            const std::size_t first = static_cast<std::size_t>(begin * width * 3);
            const std::size_t last = static_cast<std::size_t>(end * width * 3);
            for (std::size_t i = first; i < last; i += 3) {
                std::array<double, 3> x;
                for (int c = 0; c < 3; ++c) {
                    double above = static_cast<double>(in[i + c]) - black[c];
                    // Written as a negation so that a NaN sample becomes 0 together with those
                    // below black.
                    if (!(above >= 0)) above = 0;
                    x[c] = gain[c] * above / span;
                }
                const double y = 0.2126 * x[0] + 0.7152 * x[1] + 0.0722 * x[2];
                // Guards the division by y below. Pixels with no channel above black end here as
                // plain black, as does a NaN luminance.
                if (!(y > 0)) {
                    out[i] = out[i + 1] = out[i + 2] = 0.0f;
                    continue;
                }
                // Above 1 the luminance is held at 1, so y = 2 gives k = 0.5. Otherwise the curve
                // decides: with m = 0.25, y = 0.1 lifts to 0.25 and k = 2.5 multiplies the three
                // channels alike. A saturated channel can still exceed 1 after this.
                const double lifted = y >= 1 ? 1.0 : midtonesTransfer(y, m);
                const double k = lifted / y;
                std::array<double, 3> o{x[0] * k, x[1] * k, x[2] * k};
                detail::finishDisplayPixel(o, LuminanceWeights::rec709, contrast, pivot, boundHighlights, out + i);
            }
        });
    // A stopped loop leaves rows unrendered, so the partly filled output is dropped, not returned.
    if (!completed) throw CancellationError();
    return output;
}

std::optional<ContrastStats> collectContrastStats(const ImageBuffer& image, double shadowSigma, double high,
                                                  const std::vector<double>& balanceTrim,
                                                  const CancellationToken& cancellation) {
    cancellation.checkCancellation();
    const detail::SampledPixels sampled(image, detail::samplingStep(image.pixelCount()));
    if (sampled.size() == 0) return std::nullopt;
    const float* px = image.pixels.data();
    // The lists below are filled on the row loop's workers, every place once,
    // so they are left unwritten instead of zeroed by this thread first.
    using Values = ScratchArray<double>;
    std::array<Values, 3> samples;
    for (auto& channel : samples) channel.resize(sampled.size());
    sampled.forEach([&](std::int64_t i, std::size_t slot) {
        for (int c = 0; c < 3; ++c) samples[c][slot] = static_cast<double>(px[i * 3 + c]);
    });
    cancellation.checkCancellation();

    ContrastStats stats;
    // The lower middle for an even count: 10 samples give index 4, with no averaging of two
    // values.
    const std::size_t middle = static_cast<std::size_t>(std::floor(static_cast<double>(sampled.size() - 1) * 0.5));
    // The three channels' levels and the star balance are measured side by
    // side. Only a channel's middle value is needed (the one a full sort puts
    // there); its samples then give way to their deviations from it.
    std::array<double, 3> medians{}, sigmas{};
    std::optional<StarBalance> measured;
    // Items 0 to 2 are the channels and item 3 is the star balance. The loop itself gets no
    // cancellation token, so that no item is skipped and the results can be read afterwards; the
    // star measurement receives the caller's token.
    ParallelRows::forRows(4, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            if (item == 3) {
                measured = StarBalance::measure(image, LuminanceWeights::rec709, cancellation);
                continue;
            }
            auto& channel = samples[static_cast<std::size_t>(item)];
            // Selecting reorders the list, so a slot no longer belongs to a known pixel. The
            // luminance pass below therefore reads the image again.
            const double median = kthSmallestReordering(std::span<double>(channel), middle);
            ParallelRows::forRows(static_cast<std::int64_t>(channel.size()), 1 << 16, CancellationToken::none,
                                  Parallelism::full, [&](std::int64_t first, std::int64_t last) {
                                      for (std::int64_t j = first; j < last; ++j) {
                                          double& value = channel[static_cast<std::size_t>(j)];
                                          value = std::abs(value - median);
                                      }
                                  });
            medians[static_cast<std::size_t>(item)] = median;
            // For normally distributed noise, 1.4826 times the median absolute deviation equals
            // the standard deviation, while stars, being few, hardly move it.
            sigmas[static_cast<std::size_t>(item)] = 1.4826 * kthSmallestReordering(std::span<double>(channel), middle);
        }
    });
    // Releases the three sample lists before the luminance list, as long as one of them, is
    // allocated.
    samples = {};
    stats.median.assign(medians.begin(), medians.end());
    stats.sigma.assign(sigmas.begin(), sigmas.end());

    const StarBalance& balance = *measured;
    if (balance.gains.size() < 3 || balanceTrim.size() < 3)
        throw PreconditionError("The contrast stretch needs three gains and a three-entry balance trim.");
    for (std::size_t c = 0; c < std::min(balance.gains.size(), balanceTrim.size()); ++c)
        stats.gain.push_back(balance.gains[c] * balanceTrim[c]);
    const auto& g = stats.gain;
    const auto& s = stats.sigma;
    // Adds the gained noise of the channels linearly, not in quadrature.
    const double sigmaL = 0.2126 * g[0] * s[0] + 0.7152 * g[1] * s[1] + 0.0722 * g[2] * s[2];
    // Dividing by the gain makes the sky neutral: after its gain, each channel's median lies
    // shadowSigma * sigmaL above black, unless black was cut off at 0. With a median of 0.1,
    // shadowSigma 2, sigmaL 0.01 and a gain of 2, black is 0.09.
    for (int c = 0; c < 3; ++c) stats.black.push_back(std::max(0.0, stats.median[c] - shadowSigma * sigmaL / g[c]));

    cancellation.checkCancellation();
    const auto& b = stats.black;
    Values lum(sampled.size());
    sampled.forEach([&](std::int64_t i, std::size_t slot) {
        const double r = px[i * 3], gr = px[i * 3 + 1], bl = px[i * 3 + 2];
        // Each channel is cut off at 0 before weighting, as in applyContrast, so a channel below
        // black cannot lower the others' luminance.
        lum[slot] = 0.2126 * g[0] * std::max(0.0, r - b[0]) + 0.7152 * g[1] * std::max(0.0, gr - b[1]) +
                    0.0722 * g[2] * std::max(0.0, bl - b[2]);
    });

    // The lower limit keeps the divisions by span defined here and in rendering, even for an image
    // with nothing above black.
    stats.span = std::max(detail::selectPercentile(lum, high), 1e-6);
    stats.xMed = std::clamp(detail::selectPercentile(lum, 50) / stats.span, 1e-6, 0.99);
    stats.xDark = std::clamp(detail::selectPercentile(lum, darkSkyPercentile) / stats.span, 1e-6, 0.99);
    // Stored with the trim because rescaled needs both to derive black levels for another trim.
    stats.shadowSigma = shadowSigma;
    stats.balanceTrim = balanceTrim;
    return stats;
}

std::optional<ContrastStats> collectContrastStats(const ImageBuffer& image, double shadowSigma, double high,
                                                  const std::vector<double>& balanceTrim) {
    return collectContrastStats(image, shadowSigma, high, balanceTrim, CancellationToken::none);
}

std::vector<float> autoStretch(const ImageBuffer& image, double shadowSigma, double high, double skyTarget,
                               double contrast, const ImageBuffer* statsFrom, const std::vector<double>& balanceTrim,
                               bool boundHighlights) {
    const auto stats = collectContrastStats(statsFrom ? *statsFrom : image, shadowSigma, high, balanceTrim);
    if (!stats) return std::vector<float>(image.pixels.begin(), image.pixels.end());
    return applyContrast(image, *stats, skyTarget, contrast, StretchEvaluation::export_, boundHighlights);
}

}  // namespace Stretch

}  // namespace velnor
