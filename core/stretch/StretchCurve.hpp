#pragma once
#include <algorithm>
#include <cmath>
#include <concepts>

namespace velnor {

/// A tone curve: maps an input level to an output level. Curves nest: each
/// wrapper below holds an inner curve of any conforming type and is itself one.
template <class C>
concept StretchCurve = requires(const C& curve, double x) {
    { curve.value(x) } -> std::convertible_to<double>;
};

/// The flat stretch's curve: a normalised arcsinh that maps 0 to 0 and 1 to 1.
/// value(x) = (asinh(d x + knee) - asinh(knee)) / (asinh(d + knee) - asinh(knee))
/// for d > 0, and x itself for d <= 0.
class NormalizedAsinh {
public:
    NormalizedAsinh(double d, double knee)
        : d_(d), knee_(knee), asinhKnee_(std::asinh(knee)), range_(std::asinh(d + knee) - std::asinh(knee)) {}

    double d() const { return d_; }
    double knee() const { return knee_; }

    double value(double x) const {
        if (!(d_ > 0)) return x;
        return (std::asinh(d_ * x + knee_) - asinhKnee_) / range_;
    }

private:
    double d_;
    double knee_;
    double asinhKnee_;
    double range_;
};

/// Input black point: the inner curve sees t = (x - blackPoint) / max(1 - blackPoint, 1e-9),
/// with t replaced by 0 when negative or not a number.
template <StretchCurve C>
struct HMSTransfer {
    double blackPoint;
    C curve;

    double value(double x) const {
        double t = (x - blackPoint) / std::max(1 - blackPoint, 1e-9);
        if (!(t >= 0)) t = 0;
        return curve.value(t);
    }
};
template <class C>
HMSTransfer(double, C) -> HMSTransfer<C>;

/// Output black level: y = curve(x) becomes (y - level) / max(1 - level, 1e-9)
/// (0 when negative or not a number) when level > 0; y itself otherwise.
template <StretchCurve C>
struct OutputBlackPoint {
    double level;
    C curve;

    double value(double x) const {
        const double y = curve.value(x);
        if (!(level > 0)) return y;
        const double r = (y - level) / std::max(1 - level, 1e-9);
        return r >= 0 ? r : 0.0;
    }
};
template <class C>
OutputBlackPoint(double, C) -> OutputBlackPoint<C>;

/// Blend with the identity: x + strength (curve(x) - x). Strength 0 is the
/// identity; strength 1 or more (or not a number) is the curve itself.
template <StretchCurve C>
struct IdentityBlend {
    double strength;
    C curve;

    double value(double x) const {
        if (!(strength < 1)) return curve.value(x);
        return x + strength * (curve.value(x) - x);
    }
};
template <class C>
IdentityBlend(double, C) -> IdentityBlend<C>;

}  // namespace velnor
