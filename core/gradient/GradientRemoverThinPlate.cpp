// The thin-plate sky model: a smoothing thin-plate spline on a coarse knot
// lattice, fitted robustly per channel and applied through a 32-pixel
// correction lattice with bilinear interpolation.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/gradient/GradientRemover.hpp"

namespace velnor {

namespace {

constexpr std::int64_t kLatticeStep = 32;

// Takes the squared distance, so 0.5·d2·ln(d2) equals r²·ln r without a square root. At d2 = 0 the
// logarithm is −inf and the product would be NaN; the guard returns the limit, 0, for a box centre
// lying exactly on a knot. Values are negative below distance 1: d2 = 0.25 gives about −0.173.
inline double kernel(double d2) { return d2 > 0 ? 0.5 * d2 * std::log(d2) : 0.0; }

// Fixes the coefficient order of a model: constant, u, v, then one kernel term per knot in knot
// order. A model only makes sense with rows built from the same knots and the same scale it was
// fitted with.
std::vector<double> designRow(double u, double v, std::span<const GradientRemover::Knot> knots, double scale) {
    std::vector<double> row;
    row.reserve(3 + knots.size());
    row.push_back(1.0);
    row.push_back(u);
    row.push_back(v);
    for (const auto& knot : knots) {
        const double du = u - knot.u;
        const double dv = v - knot.v;
        row.push_back(kernel(du * du + dv * dv) / scale);
    }
    return row;
}

// Sums over the shorter of the two lengths, so coefficients without a partner count as zero.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

// Spans [−1, 1] in both directions with about one knot cell per four boxes, rows outermost. Ten
// columns give (10 + 3) / 4 = 3 cells and four knots at u = −1, −1/3, 1/3 and 1. The minimum of
// one cell keeps the divisions by kc and kr valid.
std::vector<GradientRemover::Knot> GradientRemover::thinPlateKnots(int columns, int rows) {
    const int kc = std::max(1, (columns + 3) / 4);
    const int kr = std::max(1, (rows + 3) / 4);
    std::vector<Knot> knots;
    knots.reserve(static_cast<std::size_t>((kc + 1) * (kr + 1)));
    for (int i = 0; i <= kr; ++i)
        for (int l = 0; l <= kc; ++l)
            knots.push_back(Knot{2.0 * l / kc - 1.0, 2.0 * i / kr - 1.0});
    return knots;
}

// Solves weighted least squares through the normal equations, with a penalty on the masked
// coefficients only. Missing weights count as 1.
std::vector<double> GradientRemover::fitLinearRidged(const Rows& rows, std::span<const double> z,
                                                     const std::optional<std::vector<double>>& weights,
                                                     const std::vector<bool>& ridgeMask, double lambda) {
    const std::size_t p = rows.empty() ? 0 : rows.front().size();
    if (z.size() != rows.size() || (weights && weights->size() != rows.size()) || ridgeMask.size() < p)
        throw PreconditionError("A ridged fit needs one target and weight per row and one mask flag per coefficient.");
    std::vector<double> a(p * p, 0.0), b(p, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& r = rows[i];
        if (r.size() < p) throw PreconditionError("Every design row of a fit must hold all coefficients.");
        const double w = weights ? (*weights)[i] : 1.0;
        for (std::size_t j = 0; j < p; ++j) {
            const double wr = w * r[j];
            b[j] += wr * z[i];
            double* aRow = a.data() + j * p;
            // Only the upper triangle is accumulated, because the matrix is symmetric; the loop
            // after the sums mirrors it so that the solver receives the full matrix.
            for (std::size_t k = j; k < p; ++k) aRow[k] += wr * r[k];
        }
    }
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < j; ++k) a[j * p + k] = a[k * p + j];
    double diagonalSum = 0.0;
    std::size_t masked = 0;
    for (std::size_t i = 0; i < p; ++i)
        if (ridgeMask[i]) {
            diagonalSum += a[i * p + i];
            ++masked;
        }
    if (masked > 0) {
        // The penalty is relative to the mean masked diagonal, so multiplying all weights by one
        // factor leaves the solution unchanged. Masked diagonals 2 and 4 with lambda 0.1 add 0.3
        // to each.
        const double ridge = diagonalSum / static_cast<double>(masked) * lambda;
        for (std::size_t i = 0; i < p; ++i)
            if (ridgeMask[i]) a[i * p + i] += ridge;
    }
    return solveNormal(std::move(a), std::move(b), static_cast<int>(p));
}

// Starts from an unweighted fit and then refits eight times, each time with weights taken from the
// previous model's residuals. The design rows do not change between passes and are built once.
std::vector<double> GradientRemover::fitThinPlate(std::span<const double> us, std::span<const double> vs,
                                                  std::span<const double> z, std::span<const Knot> knots,
                                                  double smoothing, double kernelScale, double floor) {
    const std::size_t n = us.size();
    Rows rows;
    rows.reserve(n);
    for (std::size_t k = 0; k < n; ++k) rows.push_back(designRow(us[k], vs[k], knots, kernelScale));
    std::vector<bool> mask(3 + knots.size(), true);
    // Constant and slopes stay unpenalised, so a plain tilted plane costs nothing and smoothing
    // acts on the bending terms alone.
    mask[0] = mask[1] = mask[2] = false;

    std::vector<double> model = fitLinearRidged(rows, z, std::nullopt, mask, smoothing);
    std::optional<std::vector<double>> weights(std::in_place, n, 0.0);
    for (int pass = 0; pass < 8; ++pass) {
        for (std::size_t k = 0; k < n; ++k) {
            // Dividing by |e| turns the squared loss into an absolute one, and the 0.25/0.75 split
            // draws the surface towards the lower quartile, so bright boxes pull less. With floor
            // 0.001, e = 0.01 weighs 25, e = −0.01 weighs 75, and e = 0 is capped at 250 instead
            // of dividing by zero.
            const double e = z[k] - dot(rows[k], model);
            (*weights)[k] = (e >= 0 ? 0.25 : 0.75) / std::max(std::abs(e), floor);
        }
        model = fitLinearRidged(rows, z, weights, mask, smoothing);
    }
    return model;
}

// Needs at least one box, since the medians below read element n / 2, and at least n entries in
// each channel of medians. The input image is left untouched.
ImageBuffer GradientRemover::removeThinPlate(const ImageBuffer& image, std::span<const float> lum,
                                             std::span<const double> us, std::span<const double> vs,
                                             const Channels& medians, double smoothing, const Log& log,
                                             const CancellationToken& cancellation) const {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    const std::size_t n = us.size();

    // 1. Knots from the full grid's extent.
    const std::int64_t bw = std::min<std::int64_t>(boxSize, W);
    const std::int64_t bh = std::min<std::int64_t>(boxSize, H);
    // Rounds up so a partial box at the far side counts: width 1000 with boxes of 300 gives 4
    // columns. The knots thus depend on the frame, not on which boxes survived.
    const std::int64_t columns = (W + bw - 1) / bw;
    const std::int64_t rows = (H + bh - 1) / bh;
    const std::vector<Knot> knots = thinPlateKnots(static_cast<int>(columns), static_cast<int>(rows));
    const std::size_t m = knots.size();

    // 2. Kernel scale: the mean kernel magnitude over boxes and knots.
    double kernelSum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        for (const auto& knot : knots) {
            const double du = us[k] - knot.u, dv = vs[k] - knot.v;
            kernelSum += std::abs(kernel(du * du + dv * dv));
        }
    // Dividing by this mean brings the kernel columns to an average magnitude of 1, comparable
    // with the constant and slope columns. The lower bound avoids a division by zero.
    const double scale = std::max(kernelSum / static_cast<double>(n * m), 1e-12);

    // 3. Residual floor from the green levels.
    std::vector<double> green(medians[1].begin(), medians[1].begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(green.begin(), green.end());
    // One floor serves all three channels: a thousandth of the median green level, so 0.2 gives
    // 0.0002.
    const double floor = std::max(0.001 * green[n / 2], 1e-12);

    // 4. Robust fit and pedestal per channel.
    std::array<std::vector<double>, 3> models;
    std::array<double, 3> pedestal{};
    for (std::size_t c = 0; c < 3; ++c) {
        // The fit takes no token, so cancellation is noticed between channels.
        cancellation.checkCancellation();
        models[c] = fitThinPlate(us, vs, std::span<const double>(medians[c].data(), n), knots, smoothing, scale, floor);
        std::vector<double> values(n);
        for (std::size_t k = 0; k < n; ++k) values[k] = dot(designRow(us[k], vs[k], knots, scale), models[c]);
        std::sort(values.begin(), values.end());
        // The pedestal is the median of the fitted surface at the boxes. Subtracting model minus
        // pedestal therefore flattens the sky around its typical level instead of taking it to
        // zero.
        pedestal[c] = values[n / 2];
    }

    // 5. Log before the pixels change.
    if (log)
        log(fmt::format("Gradient removed, thin-plate ({} sky boxes, {} knots, smoothing {:.3f}, pedestal "
                        "{:.4f}/{:.4f}/{:.4f})",
                        n, m, smoothing, pedestal[0], pedestal[1], pedestal[2]));

    // 6. Correction lattice, one node every 32 pixels and one past the frame.
    const std::int64_t nx = (W - 1) / kLatticeStep + 2;
    // The extra node gives the last pixel a right and lower neighbour. For H = 100 this is 99 / 32
    // + 2 = 5 nodes, at 0 to 128, and row 99 lies between nodes 3 and 4.
    const std::int64_t ny = (H - 1) / kLatticeStep + 2;
    std::array<std::vector<float>, 3> lattice;
    for (auto& l : lattice) l.resize(static_cast<std::size_t>(nx * ny));
    for (std::int64_t j = 0; j < ny; ++j) {
        // Adding half a pixel evaluates the node at a pixel centre, so at a node's own pixel the
        // interpolation returns the node value exactly.
        const double v = ((static_cast<double>(kLatticeStep * j) + 0.5) / static_cast<double>(H)) * 2.0 - 1.0;
        for (std::int64_t i = 0; i < nx; ++i) {
            const double u = ((static_cast<double>(kLatticeStep * i) + 0.5) / static_cast<double>(W)) * 2.0 - 1.0;
            const std::vector<double> row = designRow(u, v, knots, scale);
            for (std::size_t c = 0; c < 3; ++c)
                lattice[c][static_cast<std::size_t>(j * nx + i)] = static_cast<float>(dot(row, models[c]) - pedestal[c]);
        }
    }

    // 7. Bilinear correction of every live pixel.
    Samples out = copiedFloats(image.pixels);
    // Rows are absolute and both spans are indexed from the start of the frame, so chunks write
    // disjoint rows.
    ParallelRows::map(
        lum, std::span<float>(out), H, cancellation, 64, Parallelism::full,
        [&](std::span<const float> live, std::span<float> dst, std::int64_t begin, std::int64_t end) {
            for (std::int64_t y = begin; y < end; ++y) {
                const std::int64_t jy = y / kLatticeStep;
                const float fy = static_cast<float>(y % kLatticeStep) / static_cast<float>(kLatticeStep);
                for (std::int64_t x = 0; x < W; ++x) {
                    // The negated test also skips a NaN mask value.
                    if (!(live[static_cast<std::size_t>(y * W + x)] > 0)) continue;
                    const std::int64_t ix = x / kLatticeStep;
                    const float fx = static_cast<float>(x % kLatticeStep) / static_cast<float>(kLatticeStep);
                    // Index a is the upper left node of the pixel's cell and b the one below it.
                    // Pixel x = 40 has ix = 1 and fx = 0.25.
                    const std::size_t a = static_cast<std::size_t>(jy * nx + ix);
                    const std::size_t b = a + static_cast<std::size_t>(nx);
                    float* px = dst.data() + 3 * (y * W + x);
                    for (std::size_t c = 0; c < 3; ++c) {
                        const float* L = lattice[c].data();
                        const float top = L[a] + fx * (L[a + 1] - L[a]);
                        const float bottom = L[b] + fx * (L[b + 1] - L[b]);
                        const float correction = top + fy * (bottom - top);
                        const float value = px[c] - correction;
                        // The comparison is false for NaN too, which is stored as 0 like a
                        // negative result.
                        px[c] = value > 0 ? value : 0.0f;
                    }
                }
            }
        });
    return ImageBuffer(W, H, std::move(out));
}

}  // namespace velnor
