/*
 * Corrects a starless image for uneven sky loss, one colour channel at a time. Each channel goes
 * through the same chain: a grid of per-tile losses (T), a median that drops odd tiles (M), a wide
 * blur whose median is the reference level (S, L), and the offsets from that level (D). The
 * offsets are then interpolated between tile centres and added to every pixel. Measuring reads
 * only the two inputs, while the corrections go into a separate copy.
 */
#include "core/tools/StarTileRepair.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"

namespace velnor::StarTileRepair {

namespace {

// Sort order for the tile statistics: non-finite differences go last, so a
// NaN in either image never breaks the ordering.
bool finiteLess(float a, float b) {
    // Two non-finite values count as equal, which keeps this a strict weak ordering as
    // std::nth_element requires; a plain < would not do so with NaN.
    const bool fa = std::isfinite(a), fb = std::isfinite(b);
    if (fa != fb) return fa;
    return fa ? a < b : false;
}

// Averages 15 × 15 cells as a row pass followed by a column pass, 30 reads per cell instead of
// 225. Indices beyond the grid repeat the edge cell: at column 0, eight of the 15 reads hit column
// 0.
std::vector<float> boxPass(const std::vector<float>& grid, std::int64_t C, std::int64_t R) {
    std::vector<float> rows(grid.size()), out(grid.size());
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t c = 0; c < C; ++c) {
            float sum = 0;
            for (std::int64_t o = -7; o <= 7; ++o) sum += grid[r * C + std::clamp<std::int64_t>(c + o, 0, C - 1)];
            rows[r * C + c] = sum / 15.0f;
        }
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t c = 0; c < C; ++c) {
            float sum = 0;
            for (std::int64_t o = -7; o <= 7; ++o) sum += rows[std::clamp<std::int64_t>(r + o, 0, R - 1) * C + c];
            out[r * C + c] = sum / 15.0f;
        }
    return out;
}

}  // namespace

ImageBuffer repaired(const ImageBuffer& original, const ImageBuffer& starless) {
    if (original.width != starless.width || original.height != starless.height)
        throw PreconditionError("StarTileRepair::repaired was given images of different sizes.");
    const std::int64_t W = starless.width, H = starless.height;
    // Past this line there is at least one whole tile each way, so C − 1 and R − 1 are valid upper
    // bounds for the clamps below.
    if (std::max(W, H) < 321 || W < tileSize || H < tileSize) return starless;

    // Partial tiles are not measured: a width of 1000 gives C = 20, which covers 960 columns. The
    // last 40 are still corrected, with the values of the last tile column.
    const std::int64_t C = W / tileSize, R = H / tileSize;
    ImageBuffer out = starless;
    const float* orig = original.pixels.data();
    const float* sl = starless.pixels.data();

    for (int k = 0; k < 3; ++k) {
        // T: lower quartile of what the removal took, per tile.
        std::vector<float> T(static_cast<std::size_t>(C * R));
        ParallelRows::forRows(R, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t r0, std::int64_t r1) {
            std::vector<float> diffs(tileSize * tileSize);
            for (std::int64_t r = r0; r < r1; ++r)
                for (std::int64_t c = 0; c < C; ++c) {
                    std::size_t n = 0;
                    for (std::int64_t y = r * tileSize; y < r * tileSize + tileSize; ++y)
                        for (std::int64_t x = c * tileSize; x < c * tileSize + tileSize; ++x) {
                            const std::int64_t i = (y * W + x) * 3 + k;
                            diffs[n++] = orig[i] - sl[i];
                        }
                    // A tile holds 48 × 48 = 2304 differences and 576 is a quarter of that, so
                    // this index must change along with tileSize. Stars fill the upper end of the
                    // order and hardly move the result.
                    std::nth_element(diffs.begin(), diffs.begin() + 576, diffs.end(), finiteLess);
                    T[r * C + c] = diffs[576];
                }
        });

        // M: 7 × 7 median with edge clamping.
        std::vector<float> M(T.size());
        float window[49];
        for (std::int64_t r = 0; r < R; ++r)
            for (std::int64_t c = 0; c < C; ++c) {
                int n = 0;
                for (std::int64_t dr = -3; dr <= 3; ++dr)
                    for (std::int64_t dc = -3; dc <= 3; ++dc)
                        window[n++] = T[std::clamp<std::int64_t>(r + dr, 0, R - 1) * C + std::clamp<std::int64_t>(c + dc, 0, C - 1)];
                // Index 24 is the middle of the 49 values.
                std::nth_element(window, window + 24, window + 49, finiteLess);
                M[r * C + c] = window[24];
            }

        // S: two passes of a 15-tap box mean; L: its median, the typical sky taken.
        std::vector<float> S = boxPass(boxPass(M, C, R), C, R);
        std::vector<float> sortedS = S;
        std::nth_element(sortedS.begin(), sortedS.begin() + static_cast<std::ptrdiff_t>(sortedS.size() / 2), sortedS.end(),
                         finiteLess);
        const float L = sortedS[sortedS.size() / 2];
        std::vector<float> D(M.size());
        // Only the deviation from the typical loss is corrected: with L = 0.01, a tile that lost
        // 0.03 is raised by 0.02 and one that lost nothing is lowered by 0.01.
        for (std::size_t i = 0; i < M.size(); ++i) D[i] = M[i] - L;

        float* o = out.pixels.data();
        ParallelRows::forRows(H, 32, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
            const float tile = static_cast<float>(tileSize);
            for (std::int64_t y = y0; y < y1; ++y) {
                // Position in tile units, with whole numbers at tile centres: row 47 gives about
                // 0.49, halfway between tiles 0 and 1.
                const float gy = (static_cast<float>(y) + 0.5f) / tile - 0.5f;
                const std::int64_t r0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(gy)), 0, R - 1);
                const std::int64_t r1 = std::min(r0 + 1, R - 1);
                // The clamp prevents extrapolation outside the outer centres: row 0 has gy of
                // about −0.49, so r0 is 0, fy is 0 and tile row 0 applies unmixed.
                const float fy = std::clamp(gy - static_cast<float>(r0), 0.0f, 1.0f);
                for (std::int64_t x = 0; x < W; ++x) {
                    const float gx = (static_cast<float>(x) + 0.5f) / tile - 0.5f;
                    const std::int64_t c0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(gx)), 0, C - 1);
                    const std::int64_t c1 = std::min(c0 + 1, C - 1);
                    const float fx = std::clamp(gx - static_cast<float>(c0), 0.0f, 1.0f);
                    const float value = (1 - fy) * ((1 - fx) * D[r0 * C + c0] + fx * D[r0 * C + c1]) +
                                        fy * ((1 - fx) * D[r1 * C + c0] + fx * D[r1 * C + c1]);
                    o[(y * W + x) * 3 + k] += value;
                }
            }
        });
    }
    return out;
}

}  // namespace velnor::StarTileRepair
