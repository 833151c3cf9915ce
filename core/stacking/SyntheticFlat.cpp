/*
 * Estimates from the frames themselves how light falls off from the centre to the corners, and
 * renders that falloff as a flat. Each frame is first reduced to a coarse grid of channel medians;
 * the fit then takes the grids of at least two frames of one size and explains them as a tilted
 * sky plane per frame times one radial profile per channel shared by all frames. A profile that
 * does not look like a lens falloff is refused, and the caller gets no model. The radius is 0 at
 * the centre and 1 at the corner both in the fit and in the rendering, and the two must keep the
 * same scale. Nothing is kept between calls: grids and model pass by value or reference.
 */
#include "core/stacking/SyntheticFlat.hpp"

#include <algorithm>
#include <cmath>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"
#include "core/stacking/RGBCalibration.hpp"

namespace velnor {

namespace {

constexpr std::int64_t cellCount = SyntheticFlat::columns * SyntheticFlat::rows;
// Upper bound on the grids that enter the fit, which keeps its time and memory bounded for long
// sets.
constexpr std::size_t maximumGrids = 60;
constexpr int passes = 8;
// Turns a median absolute deviation into the standard deviation of normally distributed data.
constexpr double robustSigma = 1.4826;

// Element ⌊n/2⌋ of the values sorted ascending (0 for none). Reorders `values`.
double upperMedian(std::vector<double>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // Only the chosen element is put in its sorted place, which is cheaper than a full sort: {4,
    // 1, 3, 2} gives 3, the upper of the two middle values. A NaN would break the ordering this
    // relies on, so the callers collect finite values only.
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

float upperMedian(std::vector<float>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// T(r) for coefficients (c1, c2, c3), evaluated as c1·s + 1 + s·(c2·s) + s·(s·(c3·s)).
double profile(const std::vector<double>& c, double r) {
    // Only even powers of r occur, so the profile is level at the centre and T(0) is exactly 1.
    // With c = (-0.3, 0, 0), r = 0.5 gives s = 0.25 and T = 0.925, and the corner gives 0.7.
    const double s = r * r;
    return c[0] * s + 1.0 + s * (c[1] * s) + s * (s * (c[2] * s));
}

}  // namespace

// The channel and its three coefficients are checked, the radius is not: beyond 1 the polynomial
// is simply extrapolated.
double SyntheticFlat::Model::transmission(int channel, double r) const {
    if (channel < 0 || static_cast<std::size_t>(channel) >= coefficients.size() ||
        coefficients[static_cast<std::size_t>(channel)].size() < 3)
        throw PreconditionError("synthetic flat model has no coefficients for that channel");
    return profile(coefficients[static_cast<std::size_t>(channel)], r);
}

SyntheticFlat::Summary SyntheticFlat::Model::summary() const {
    std::vector<double> corners;
    for (int c = 0; c < 3; ++c) {
        const auto& k = coefficients.at(static_cast<std::size_t>(c));
        // At the corner s is 1, so the profile is the plain sum: (-0.4, 0.1, -0.05) gives 0.65.
        // The `at` calls throw if a channel or a coefficient is absent.
        corners.push_back(k.at(0) + 1.0 + k.at(1) + k.at(2));
    }
    return Summary(std::move(corners), framesUsed);
}

// Takes the median of every fourth pixel in both directions, about one in sixteen, separately for
// each cell and channel. The median keeps stars that cover a small part of a cell from lifting its
// level. A cell without any finite sample gets 0.
SyntheticFlat::Grid SyntheticFlat::measure(const ImageBuffer& frame) {
    const std::int64_t w = frame.width, h = frame.height;
    std::vector<float> medians(static_cast<std::size_t>(cellCount * 3), 0.0f);
    std::vector<float> samples[3];
    for (std::int64_t e = 0; e < rows; ++e) {
        // Multiplying before dividing makes neighbouring cells share their edge, so no row is lost
        // or counted twice: a height of 10 cut into 4 would give the edges 0, 2, 5, 7 and 10.
        const std::int64_t y0 = e * h / rows, y1 = (e + 1) * h / rows;
        for (std::int64_t g = 0; g < columns; ++g) {
            const std::int64_t x0 = g * w / columns, x1 = (g + 1) * w / columns;
            for (auto& s : samples) s.clear();
            for (std::int64_t y = y0; y < y1; y += 4) {
                const float* row = frame.pixels.data() + y * w * 3;
                for (std::int64_t x = x0; x < x1; x += 4)
                    for (int c = 0; c < 3; ++c) {
                        const float v = row[x * 3 + c];
                        if (std::isfinite(v)) samples[c].push_back(v);
                    }
            }
            const std::size_t cell = static_cast<std::size_t>(e * columns + g);
            for (int c = 0; c < 3; ++c) medians[cell * 3 + static_cast<std::size_t>(c)] = upperMedian(samples[c]);
        }
    }
    return Grid(w, h, std::move(medians));
}

// Gives the centre of each cell, in the same row by row order in which `measure` stores its
// medians; the fit pairs the two by index. x and y are scaled by half the width and height, r by
// half the diagonal. In a 600x400 frame, a centre 150 right of and 100 below the middle has x =
// 0.5, y = 0.5 and r = 0.5.
SyntheticFlat::CellGeometry SyntheticFlat::cellGeometry(std::int64_t width, std::int64_t height) {
    CellGeometry geometry;
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    const double halfDiagonal = std::hypot(w, h) / 2.0;
    for (std::int64_t e = 0; e < rows; ++e)
        for (std::int64_t g = 0; g < columns; ++g) {
            const double dx = (static_cast<double>(g) + 0.5) * w / static_cast<double>(columns) - w / 2.0;
            const double dy = (static_cast<double>(e) + 0.5) * h / static_cast<double>(rows) - h / 2.0;
            geometry.x.push_back(dx / (w / 2.0));
            geometry.y.push_back(dy / (h / 2.0));
            geometry.r.push_back(std::hypot(dx, dy) / halfDiagonal);
        }
    return geometry;
}

std::vector<SyntheticFlat::Grid> SyntheticFlat::thinned(const std::vector<Grid>& grids) {
    if (grids.size() <= maximumGrids) return grids;
    std::vector<Grid> picked;
    picked.reserve(maximumGrids);
    // Spreads the picks evenly over the whole set: of 90 grids it takes 0, 1, 3, 4, 6 and so on up
    // to 88. With more than 60 grids the step exceeds 1, so none is picked twice.
    for (std::size_t i = 0; i < maximumGrids; ++i) picked.push_back(grids[i * grids.size() / maximumGrids]);
    return picked;
}

std::optional<SyntheticFlat::Model> SyntheticFlat::fit(const std::vector<Grid>& grids) {
    if (grids.size() < 2) return std::nullopt;
    const std::int64_t width = grids.front().width, height = grids.front().height;
    // The grids are compared before thinning, so one frame of another size ends the fit even if it
    // would not have been picked.
    for (const auto& grid : grids)
        if (grid.width != width || grid.height != height) return std::nullopt;
    const std::vector<Grid> used = thinned(grids);
    // The medians are indexed below without a bounds check, so a grid of the wrong length must
    // stop here.
    for (const auto& grid : used)
        if (grid.medians.size() != static_cast<std::size_t>(cellCount * 3)) return std::nullopt;
    const CellGeometry geometry = cellGeometry(width, height);

    Model model;
    model.width = width;
    model.height = height;
    // The channels are fitted independently, but one that fails discards the whole model.
    for (int c = 0; c < 3; ++c) {
        std::vector<std::vector<double>> levels;
        levels.reserve(used.size());
        for (const auto& grid : used) {
            std::vector<double> channel(static_cast<std::size_t>(cellCount));
            for (std::size_t cell = 0; cell < channel.size(); ++cell)
                channel[cell] = grid.medians[cell * 3 + static_cast<std::size_t>(c)];
            levels.push_back(std::move(channel));
        }
        auto coefficients = fitChannel(levels, geometry);
        if (!coefficients) return std::nullopt;
        model.coefficients.push_back(std::move(*coefficients));
    }
    // Counts the grids after thinning: a set of 90 reports 60.
    model.framesUsed = static_cast<std::int64_t>(used.size());
    if (!isPlausible(model)) return std::nullopt;
    return model;
}

// Plane and profile multiply each other, so they cannot be solved in one linear step. Each pass
// therefore solves the planes with the profile held fixed, then the profile with the planes held
// fixed, and then decides again which cells count. It gives nothing when too few cells are left or
// a system has no solution.
std::optional<std::vector<double>> SyntheticFlat::fitChannel(const std::vector<std::vector<double>>& levels,
                                                             const CellGeometry& geometry) {
    const std::size_t frames = levels.size();
    const std::size_t cells = geometry.r.size();
    if (frames == 0 || geometry.x.size() != cells || geometry.y.size() != cells) return std::nullopt;
    for (const auto& frame : levels)
        if (frame.size() != cells) return std::nullopt;

    // Zeros mean T = 1 everywhere, so the first pass fits the planes to the levels as measured.
    std::vector<double> coefficients = {0, 0, 0};
    // A level that is not a finite number is no data: its cell never takes part.
    std::vector<std::vector<double>> weights(frames), residuals(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        weights[f].resize(cells);
        residuals[f].resize(cells);
        for (std::size_t j = 0; j < cells; ++j) weights[f][j] = std::isfinite(levels[f][j]) ? 1.0 : 0.0;
    }
    std::vector<std::vector<double>> design;
    std::vector<double> targets, rowWeights, kept, deviations;
    for (int pass = 0; pass < passes; ++pass) {
        // 1. The sky's plane of every frame, with the lens profile divided out.
        std::vector<std::vector<double>> planes(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            design.clear();
            targets.clear();
            rowWeights.clear();
            for (std::size_t j = 0; j < cells; ++j) {
                if (!(weights[f][j] > 0)) continue;
                const double t = profile(coefficients, geometry.r[j]);
                // Dividing by a profile near zero would blow up the target. The negated comparison
                // also skips a NaN.
                if (!(t > 0.05)) continue;
                design.push_back({1.0, geometry.x[j], geometry.y[j]});
                targets.push_back(levels[f][j] / t);
                rowWeights.push_back(weights[f][j]);
            }
            // The plane has three unknowns; each frame must bring at least six usable cells.
            if (design.size() <= 5) return std::nullopt;
            auto plane = leastSquares(design, targets, rowWeights);
            if (!plane) return std::nullopt;
            planes[f] = std::move(*plane);
        }
        // 2. The common radial profile, with every frame's plane divided out.
        design.clear();
        targets.clear();
        rowWeights.clear();
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t j = 0; j < cells; ++j) {
                if (!(weights[f][j] > 0)) continue;
                const auto& p = planes[f];
                const double plane = p[0] + p[1] * geometry.x[j] + p[2] * geometry.y[j];
                // A sky level of zero or less cannot be divided out, so that cell gives no row to
                // the profile.
                if (!(plane > 0)) continue;
                const double s = geometry.r[j] * geometry.r[j];
                design.push_back({1.0, s, s * s, s * (s * s)});
                targets.push_back(levels[f][j] / plane);
                rowWeights.push_back(weights[f][j]);
            }
        if (design.size() < 12) return std::nullopt;
        const auto d = leastSquares(design, targets, rowWeights);
        if (!d || !((*d)[0] > 0)) return std::nullopt;
        // The free constant takes up whatever common scale the planes left over; dividing by it
        // brings T(0) back to 1. A solution of (1.02, -0.306, 0, 0) gives c1 = -0.3.
        coefficients = {(*d)[1] / (*d)[0], (*d)[2] / (*d)[0], (*d)[3] / (*d)[0]};

        // 3. Residuals against the new model, and their robust spread.
        kept.clear();
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t j = 0; j < cells; ++j) {
                const auto& p = planes[f];
                const double model =
                    (p[0] + p[1] * geometry.x[j] + p[2] * geometry.y[j]) * profile(coefficients, geometry.r[j]);
                residuals[f][j] = model > 0 ? levels[f][j] / model - 1.0 : 0.0;
                if (weights[f][j] > 0 && std::isfinite(residuals[f][j])) kept.push_back(residuals[f][j]);
            }
        if (kept.empty()) return coefficients;
        const double m = upperMedian(kept);
        deviations.clear();
        for (double r : kept) deviations.push_back(std::fabs(r - m));
        const double sigma = robustSigma * upperMedian(deviations);
        // No spread means that at least half of the residuals agree exactly with their median;
        // there is nothing to reject, and the division below would fail.
        if (!(sigma > 0)) return coefficients;

        // 4. Cells far above the model (stars, nebulae) or far below drop out.
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t j = 0; j < cells; ++j) {
                // The limits are uneven because unwanted light mostly adds: with m = 0 and sigma =
                // 0.01, a residual of 0.025 is dropped and -0.025 is kept. Weights are rebuilt
                // from all finite cells, so one dropped earlier can return once the model fits
                // better.
                const double z = (residuals[f][j] - m) / sigma;
                weights[f][j] = (std::isfinite(levels[f][j]) && z >= -3.0 && z <= 2.0) ? 1.0 : 0.0;
            }
    }
    return coefficients;
}

// Builds the weighted normal equations, one row and column per unknown, and leaves them to
// `solve`. Rows are summed as they come, so the system stays 3x3 or 4x4 for the fits above,
// however many cells there are.
std::optional<std::vector<double>> SyntheticFlat::leastSquares(const std::vector<std::vector<double>>& design,
                                                               const std::vector<double>& targets,
                                                               const std::vector<double>& weights) {
    if (design.empty() || design.front().empty() || targets.size() < design.size() || weights.size() < design.size())
        return std::nullopt;
    const std::size_t m = design.front().size();
    std::vector<std::vector<double>> normal(m);
    for (auto& row : normal) row.resize(m);
    std::vector<double> rhs(m, 0.0);
    for (std::size_t i = 0; i < design.size(); ++i) {
        const auto& a = design[i];
        if (a.size() < m) return std::nullopt;
        const double w = weights[i];
        for (std::size_t j = 0; j < m; ++j) {
            const double wa = w * a[j];
            for (std::size_t k = 0; k < m; ++k) normal[j][k] += wa * a[k];
            rhs[j] += targets[i] * wa;
        }
    }
    return solve(std::move(normal), std::move(rhs));
}

// Gaussian elimination with row exchange, then back substitution. Both arguments are taken by
// value because they are overwritten.
std::optional<std::vector<double>> SyntheticFlat::solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    if (a.size() != n) return std::nullopt;
    for (const auto& row : a)
        if (row.size() != n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pivot = i;
        for (std::size_t j = i + 1; j < n; ++j)
            if (std::fabs(a[j][i]) > std::fabs(a[pivot][i])) pivot = j;
        // A pivot this small means that the unknowns cannot be told apart, as when all usable
        // cells share one x and the tilt looks like the constant. The negated form refuses a NaN
        // as well.
        if (!(std::fabs(a[pivot][i]) > 1e-12)) return std::nullopt;
        std::swap(a[pivot], a[i]);
        std::swap(b[pivot], b[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double factor = a[j][i] / a[i][i];
            for (std::size_t k = i; k < n; ++k) a[j][k] -= factor * a[i][k];
            b[j] -= factor * b[i];
        }
    }
    std::vector<double> x(n, 0.0);
    // The test comes before the decrement, so the unsigned index runs n-1 down to 0 without
    // wrapping. Each x[i] needs the later ones already solved.
    for (std::size_t i = n; i-- > 0;) {
        double sum = b[i];
        for (std::size_t k = i + 1; k < n; ++k) sum -= a[i][k] * x[k];
        x[i] = sum / a[i][i];
    }
    return x;
}

bool SyntheticFlat::isPlausible(const Model& model) {
    if (model.coefficients.size() < 3) return false;
    for (int c = 0; c < 3; ++c) {
        if (model.coefficients[static_cast<std::size_t>(c)].size() < 3) return false;
        const double corner = model.transmission(c, 1.0);
        // The corner must be neither too dark nor too close to the centre's level: a profile with
        // hardly any falloff is refused too.
        if (!(corner >= minimumCornerLevel && corner <= 1.0 - minimumCornerFall)) return false;
        double previous = 1.0;  // T(0)
        for (int k = 1; k <= 20; ++k) {
            const double t = model.transmission(c, k / 20.0);
            // Sampled every 0.05 of the radius, the profile may rise by at most 0.01 per step:
            // after 0.90, a value of 0.905 passes and 0.92 fails.
            if (!(t <= previous + 0.01)) return false;
            previous = t;
        }
    }
    return true;
}

// Evaluates the model for each pixel of the frame size it was fitted on, as interleaved channels.
// The parallel blocks write separate rows and only read the model, so they need no lock.
Samples SyntheticFlat::flatPixels(const Model& model) {
    const std::int64_t w = model.width, h = model.height;
    if (w < 1 || h < 1) return {};
    Samples pixels(static_cast<std::size_t>(w * h * 3));
    const double halfDiagonal = std::hypot(static_cast<double>(w), static_cast<double>(h)) / 2.0;
    const double cx = static_cast<double>(w) / 2.0, cy = static_cast<double>(h) / 2.0;
    ParallelRows::forRows(h, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t y = begin; y < end; ++y) {
            float* row = pixels.data() + y * w * 3;
            // Half a pixel is added to measure from pixel centres, which keeps the flat symmetric:
            // in a width of 4 the distances are -1.5, -0.5, 0.5 and 1.5.
            const double dy = static_cast<double>(y) + 0.5 - cy;
            for (std::int64_t x = 0; x < w; ++x) {
                const double r = std::hypot(static_cast<double>(x) + 0.5 - cx, dy) / halfDiagonal;
                for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<float>(model.transmission(c, r));
            }
        }
    });
    return RGBCalibration::normalizePerChannel(std::move(pixels));
}

}  // namespace velnor
