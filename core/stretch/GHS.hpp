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

/// One generalized hyperbolic stretch curve: stretch factor `d` (0 or less: the
/// identity), hyperbolic shape `b`, symmetry point `sp` and highlight protection
/// point `hp` (above it the curve continues as a straight line), in input units.
class GHSCurve {
public:
    GHSCurve(double d, double b, double sp, double hp);

    double d() const { return d_; }
    double b() const { return b_; }
    double sp() const { return sp_; }
    double hp() const { return hp_; }

    /// The unnormalised curve.
    double raw(double x) const;

    /// The curve normalised so that 0 maps to 0 and 1 to 1 (the identity when
    /// raw(0) is not below raw(1)).
    double value(double x) const {
        if (!(raw0_ < raw1_)) return x;
        return (raw(x) - raw0_) / (raw1_ - raw0_);
    }

    /// The curve with the given b, sp and hp whose normalised value at `x` is
    /// `target` (200 steps of geometric bisection of d in 1e-6 ... 1e12). The
    /// identity (d = 0) when not 0 < x < 1 and x < target.
    static GHSCurve solveD(double x, double target, double b, double sp, double hp);

    bool operator==(const GHSCurve& other) const {
        return d_ == other.d_ && b_ == other.b_ && sp_ == other.sp_ && hp_ == other.hp_;
    }

private:
    double d_, b_, sp_, hp_;
    // Powers at the highlight protection point, and the curve's ends.
    double hpPower_ = 0, hpSlope_ = 0;
    double raw0_ = 0, raw1_ = 0;
};

/// Two passes with a black-point reset between them:
/// pass2((pass1(x) - blackPoint) / max(1 - blackPoint, 1e-9)), the inner level
/// never below 0. Nothing clamps the result above.
template <StretchCurve C>
struct GHSChainOf {
    C pass1;
    double blackPoint;
    C pass2;

    double value(double x) const {
        const double y = pass1.value(x);
        double t = (y - blackPoint) / std::max(1 - blackPoint, 1e-9);
        if (!(t >= 0)) t = 0;
        return pass2.value(t);
    }

    bool operator==(const GHSChainOf&) const = default;
};

/// A curve read from its bend on: value(t) = curve(knee + t max(1 - knee, 1e-9)).
/// Behind an `HMSTransfer` at the knee it is the curve again, with the levels
/// at and below the knee sent to t = 0.
template <StretchCurve C>
struct FromKnee {
    double knee;
    C curve;

    double value(double t) const { return curve.value(knee + t * std::max(1 - knee, 1e-9)); }

    bool operator==(const FromKnee&) const = default;
};

/// Four levels of weighted luminance: the 50th (`sky`), 15th (`flank`), 0.01th
/// (`low`) and 25th (`darkSky`) percentiles.
struct GHSAnchors {
    double sky = 0;
    double flank = 0;
    double low = 0;
    double darkSky = 0;

    bool operator==(const GHSAnchors&) const = default;

    /// Anchors from an ascending, non-empty list of luminance samples.
    static GHSAnchors fromSorted(const std::vector<double>& sortedLum);

    /// The anchors after an input black point: each level v becomes
    /// max(0, (v - bp) / max(1 - bp, 1e-9)).
    GHSAnchors withBlackPoint(double bp) const;
};

/// The first pass fitted to a set of anchors, and the anchors after it.
struct GHSBasis {
    GHSCurve pass1;
    /// The `low` anchor after pass 1.
    double blackPoint;
    /// The sky and flank anchors after pass 1 and the black-point reset.
    double sky;
    double flank;
};

/// What the generalized hyperbolic stretch measures once per image, trim and weights.
struct GHSStats {
    std::vector<double> gains;
    /// Subtracted after the gains.
    std::vector<double> offsets;
    LuminanceWeights weights;
    /// Measured on the statistics image.
    GHSAnchors anchors;
    /// Measured on the second image given to the collector, if any.
    std::optional<GHSAnchors> baseAnchors;
    SkyReference skyReference;
    /// The per-channel trim the gains include.
    std::vector<double> balanceTrim;

    bool operator==(const GHSStats&) const = default;
};

/// A solved two-pass generalized hyperbolic stretch. Its curve is
/// OutputBlackPoint(blackLevel, HMSTransfer(blackPoint, chain)).
struct GHSSolution {
    using Curve = OutputBlackPoint<HMSTransfer<GHSChainOf<GHSCurve>>>;
    using TableCurve = OutputBlackPoint<HMSTransfer<CurveTable<FromKnee<GHSChainOf<GHSCurve>>>>>;

    std::vector<double> gains;
    std::vector<double> offsets;
    /// Colour grip, 0 ... 1.
    double grip;
    LuminanceWeights weights;
    /// Absolute input black point.
    double blackPoint;
    /// Output black level; 0 when solved.
    double blackLevel = 0;
    /// Output contrast slope; 1 when solved.
    double contrast = 1;
    double darkSkyLuminance;
    double neutralSkyLuminance;
    GHSChainOf<GHSCurve> chain;

    bool operator==(const GHSSolution&) const = default;

    /// The exact curve.
    Curve curve() const;
    /// The same nest with the two passes and the reset between them read from
    /// one table of the chain: one lookup per evaluation instead of two and the
    /// reset's division (the input black point and output level stay exact).
    /// The table starts at the chain's knee, the input whose first pass reaches
    /// the reset's black point: below it the chain is flat, and the bend falls
    /// on the table's first, exact sample instead of inside an interval. The
    /// input black point and the knee make one transfer, at the level
    /// blackPoint + knee (1 - blackPoint).
    TableCurve tableCurve() const;

    /// The curve's value at the dark sky: the pivot of the output contrast.
    double skyDisplayLevel() const;
    /// The display level of the neutral sky reference, output contrast included.
    double neutralSkyDisplayLevel() const;
};

/// The first pass fitted to the anchors: the sky anchor maps to 0.1 (b = 8,
/// symmetry at the flank, protection from 0.95), then the low anchor becomes the
/// black point.
GHSBasis ghsBasis(const GHSAnchors& anchors);

/// Measures the GHS statistics: gains and offsets of the flat stretch (its
/// statistics measured on `anchorsFrom` when given, gains on `image`), and the
/// luminance anchors of `image` and, when given, of `anchorsFrom` (`baseAnchors`).
/// None when the image has fewer than 100 samples of positive luminance or the
/// flat statistics are missing. Throws only `CancellationError`.
std::optional<GHSStats> collectGHSStats(const ImageBuffer& image, const ImageBuffer* anchorsFrom,
                                        const LuminanceWeights& weights, const std::vector<double>& balanceTrim,
                                        const CancellationToken& cancellation);
/// As above, never cancelled.
std::optional<GHSStats> collectGHSStats(const ImageBuffer& image, const ImageBuffer* anchorsFrom,
                                        const LuminanceWeights& weights, const std::vector<double>& balanceTrim);

/// Solves the two passes so that the sky lands on the sky target (clamped to
/// 0.05 ... 0.35); colour grip clamped to 0 ... 1, black point to 0 ... 0.95 of the
/// sky anchor, dust contrast to 0 ... 1. Black level 0 and contrast 1. Never fails.
GHSSolution solveGHS(const GHSStats& stats, double skyTarget, double colorGrip, double blackPoint,
                     double dustContrast);

/// Renders `image` with a GHS solution through the stretch kernel. A cancelled
/// `cancellation` stops it with `CancellationError`.
std::vector<float> applyGHS(const ImageBuffer& image, const GHSSolution& solution,
                            const StretchEvaluation& evaluation, bool boundHighlights,
                            const CancellationToken& cancellation = CancellationToken::none);

/// Collects, solves and applies in one call (exact curve, all cores). Statistics
/// come from `statsFrom` when given (anchors then from `image`); without
/// statistics the image's own pixel values are returned.
std::vector<float> ghsStretch(const ImageBuffer& image, double skyTarget, double colorGrip, double blackPoint,
                              double blackLevel, double contrast, double dustContrast, const ImageBuffer* statsFrom,
                              const LuminanceWeights& weights, const std::vector<double>& balanceTrim,
                              bool boundHighlights);

}  // namespace Stretch

}  // namespace velnor
