/*
 * Evaluates a fitted sky background and takes it off an image, as the sum of a polynomial over the
 * whole frame and a correction confined to the outer eighth along each side. The subtraction
 * derives each channel's degree once from its coefficient count, then lets chunks of rows work on
 * a copy of the pixels. The boundary basis is written out twice, as a term function and unrolled
 * in the pixel loop, and both must keep the same order because coefficients are matched by
 * position.
 */
#include "core/gradient/GradientSurface.hpp"

#include <algorithm>
#include <cmath>

namespace velnor {

namespace {

// Squaring makes both value and slope zero at the threshold, so the correction sets in without a
// visible crease. A coordinate of 0.95 has excess 0.2 and gives 0.04.
inline double edgeSquare(double excess) { return excess > 0 ? excess * excess : 0.0; }

}  // namespace

GradientSurface::Extent GradientSurface::Extent::of(std::span<const double> us, std::span<const double> vs) {
    Extent extent;
    // Taking the extremes of an empty list would dereference its end iterator, so the unbounded
    // default is returned first.
    if (us.empty() || vs.empty()) return extent;
    const auto [uLow, uHigh] = std::minmax_element(us.begin(), us.end());
    const auto [vLow, vHigh] = std::minmax_element(vs.begin(), vs.end());
    return Extent{*uLow, *uHigh, *vLow, *vHigh};
}

// Count 7 gives degree 3, since degrees 0 to 2 offer only 1, 3 and 6 terms and degree 3 offers 10.
// The three terms without a coefficient are left out by the evaluation.
int GradientSurface::degreeForCount(std::size_t count) {
    int d = 0;
    while (termCount(d) < count) ++d;
    return d;
}

// Counterpart of the inline evaluation for degrees too large for its fixed arrays, with the power
// tables on the heap. The degree must not be negative, which the caller has already ruled out.
double GradientSurface::polynomialAnyDegree(std::span<const double> coefficients, int degree, double u, double v) {
    std::vector<double> up(static_cast<std::size_t>(degree) + 1, 1.0), vp(up.size(), 1.0);
    for (std::size_t i = 1; i < up.size(); ++i) {
        up[i] = up[i - 1] * u;
        vp[i] = vp[i - 1] * v;
    }
    const std::size_t count = coefficients.size();
    double sum = 0.0;
    std::size_t index = 0;
    for (int t = 0; t <= degree; ++t)
        for (int k = 0; k <= t; ++k) {
            if (index >= count) return sum;
            sum += coefficients[index++] * up[static_cast<std::size_t>(t - k)] * vp[static_cast<std::size_t>(k)];
        }
    return sum;
}

// The first four terms are non-zero only in a corner, where both coordinates pass their threshold.
// At (0.95, 0) only ru = 0.04 remains.
std::array<double, 8> GradientSurface::boundaryTerms(double u, double v) {
    const double ru = edgeSquare(u - 0.75);
    const double lu = edgeSquare(-0.75 - u);
    const double rv = edgeSquare(v - 0.75);
    const double lv = edgeSquare(-0.75 - v);
    return {ru * rv, lu * rv, ru * lv, lu * lv, ru, lu, rv, lv};
}

double GradientSurface::boundaryValue(std::span<const double> b, double u, double v) {
    if (b.size() != 8) return 0.0;
    if (!(std::abs(u) > 0.75 || std::abs(v) > 0.75)) return 0.0;
    const auto t = boundaryTerms(u, v);
    double sum = 0.0;
    for (std::size_t i = 0; i < 8; ++i) sum += b[i] * t[i];
    return sum;
}

ImageBuffer GradientSurface::subtracted(const ImageBuffer& image, std::span<const float> live,
                                        const CancellationToken& cancellation) const {
    // The default extent is infinite, so holding a coordinate inside it changes nothing.
    return subtracted(image, live, cancellation, Extent{});
}

ImageBuffer GradientSurface::subtracted(const ImageBuffer& image, std::span<const float> live,
                                        const CancellationToken& cancellation, const Extent& held) const {
    const std::int64_t W = image.width;
    const std::int64_t H = image.height;
    const std::size_t channels = models.size();
    // Checked before any indexing: the degree table below has three slots, and the loop reads
    // boundary and pedestal by model index.
    if (boundary.size() < channels || pedestal.size() < channels || channels > 3)
        throw PreconditionError("A gradient surface needs boundary and pedestal entries for every channel model.");
    if (static_cast<std::int64_t>(live.size()) != W * H)
        throw PreconditionError("The live mask of a subtraction must hold one value per pixel.");

    Samples out = copiedFloats(image.pixels);
    std::array<int, 3> degrees{0, 0, 0};
    for (std::size_t c = 0; c < channels; ++c) degrees[c] = degreeForCount(models[c].size());

    ParallelRows::map(
        live, std::span<float>(out), H, cancellation, 64, Parallelism::full,
        [&](std::span<const float> liveValues, std::span<float> dst, std::int64_t begin, std::int64_t end) {
            for (std::size_t c = 0; c < channels; ++c) {
                const std::span<const double> model(models[c]);
                const std::span<const double> edge(boundary[c]);
                const bool hasEdge = edge.size() == 8;
                const double ped = pedestal[c];
                for (std::int64_t y = begin; y < end; ++y) {
                    const double v = 2.0 * (static_cast<double>(y) + 0.5) / static_cast<double>(H) - 1.0;
                    const double heldV = held.v(v);
                    // The vertical terms depend on the row alone and are computed once per row.
                    // They use the held coordinate, while the polynomial gets the pixel's own.
                    const double rv = edgeSquare(heldV - 0.75);
                    const double lv = edgeSquare(-0.75 - heldV);
                    const bool rowInEdge = std::abs(heldV) > 0.75;
                    const float* liveRow = liveValues.data() + y * W;
                    float* row = dst.data() + y * W * 3;
                    for (std::int64_t x = 0; x < W; ++x) {
                        if (!(liveRow[x] > 0)) continue;
                        const double u = 2.0 * (static_cast<double>(x) + 0.5) / static_cast<double>(W) - 1.0;
                        const double p = polynomial(model, degrees[c], u, v);
                        double b = 0.0;
                        const double heldU = held.u(u);
                        if (hasEdge && (rowInEdge || std::abs(heldU) > 0.75)) {
                            const double ru = edgeSquare(heldU - 0.75);
                            const double lu = edgeSquare(-0.75 - heldU);
                            // The order must match boundaryTerms.
                            b = edge[0] * (ru * rv) + edge[1] * (lu * rv) + edge[2] * (ru * lv) + edge[3] * (lu * lv) +
                                edge[4] * ru + edge[5] * lu + edge[6] * rv + edge[7] * lv;
                        }
                        float& value = row[3 * x + c];
                        // A value of 0.30 with polynomial 0.12, boundary 0.01 and pedestal 0.10
                        // becomes 0.27.
                        const double result = ped + (static_cast<double>(value) - p - b);
                        value = result > 0 ? static_cast<float>(result) : 0.0f;
                    }
                }
            }
        });
    return ImageBuffer(W, H, std::move(out));
}

}  // namespace velnor
