/*
 * Fits and applies a tone curve made of two hyperbolic passes with a black-point reset between
 * them. Statistics come first: the flat solver supplies gains and offsets, and percentiles of the
 * gained luminance become the anchors. solveGHS fits pass 1 through ghsBasis, carries the anchors
 * through that pass and the reset, then fits pass 2 to the result, so the second fit depends on
 * the first. The finished solution can be read exactly through curve() or from a table through
 * tableCurve().
 */
#include "core/stretch/GHS.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/image/ParallelSelect.hpp"
#include "core/stretch/FlatStretch.hpp"

namespace velnor {

namespace Stretch {

namespace {

double clampedOrZero(double value, double lo, double hi) {
    // std::clamp would hand a NaN back unchanged, since both of its comparisons fail, so NaN is
    // caught first.
    if (std::isnan(value)) return 0;
    return std::clamp(value, lo, hi);
}

double resetLevel(double v, double bp) {
    // With v = 0.1 and bp = 0.02 this gives 0.08 / 0.98, about 0.082. The floor keeps the divisor
    // positive when bp reaches 1, and the test below also turns NaN into 0.
    const double r = (v - bp) / std::max(1 - bp, 1e-9);
    return r > 0 ? r : 0.0;
}

}  // namespace

GHSCurve::GHSCurve(double d, double b, double sp, double hp) : d_(d), b_(b), sp_(sp), hp_(hp) {
    if (d_ > 0) {
        const double q = 1 + d_ * b_ * (hp_ - sp_);
        hpPower_ = std::pow(q, -1 / b_);
        // The derivative of the hyperbolic branch at hp, so the straight line in raw() continues
        // with the same value and slope.
        hpSlope_ = std::pow(q, -(b_ + 1) / b_);
    }
    // The ends come last because raw() reads hpPower_ and hpSlope_ for inputs at or above hp.
    raw0_ = raw(0);
    raw1_ = raw(1);
}

double GHSCurve::raw(double x) const {
    if (!(d_ > 0)) return x - sp_;
    if (x >= hp_) return (1 - hpPower_) / d_ + (x - hp_) * hpSlope_;
    if (x >= sp_) return (1 - std::pow(1 + d_ * b_ * (x - sp_), -1 / b_)) / d_;
    // Below sp the curve is the upper branch turned about the point (sp, 0), which keeps the
    // power's base at 1 or more for positive b.
    return -(1 - std::pow(1 + d_ * b_ * (sp_ - x), -1 / b_)) / d_;
}

GHSCurve GHSCurve::solveD(double x, double target, double b, double sp, double hp) {
    if (!(x > 0 && x < 1 && x < target)) return GHSCurve(0, b, sp, hp);
    double lo = 1e-6;
    double hi = 1e12;
    for (int step = 0; step < 200; ++step) {
        // The geometric mean halves the range of exponents; the first trial is sqrt(1e-6 * 1e12) =
        // 1000. The search relies on value(x) rising with d, and a target out of reach drives d to
        // an end of the range.
        const double mid = std::sqrt(lo * hi);
        const double m = GHSCurve(mid, b, sp, hp).value(x);
        if (m < target)
            lo = mid;
        else
            hi = mid;
    }
    return GHSCurve(std::sqrt(lo * hi), b, sp, hp);
}

GHSAnchors GHSAnchors::fromSorted(const std::vector<double>& sortedLum) {
    if (sortedLum.empty()) throw PreconditionError("GHS anchors need at least one luminance sample.");
    // The values are positional and must follow the member order sky, flank, low, darkSky.
    return GHSAnchors{detail::percentile(sortedLum, 50), detail::percentile(sortedLum, 15),
                      detail::percentile(sortedLum, 0.01), detail::percentile(sortedLum, 25)};
}

GHSAnchors GHSAnchors::withBlackPoint(double bp) const {
    return GHSAnchors{resetLevel(sky, bp), resetLevel(flank, bp), resetLevel(low, bp), resetLevel(darkSky, bp)};
}

GHSBasis ghsBasis(const GHSAnchors& anchors) {
    // The floor gives solveD an x above 0 even when the sky anchor is black.
    const double s = std::max(anchors.sky, 1e-9);
    const double f = std::max(anchors.flank, 1e-9);
    const GHSCurve pass1 = GHSCurve::solveD(s, 0.1, 8, f, 0.95);
    double low = anchors.low;
    double sky = s;
    double flank = f;
    // The same test as in GHSCurve::value: without a usable range the pass is the identity and the
    // anchors stay as they are.
    if (pass1.raw(0) < pass1.raw(1)) {
        low = pass1.value(anchors.low);
        sky = pass1.value(s);
        flank = pass1.value(f);
    }
    // Repeats the reset of GHSChainOf::value, so pass 2 is fitted to the levels it will receive. A
    // low of 0.03 and a sky of 0.1 give 0.07 / 0.97, about 0.072.
    const double scale = std::max(1 - low, 1e-9);
    const double skyAfter = (sky - low) / scale;
    const double flankAfter = (flank - low) / scale;
    return GHSBasis{pass1, low, skyAfter > 0 ? skyAfter : 0.0, flankAfter > 0 ? flankAfter : 0.0};
}

namespace {

/// Weighted gained luminance of the sampled pixels of positive luminance, ascending.
std::vector<double> sortedGainedLuminance(const ImageBuffer& image, const std::vector<double>& gains,
                                          const std::vector<double>& offsets, const LuminanceWeights& w,
                                          const CancellationToken& cancellation, std::size_t minimumCount) {
    cancellation.checkCancellation();
    const detail::SampledPixels sampled(image, detail::samplingStep(image.pixelCount()));
    const float* px = image.pixels.data();
    std::vector<double> samples(sampled.size());
    sampled.forEach([&](std::int64_t i, std::size_t slot) {
        std::array<double, 3> v;
        for (int c = 0; c < 3; ++c) {
            const double x = gains[c] * static_cast<double>(px[i * 3 + c]) - offsets[c];
            // NaN fails the comparison and becomes 0, which keeps NaN pixels out of the sort.
            v[c] = x > 0 ? x : 0.0;
        }
        samples[slot] = w.r * v[0] + w.g * v[1] + w.b * v[2];
    });
    // An empty list is the signal for too few samples; callers test for it before fromSorted,
    // which throws on empty input.
    if (samples.size() < minimumCount) return {};
    cancellation.checkCancellation();
    sortSideBySide(samples);
    return samples;
}

}  // namespace

std::optional<GHSStats> collectGHSStats(const ImageBuffer& image, const ImageBuffer* anchorsFrom,
                                        const LuminanceWeights& weights, const std::vector<double>& balanceTrim,
                                        const CancellationToken& cancellation) {
    const auto flat = collectFlatStats(anchorsFrom ? *anchorsFrom : image, &image, balanceTrim, cancellation);
    if (!flat) return std::nullopt;
    // Only the gains and offsets of this solution are used; its curve plays no part here.
    const FlatSolution flatSolution = solveFlat(*flat, 0.25, 0.5, 0, weights);
    const auto& gains = flatSolution.gains;
    const auto& offsets = flatSolution.offsets;

    const std::vector<double> samples = sortedGainedLuminance(image, gains, offsets, weights, cancellation, 100);
    if (samples.empty()) return std::nullopt;

    std::optional<GHSAnchors> baseAnchors;
    if (anchorsFrom) {
        // Uses the same gains and offsets as the first set, so both sets of anchors share one
        // scale and solveGHS can blend them. Too few samples here only leave baseAnchors unset.
        const std::vector<double> base = sortedGainedLuminance(*anchorsFrom, gains, offsets, weights, cancellation, 100);
        if (!base.empty()) baseAnchors = GHSAnchors::fromSorted(base);
    }
    return GHSStats{gains, offsets, weights, GHSAnchors::fromSorted(samples), baseAnchors, flat->skyReference,
                    balanceTrim};
}

std::optional<GHSStats> collectGHSStats(const ImageBuffer& image, const ImageBuffer* anchorsFrom,
                                        const LuminanceWeights& weights, const std::vector<double>& balanceTrim) {
    return collectGHSStats(image, anchorsFrom, weights, balanceTrim, CancellationToken::none);
}

std::vector<float> ghsStretch(const ImageBuffer& image, double skyTarget, double colorGrip, double blackPoint,
                              double blackLevel, double contrast, double dustContrast, const ImageBuffer* statsFrom,
                              const LuminanceWeights& weights, const std::vector<double>& balanceTrim,
                              bool boundHighlights) {
    // With statsFrom the roles swap: it becomes the measured image, and the rendered image
    // supplies the base anchors.
    const auto stats =
        collectGHSStats(statsFrom ? *statsFrom : image, statsFrom ? &image : nullptr, weights, balanceTrim);
    if (!stats) return std::vector<float>(image.pixels.begin(), image.pixels.end());
    GHSSolution solution = solveGHS(*stats, skyTarget, colorGrip, blackPoint, dustContrast);
    solution.blackLevel = blackLevel;
    solution.contrast = contrast;
    return applyGHS(image, solution, StretchEvaluation::export_, boundHighlights);
}

GHSSolution::Curve GHSSolution::curve() const { return Curve{blackLevel, {blackPoint, chain}}; }

GHSSolution::TableCurve GHSSolution::tableCurve() const {
    // The largest input whose first pass stays at or below the reset's black
    // point (bisection to the double's precision; the pass is monotone).
    double knee = 0;
    if (chain.pass1.value(1) <= chain.blackPoint) {
        knee = 1;
    } else if (chain.pass1.value(0) <= chain.blackPoint) {
        double hi = 1;
        for (int step = 0; step < 100 && hi - knee > 0; ++step) {
            const double mid = knee + (hi - knee) / 2;
            // The midpoint has rounded onto an end, so knee and hi are neighbouring doubles. Until
            // then pass 1 is at or below the black point at knee and above it at hi.
            if (mid <= knee || mid >= hi) break;
            if (chain.pass1.value(mid) <= chain.blackPoint)
                knee = mid;
            else
                hi = mid;
        }
    }
    using Chain = GHSChainOf<GHSCurve>;
    // Merges two transfers into one. With blackPoint 0.1 and knee 0.2 the level is 0.28; an input
    // of 0.64 then gives t = 0.5, which FromKnee reads at 0.6, just as (0.64 - 0.1) / 0.9 does.
    const double level = blackPoint + knee * std::max(1 - blackPoint, 1e-9);
    return TableCurve{blackLevel, {level, CurveTable<FromKnee<Chain>>(FromKnee<Chain>{knee, chain})}};
}

double GHSSolution::skyDisplayLevel() const { return curve().value(darkSkyLuminance); }

double GHSSolution::neutralSkyDisplayLevel() const {
    const Curve c = curve();
    return contrastCurve(c.value(neutralSkyLuminance), c.value(darkSkyLuminance), contrast);
}

GHSSolution solveGHS(const GHSStats& stats, double skyTarget, double colorGrip, double blackPoint,
                     double dustContrast) {
    const auto& levels = stats.skyReference.levels;
    if (levels.size() < 3) throw PreconditionError("GHS statistics need three sky levels.");

    const double dust = clampedOrZero(dustContrast, 0, 1);
    GHSAnchors a = stats.anchors;
    if (stats.baseAnchors && dust > 0) {
        const GHSAnchors& base = *stats.baseAnchors;
        // A full blend copies the base, avoiding the rounding of the interpolation below.
        if (dust >= 1) {
            a = base;
        } else {
            a.sky = a.sky + dust * (base.sky - a.sky);
            a.flank = a.flank + dust * (base.flank - a.flank);
            a.low = a.low + dust * (base.low - a.low);
            a.darkSky = a.darkSky + dust * (base.darkSky - a.darkSky);
        }
    }

    // The black point is a fraction of the blended sky anchor: 0.5 with a sky of 0.03 gives 0.015.
    // NaN and negative values give 0.
    const double fraction = blackPoint > 0 ? std::min(blackPoint, blackPointCeiling) : 0.0;
    const double bp = fraction * a.sky;
    // The anchors are shifted first because the chain sees its input only after the black point is
    // removed.
    const GHSBasis basis = ghsBasis(a.withBlackPoint(bp));
    const double target = std::isnan(skyTarget) ? 0.05 : std::clamp(skyTarget, 0.05, 0.35);
    const GHSCurve pass2 = GHSCurve::solveD(basis.sky, target, 3, basis.flank, 0.9);

    const LuminanceWeights& w = stats.weights;
    // Both sky luminances are stored before the black point is removed, since curve() removes it
    // itself. The dark sky comes from the base anchors whenever they exist, whatever the dust
    // contrast.
    GHSSolution solution{
        .gains = stats.gains,
        .offsets = stats.offsets,
        .grip = clampedOrZero(colorGrip, 0, 1),
        .weights = w,
        .blackPoint = bp,
        .blackLevel = 0,
        .contrast = 1,
        .darkSkyLuminance = stats.baseAnchors ? stats.baseAnchors->darkSky : stats.anchors.darkSky,
        .neutralSkyLuminance = w.r * levels[0] + w.g * levels[1] + w.b * levels[2],
        .chain = GHSChainOf<GHSCurve>{basis.pass1, basis.blackPoint, pass2},
    };
    return solution;
}

std::vector<float> applyGHS(const ImageBuffer& image, const GHSSolution& solution,
                            const StretchEvaluation& evaluation, bool boundHighlights,
                            const CancellationToken& cancellation) {
    return applySolved(image, solution, evaluation, boundHighlights, cancellation);
}

}  // namespace Stretch

}  // namespace velnor
