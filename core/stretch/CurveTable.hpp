#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/image/Parallel.hpp"
#include "core/stretch/StretchCurve.hpp"

namespace velnor {

/// A 16385-sample table of a tone curve on a warped input axis, for fast
/// approximate evaluation. The axis is packed densely where the curve changes
/// fastest: sample i lies at the input x with x / (x + scale) (scale + 1) 16384 = i,
/// where `scale` is the curve's half-value point (the input it maps to 0.5).
/// Inside (0, 1) the table is interpolated linearly; at 0 it gives its first
/// sample (the exact value); elsewhere the exact curve is used.
template <StretchCurve C>
class CurveTable {
public:
    static constexpr int intervals = 16384;
    static constexpr int sampleCount = intervals + 1;

    /// Builds the table of `curve` (all samples computed now, side by side on
    /// the row loop's workers: a render builds its table before its first pixel).
    explicit CurveTable(C curve) : exact(std::move(curve)), scale(halfValuePoint(exact)) {
        samples.resize(sampleCount);
        ParallelRows::chunkedPerform(sampleCount, 2048, CancellationToken::none, Parallelism::full,
                                     [this](std::int64_t begin, std::int64_t end) {
                                         for (std::int64_t i = begin; i < end; ++i) {
                                             const double t = (static_cast<double>(i) / intervals) / (scale + 1);
                                             const double x = scale * t / (1 - t);
                                             samples[static_cast<std::size_t>(i)] = exact.value(x);
                                         }
                                     });
    }

    /// The tabulated curve; exact at and outside the ends of (0, 1).
    double value(double x) const {
        // The first sample is the exact value at 0, where every level below a black point lands.
        if (x == 0) return samples.front();
        if (!(x > 0 && x < 1)) return exact.value(x);
        const double u = x / (x + scale) * (scale + 1) * intervals;
        // u is positive here, so truncation is its floor (and needs no call into libm).
        const int i = std::min(static_cast<int>(u), intervals - 1);
        const double s0 = samples[static_cast<std::size_t>(i)];
        const double s1 = samples[static_cast<std::size_t>(i) + 1];
        return s0 + (u - i) * (s1 - s0);
    }

    /// The samples as 32-bit floats, in order, for the GPU preview (which also receives `scale`).
    std::vector<float> previewTable() const {
        std::vector<float> table(samples.size());
        std::transform(samples.begin(), samples.end(), table.begin(), [](double v) { return static_cast<float>(v); });
        return table;
    }

    /// The curve itself.
    C exact;
    /// The curve's half-value point.
    double scale;
    /// The 16385 samples, from input 0 to input 1.
    std::vector<double> samples;

private:
    /// The input at which the curve reaches 0.5 (geometric bisection), or 1 when
    /// the curve does not exceed 0.5 at 1.
    static double halfValuePoint(const C& curve) {
        if (!(curve.value(1) > 0.5)) return 1;
        double lo = 1e-12;
        double hi = 1;
        for (int step = 0; step < 60; ++step) {
            const double mid = std::sqrt(lo * hi);
            if (curve.value(mid) < 0.5)
                lo = mid;
            else
                hi = mid;
        }
        return std::sqrt(lo * hi);
    }
};

}  // namespace velnor
