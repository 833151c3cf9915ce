// The shared-shape sky model: one gradient shape fitted on the sky boxes'
// luminance, shown by each channel with its own strength and offset (and
// optionally its own plane).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"

namespace velnor {

// Fits one shape to box luminance, scales it to each channel and subtracts it while putting the
// channel's typical sky level back. The caller must supply at least one box, with `vs` and every
// channel of `medians` at least as long as `us`.
ImageBuffer GradientRemover::removeSharedShape(const ImageBuffer& image, std::span<const float> lum,
                                               std::span<const double> us, std::span<const double> vs,
                                               const Channels& medians, bool plane, const Log& log,
                                               const CancellationToken& cancellation) const {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    const std::size_t n = us.size();
    // The reweighted fits here run at least 8 passes, even if the object is set to fewer.
    const int it = std::max(8, iterations);

    // 1. Box luminance.
    std::vector<double> L(n);
    for (std::size_t k = 0; k < n; ++k)
        L[k] = 0.2126 * medians[0][k] + 0.7152 * medians[1][k] + 0.0722 * medians[2][k];

    // 2. Shape polynomial.
    std::vector<std::array<double, 3>> points(n);
    for (std::size_t k = 0; k < n; ++k) points[k] = {us[k], vs[k], L[k]};
    // The 0.25 quantile keeps the shape near the darker boxes, so boxes raised by stars or nebulae
    // pull on it less.
    const std::vector<double> P = fitPolyQuantile(points, degree, 0.25, it);

    // 3. Edge part on what the polynomial leaves.
    Rows edgeRows(n);
    std::vector<double> edgeTargets(n);
    for (std::size_t k = 0; k < n; ++k) {
        edgeRows[k] = boundaryTerms(us[k], vs[k]);
        edgeTargets[k] = L[k] - evalPoly(P, us[k], vs[k]);
    }
    // Fitted after the polynomial, so the edge terms only explain what it could not. The small
    // ridge helps when these columns are nearly dependent.
    const std::vector<double> E = fitQuantile(edgeRows, edgeTargets, 0.25, it, 1e-9);

    // 4. Shape at every box.
    std::vector<double> S(n);
    for (std::size_t k = 0; k < n; ++k) S[k] = evalPoly(P, us[k], vs[k]) + evalBoundary(E, us[k], vs[k]);

    // 5.
    cancellation.checkCancellation();

    // 6. Mean shape.
    double sum = 0.0;
    for (double s : S) sum += s;
    // Centring the shape makes each channel's offset its level at the average shape, and keeps
    // strength and offset from trading against each other in the fit.
    const double meanShape = sum / static_cast<double>(n);

    // 7. Channel models and pedestals.
    Rows rows(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The column order is strength, offset, then the u and v slopes; the pixel loop below
        // reads the coefficients by these positions.
        rows[k] = {S[k] - meanShape, 1.0};
        if (plane) {
            rows[k].push_back(us[k]);
            rows[k].push_back(vs[k]);
        }
    }
    std::array<std::vector<double>, 3> models;
    std::array<double, 3> pedestal{};
    for (std::size_t c = 0; c < 3; ++c) {
        models[c] = fitQuantile(rows, std::span<const double>(medians[c].data(), n), 0.25, it, 0.0);
        std::vector<double> values(n);
        for (std::size_t k = 0; k < n; ++k) {
            double s = 0.0;
            for (std::size_t j = 0; j < rows[k].size(); ++j) s += rows[k][j] * models[c][j];
            values[k] = s;
        }
        std::sort(values.begin(), values.end());
        // The pedestal is the upper median of the channel's modelled box levels. Model values
        // 0.10, 0.12 and 0.16 give 0.12, so a pixel of 0.17 where the model says 0.16 becomes
        // 0.13.
        pedestal[c] = values[n / 2];
    }

    // 8. Log before the pixels change.
    if (log)
        log(fmt::format("Gradient removed, shared shape ({} sky boxes, channel scale {:.3f}/{:.3f}/{:.3f}{})", n,
                        models[0][0], models[1][0], models[2][0], plane ? ", own plane per channel" : ""));

    // 9. Subtract the modelled background of every live pixel. The edge part
    // is held at its value on the outermost sky boxes beyond them.
    const GradientSurface::Extent held = GradientSurface::Extent::of(us, vs);
    // Working on a copy leaves the input untouched and lets pixels that are not live keep their
    // original values.
    Samples out = copiedFloats(image.pixels);
    ParallelRows::map(
        lum, std::span<float>(out), H, cancellation, 64, Parallelism::full,
        [&](std::span<const float> live, std::span<float> dst, std::int64_t begin, std::int64_t end) {
            for (std::int64_t y = begin; y < end; ++y) {
                // Pixel centres map into the range -1 to 1: a height of 4 gives -0.75, -0.25, 0.25
                // and 0.75. The box centres used in the fit must be on this same scale.
                const double v = ((static_cast<double>(y) + 0.5) / static_cast<double>(H)) * 2.0 - 1.0;
                for (std::int64_t x = 0; x < W; ++x) {
                    if (!(live[static_cast<std::size_t>(y * W + x)] > 0)) continue;
                    const double u = ((static_cast<double>(x) + 0.5) / static_cast<double>(W)) * 2.0 - 1.0;
                    // This has to mirror the centred shape used in the channel rows, or the fitted
                    // strengths would not apply. Only the edge part uses held coordinates; the
                    // polynomial follows the true position.
                    const double h = evalPoly(P, u, v) + evalBoundary(E, held.u(u), held.v(v)) - meanShape;
                    float* px = dst.data() + 3 * (y * W + x);
                    for (std::size_t c = 0; c < 3; ++c) {
                        const auto& model = models[c];
                        // Four coefficients exist only when a plane was requested, so the size of
                        // the model tells which terms to add.
                        const double planeTerm = model.size() == 4 ? model[2] * u + model[3] * v : 0.0;
                        const double value =
                            pedestal[c] + (static_cast<double>(px[c]) - (model[0] * h + model[1] + planeTerm));
                        // Results below zero are clipped, and a NaN also ends up as zero because
                        // the comparison fails.
                        px[c] = value > 0 ? static_cast<float>(value) : 0.0f;
                    }
                }
            }
        });
    return ImageBuffer(W, H, std::move(out));
}

}  // namespace velnor
