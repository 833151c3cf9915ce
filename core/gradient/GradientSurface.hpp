#pragma once
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// One fitted sky background of the polynomial path: per colour channel a
/// polynomial in the normalised frame coordinates (u, v), an optional
/// correction near the frame's edges, and the pedestal the background is
/// brought to instead of zero.
///
/// Polynomial basis of degree d: for t = 0 … d and k = 0 … t the term
/// u^(t−k)·v^k, i.e. 1; u, v; u², uv, v²; … ((d + 1)(d + 2)/2 terms). A lower
/// degree's list is a prefix of a higher one's.
///
/// Boundary basis (8 terms), with ru = max(0, u − 0.75)², lu = max(0, −0.75 − u)²,
/// rv = max(0, v − 0.75)², lv = max(0, −0.75 − v)²:
/// ru·rv, lu·rv, ru·lv, lu·lv, ru, lu, rv, lv. All vanish where |u| ≤ 0.75 and |v| ≤ 0.75.
struct GradientSurface {
    /// The rectangle of normalised coordinates in which the boundary correction
    /// is held by sky boxes: from the outermost box centres of the fit. Beyond
    /// it the correction keeps the value it has on the rectangle's edge, so a
    /// corner or edge term that only one box pinned down cannot run away where
    /// no box holds it. Unbounded by default.
    struct Extent {
        double uMin = -std::numeric_limits<double>::infinity();
        double uMax = std::numeric_limits<double>::infinity();
        double vMin = -std::numeric_limits<double>::infinity();
        double vMax = std::numeric_limits<double>::infinity();

        /// The smallest rectangle holding every centre (us[k], vs[k]);
        /// unbounded when there are none.
        static Extent of(std::span<const double> us, std::span<const double> vs);
        double u(double value) const { return value < uMin ? uMin : (value > uMax ? uMax : value); }
        double v(double value) const { return value < vMin ? vMin : (value > vMax ? vMax : value); }
    };

    /// Per channel, the polynomial coefficients in basis order.
    std::vector<std::vector<double>> models;
    /// Per channel, 8 boundary coefficients, or an empty list for no correction.
    std::vector<std::vector<double>> boundary;
    /// Per channel, the level a background pixel is brought to.
    std::vector<double> pedestal;

    /// Σ coefficient[i]·term[i] in basis order, stopping after the last
    /// coefficient given or the last term of `degree`, whichever comes first.
    static double polynomial(std::span<const double> coefficients, int degree, double u, double v) {
        if (degree < 0 || coefficients.empty()) return 0.0;
        if (degree > kInlineDegree) return polynomialAnyDegree(coefficients, degree, u, v);
        double up[kInlineDegree + 1], vp[kInlineDegree + 1];
        up[0] = vp[0] = 1.0;
        for (int i = 1; i <= degree; ++i) {
            up[i] = up[i - 1] * u;
            vp[i] = vp[i - 1] * v;
        }
        const std::size_t count = coefficients.size();
        double sum = 0.0;
        std::size_t index = 0;
        for (int t = 0; t <= degree; ++t)
            for (int k = 0; k <= t; ++k) {
                if (index >= count) return sum;
                sum += coefficients[index++] * up[t - k] * vp[k];
            }
        return sum;
    }
    /// The smallest degree whose term count is at least `count` (0 for 0 or 1).
    static int degreeForCount(std::size_t count);
    /// Number of polynomial terms of a degree: (d + 1)(d + 2)/2.
    static std::size_t termCount(int degree) {
        return static_cast<std::size_t>((degree + 1) * (degree + 2) / 2);
    }
    /// The eight boundary basis values at (u, v).
    static std::array<double, 8> boundaryTerms(double u, double v);
    /// The boundary value: 0 unless `coefficients` holds exactly 8 values and
    /// |u| > 0.75 or |v| > 0.75; otherwise Σ b[i]·boundary term i.
    static double boundaryValue(std::span<const double> coefficients, double u, double v);

    /// A copy of `image` with the background taken off every live pixel
    /// (`live` > 0, one value per pixel): pedestal + (value − polynomial − boundary),
    /// the boundary taken at the pixel's coordinates held inside `held` (the
    /// value at the nearest point of the rectangle for a pixel outside it),
    /// never below 0, NaN stored as 0. Other pixels keep their values. Rows are
    /// spread over all cores in chunks of at least 64; throws `CancellationError`
    /// when the token reports cancellation, even after the last row.
    /// Preconditions: `boundary` and `pedestal` have at least as many entries as
    /// `models`, at most 3 models, `live` has one value per pixel.
    ImageBuffer subtracted(const ImageBuffer& image, std::span<const float> live,
                           const CancellationToken& cancellation, const Extent& held) const;
    /// The same with the boundary correction taken wherever the pixel lies.
    ImageBuffer subtracted(const ImageBuffer& image, std::span<const float> live,
                           const CancellationToken& cancellation) const;

private:
    static constexpr int kInlineDegree = 8;
    static double polynomialAnyDegree(std::span<const double> coefficients, int degree, double u, double v);
};

}  // namespace velnor
