// The numerical tools every sky surface is fitted with: design rows, the
// normal-equation solver, weighted and quantile least squares, and the colour
// cast. Inputs are one value per sky box and at most a few dozen unknowns.
#include <algorithm>
#include <cmath>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"

namespace velnor {

namespace {

// The Rec. 709 luminance weights; they add up to 1, so a grey value keeps its level as luminance.
constexpr double kRec709R = 0.2126;
constexpr double kRec709G = 0.7152;
constexpr double kRec709B = 0.0722;

// A·x accumulated into the normal equations; only the upper triangle is summed
// and then mirrored.
void accumulateNormal(const GradientRemover::Rows& rows, std::span<const double> z, const double* weights,
                      std::size_t n, std::vector<double>& a, std::vector<double>& b) {
    // Assigning sets the size as well as the zeros, so callers may pass vectors they have just
    // moved from, as the colour-cast loop does.
    a.assign(n * n, 0.0);
    b.assign(n, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& r = rows[i];
        // A null weight pointer means every row counts once.
        const double w = weights ? weights[i] : 1.0;
        const double zi = z[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double wr = w * r[j];
            b[j] += zi * wr;
            double* aRow = a.data() + j * n;
            for (std::size_t k = j; k < n; ++k) aRow[k] += wr * r[k];
        }
    }
    // The solver reads below the diagonal when it picks pivots and eliminates, so the lower half
    // has to be filled in.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < j; ++k) a[j * n + k] = a[k * n + j];
}

double dot(const std::vector<double>& row, const std::vector<double>& beta) {
    double s = 0.0;
    const std::size_t n = std::min(row.size(), beta.size());
    for (std::size_t j = 0; j < n; ++j) s += beta[j] * row[j];
    return s;
}

}  // namespace

// Lists the monomials by rising total degree and, within a degree, by falling power of u: degree 2
// gives 1, u, v, u², uv, v². Fitted coefficients are stored in this order, so it must agree with
// what `GradientSurface::polynomial` evaluates.
std::vector<double> GradientRemover::terms(double u, double v, int degree) {
    if (degree < 0) throw PreconditionError("A polynomial degree cannot be negative.");
    std::vector<double> up(static_cast<std::size_t>(degree) + 1, 1.0), vp(up.size(), 1.0);
    for (int i = 1; i <= degree; ++i) {
        up[static_cast<std::size_t>(i)] = up[static_cast<std::size_t>(i) - 1] * u;
        vp[static_cast<std::size_t>(i)] = vp[static_cast<std::size_t>(i) - 1] * v;
    }
    std::vector<double> out;
    out.reserve(GradientSurface::termCount(degree));
    for (int t = 0; t <= degree; ++t)
        for (int k = 0; k <= t; ++k)
            out.push_back(up[static_cast<std::size_t>(t - k)] * vp[static_cast<std::size_t>(k)]);
    return out;
}

// The degree is not passed along but recovered from the number of coefficients, so the list must
// be a complete set as built by `terms`. An empty list counts as a surface of zero.
double GradientRemover::evalPoly(std::span<const double> c, double u, double v) {
    if (c.empty()) return 0.0;
    return GradientSurface::polynomial(c, GradientSurface::degreeForCount(c.size()), u, v);
}

std::vector<double> GradientRemover::boundaryTerms(double u, double v) {
    const auto t = GradientSurface::boundaryTerms(u, v);
    return std::vector<double>(t.begin(), t.end());
}

double GradientRemover::evalBoundary(std::span<const double> b, double u, double v) {
    return GradientSurface::boundaryValue(b, u, v);
}

// Gaussian elimination with row pivoting, then back substitution. Matrix and right-hand side are
// taken by value because both are overwritten on the way.
std::vector<double> GradientRemover::solveNormal(std::vector<double> a, std::vector<double> rhs, int nSigned) {
    if (nSigned <= 0) return {};
    const std::size_t n = static_cast<std::size_t>(nSigned);
    if (a.size() < n * n || rhs.size() < n)
        throw PreconditionError("A normal system must hold n × n matrix and n right-hand values.");
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pivotRow = i;
        double best = std::abs(a[i * n + i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double candidate = std::abs(a[j * n + i]);
            if (candidate > best) {
                best = candidate;
                pivotRow = j;
            }
        }
        // The right-hand value has to move with its row, or the equations would be mixed up.
        if (pivotRow != i) {
            for (std::size_t k = 0; k < n; ++k) std::swap(a[i * n + k], a[pivotRow * n + k]);
            std::swap(rhs[i], rhs[pivotRow]);
        }
        const double p = a[i * n + i];
        // NaN pivots take the fallback as well: a non-finite system never yields a solution.
        if (!(std::abs(p) > 1e-12)) {
            // With no usable pivot only the first coefficient is kept. For polynomial rows that is
            // the constant, and if row 0 was not swapped and no ridge was added, it equals the
            // weighted mean of the targets: 1, 2 and 6 with equal weights give 9 / 3 = 3.
            std::vector<double> flat(n, 0.0);
            flat[0] = rhs[0] / std::max(a[0], 1e-12);
            return flat;
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            const double f = a[j * n + i] / p;
            if (f == 0.0) continue;
            for (std::size_t k = i; k < n; ++k) a[j * n + k] -= f * a[i * n + k];
            rhs[j] -= f * rhs[i];
        }
    }
    std::vector<double> x(n, 0.0);
    // The index is tested before it is decremented, so the body sees n - 1 down to 0 and the
    // unsigned counter never wraps inside it. Each unknown needs those after it, hence the
    // backward order.
    for (std::size_t ii = n; ii-- > 0;) {
        double s = rhs[ii];
        for (std::size_t k = ii + 1; k < n; ++k) s -= a[ii * n + k] * x[k];
        x[ii] = s / a[ii * n + ii];
    }
    return x;
}

std::vector<double> GradientRemover::fitLinear(const Rows& rows, std::span<const double> z,
                                               const std::optional<std::vector<double>>& weights, double ridge) {
    // The first row sets the number of unknowns; longer rows are accepted and their extra values
    // ignored. Without rows there are no unknowns and the result is empty.
    const std::size_t n = rows.empty() ? 0 : rows.front().size();
    if (z.size() != rows.size() || (weights && weights->size() != rows.size()))
        throw PreconditionError("A fit needs one target and one weight per design row.");
    for (const auto& r : rows)
        if (r.size() < n) throw PreconditionError("Every design row of a fit must hold all coefficients.");
    std::vector<double> a, b;
    accumulateNormal(rows, z, weights ? weights->data() : nullptr, n, a, b);
    // The ridge is added to the whole diagonal, the constant's entry included. A value such as
    // 1e-9 lies above the solver's pivot limit of 1e-12, so nearly dependent columns can still be
    // solved instead of dropping to a flat surface.
    if (ridge > 0)
        for (std::size_t j = 0; j < n; ++j) a[j * n + j] += ridge;
    return solveNormal(std::move(a), std::move(b), static_cast<int>(n));
}

// Reaches a quantile fit by repeated weighted least squares. Dividing the weight by the residual's
// size turns its square into a plain absolute value, so each pass comes closer to the asymmetric
// absolute error that defines the `tau` quantile.
std::vector<double> GradientRemover::fitQuantile(const Rows& rows, std::span<const double> z, double tau,
                                                 int iterations, double ridge) {
    // The unweighted fit supplies the first residuals; with zero iterations it is also the result.
    std::vector<double> beta = fitLinear(rows, z, std::nullopt, ridge);
    std::optional<std::vector<double>> weights(std::in_place, rows.size(), 0.0);
    for (int pass = 0; pass < iterations; ++pass) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // With tau 0.25, a box 0.02 above the surface weighs 0.25 / 0.02 = 12.5 and one 0.02
            // below weighs 37.5, so the surface settles low, with roughly a quarter of the boxes
            // beneath it. The floor of 1e-4 caps the weight of boxes the surface passes through.
            const double e = z[i] - dot(rows[i], beta);
            (*weights)[i] = (e >= 0 ? tau : 1.0 - tau) / std::max(std::abs(e), 1e-4);
        }
        beta = fitLinear(rows, z, weights, ridge);
    }
    return beta;
}

// Each point holds u, v and the level, in that order. There is no ridge here, so too few or badly
// placed points end in the solver's flat fallback.
std::vector<double> GradientRemover::fitPolyQuantile(std::span<const std::array<double, 3>> points, int degree,
                                                     double tau, int iterations) {
    Rows rows;
    std::vector<double> z;
    rows.reserve(points.size());
    z.reserve(points.size());
    for (const auto& p : points) {
        rows.push_back(terms(p[0], p[1], degree));
        z.push_back(p[2]);
    }
    return fitQuantile(rows, z, tau, iterations, 0.0);
}

// Fits, per channel, the smooth colour left after the channel models are taken away, once the part
// that merely follows the pedestal's own colour is removed. The spread and mean of each fitted
// cast are then measured at the boxes.
GradientRemover::ColorCast GradientRemover::fitColorCast(std::span<const double> us, std::span<const double> vs,
                                                         const Channels& medians, const Channels& models,
                                                         std::span<const double> pedestal, int degree, double tau,
                                                         int iterations) {
    const std::size_t n = us.size();
    if (vs.size() != n || medians.size() < 3 || models.size() < 3 || pedestal.size() < 3 || n == 0)
        throw PreconditionError("A colour-cast fit needs three channels and at least one box.");
    for (std::size_t c = 0; c < 3; ++c)
        if (medians[c].size() < n) throw PreconditionError("A colour-cast fit needs a level per box and channel.");

    ColorCast cast;
    const double P = kRec709R * pedestal[0] + kRec709G * pedestal[1] + kRec709B * pedestal[2];
    // The targets below divide by the pedestal's luminance, so a nearly black pedestal returns the
    // cast as constructed, without a fit.
    if (P <= 1e-4) return cast;

    std::array<std::vector<double>, 3> targets;
    for (auto& t : targets) t.resize(n);
    std::vector<double> w0(n);
    Rows rows;
    rows.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::array<double, 3> r{};
        for (std::size_t c = 0; c < 3; ++c) r[c] = medians[c][k] - evalPoly(models[c], us[k], vs[k]);
        const double L = kRec709R * r[0] + kRec709G * r[1] + kRec709B * r[2];
        // Takes off a brightness change in the pedestal's colour, leaving targets whose weighted
        // luminance is zero. With a grey pedestal, residuals 0.03, 0.01, 0.01 have luminance
        // 0.014252 and become 0.015748, -0.004252, -0.004252.
        for (std::size_t c = 0; c < 3; ++c) targets[c][k] = r[c] - L * pedestal[c] / P;
        // The same quantile weighting as in `fitQuantile`, taken from the luminance residual: for
        // a tau below 0.5, boxes brighter than the models count less.
        w0[k] = (L >= 0 ? tau : 1.0 - tau) / std::max(std::abs(L), 1e-4);
        rows.push_back(terms(us[k], vs[k], degree));
    }

    std::vector<double> w = w0;
    const std::size_t nTerms = rows.front().size();
    std::vector<double> a, b;
    for (int pass = 0; pass < iterations; ++pass) {
        // All three channels share rows and weights within a pass, so the fitted casts, like their
        // targets, cancel out in luminance up to rounding. Separate weights per channel would
        // break this.
        for (std::size_t c = 0; c < 3; ++c) {
            accumulateNormal(rows, targets[c], w.data(), nTerms, a, b);
            cast.models[c] = solveNormal(std::move(a), std::move(b), static_cast<int>(nTerms));
        }
        for (std::size_t k = 0; k < n; ++k) {
            double s = 0.0;
            for (std::size_t c = 0; c < 3; ++c) s += std::abs(targets[c][k] - dot(rows[k], cast.models[c]));
            // Starts from `w0` each time, not from the previous `w`, so the weights do not
            // compound from pass to pass. A box that fits badly in any channel loses weight in all
            // three.
            w[k] = w0[k] / std::max(s, 1e-4);
        }
    }

    for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0.0;
        double lo = 0.0, hi = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double value = evalPoly(cast.models[c], us[k], vs[k]);
            sum += value;
            // The first box sets both limits; starting from zero would turn values between 0.2 and
            // 0.3 into a span of 0.3 instead of 0.1.
            if (k == 0 || value < lo) lo = value;
            if (k == 0 || value > hi) hi = value;
        }
        cast.means[c] = sum / static_cast<double>(n);
        cast.spans[c] = hi - lo;
    }
    return cast;
}

}  // namespace velnor
