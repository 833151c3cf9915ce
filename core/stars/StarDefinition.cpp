/*
 * Sharpens a star layer by deconvolving its luminance with a kernel measured on a second picture
 * of the same size. define takes the kernel from measurePSF and the mask from plateauKeep, both
 * run on the master, and hands them to apply, which turns the sharpened luminance into one gain
 * per pixel. Planes are row-major float vectors indexed y * W + x, and no state survives a call.
 * Without a kernel the layer comes back unchanged; without a mask the gains apply in full.
 */
#include "core/stars/StarDefinition.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "core/image/BoxBlur.hpp"
#include "core/stars/StarDetector.hpp"

namespace velnor {

namespace {

// A local maximum of the background-subtracted luminance. The peak is that difference, so it
// compares with multiples of sigma and not with raw brightness.
struct Detection {
    std::int64_t x, y;
    float peak;
};

// Upper median of a scratch list (non-finite values dropped).
float upperMedian(std::vector<float>& values) {
    // A NaN would break the ordering nth_element relies on, so non-finite values go first. The
    // caller's list shrinks and is reordered.
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); }), values.end());
    if (values.empty()) return 0.0f;
    // With an even count this is the higher of the two middle values: {1, 2, 3, 4} gives index 2,
    // hence 3.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

std::vector<float> luminanceOf(const ImageBuffer& image) { return image.luminance(); }

}  // namespace

// The kernel is not flipped: output (x, y) sums kernel (kx, ky) times the plane at (x + kx - r, y
// + ky - r). The window is centred only for an odd size, and W and H must be at least 1 for the
// clamps to be valid.
std::vector<float> StarDefinition::convolve(const std::vector<float>& plane, std::int64_t W, std::int64_t H,
                                            const std::vector<float>& kernel, std::int64_t size) {
    const std::int64_t r = size / 2;
    // Padded copy with edge pixels extended, so the inner loop needs no clamping.
    const std::int64_t PW = W + 2 * r;
    std::vector<float> padded(static_cast<std::size_t>(PW * (H + 2 * r)));
    for (std::int64_t py = 0; py < H + 2 * r; ++py) {
        const std::int64_t sy = std::clamp<std::int64_t>(py - r, 0, H - 1);
        float* dst = padded.data() + py * PW;
        const float* src = plane.data() + sy * W;
        for (std::int64_t px = 0; px < PW; ++px) dst[px] = src[std::clamp<std::int64_t>(px - r, 0, W - 1)];
    }
    std::vector<float> out(static_cast<std::size_t>(W * H));
    ParallelRows::forRows(H, 8, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        // Each chunk has its own accumulator and writes only its own rows of the output, so chunks
        // share nothing but read-only data.
        std::vector<float> acc(static_cast<std::size_t>(W));
        for (std::int64_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (std::int64_t ky = 0; ky < size; ++ky) {
                const float* row = padded.data() + (y + ky) * PW;
                for (std::int64_t kx = 0; kx < size; ++kx) {
                    const float w = kernel[ky * size + kx];
                    // A zero weight would cost a whole row pass for nothing. Skipping it also
                    // keeps an infinite sample from becoming NaN through 0 * inf.
                    if (w == 0.0f) continue;
                    const float* src = row + kx;
                    float* a = acc.data();
                    for (std::int64_t x = 0; x < W; ++x) a[x] += w * src[x];
                }
            }
            std::copy(acc.begin(), acc.end(), out.begin() + y * W);
        }
    });
    return out;
}

namespace {

// Running maximum of one line over windows of 2r + 1 samples with the edge
// samples extended (van Herk / Gil-Werman): `padded` holds the line with r
// copies of each edge sample on either side (n + 2r values); `forward` and
// `backward` are scratch of the same length. Three comparisons per sample,
// whatever the radius.
void runningMaximum(const float* padded, std::int64_t n, std::int64_t r, float* forward, float* backward, float* out) {
    // Blocks are as long as the window, so a window touches at most two of them. With n = 5 and r
    // = 1 the blocks are 0-2, 3-5 and 6; output 1 covers samples 1 to 3 and is the larger of
    // backward[1] (samples 1-2) and forward[3] (sample 3).
    const std::int64_t k = 2 * r + 1, length = n + 2 * r;
    for (std::int64_t blockStart = 0; blockStart < length; blockStart += k) {
        const std::int64_t blockEnd = std::min(blockStart + k, length);
        forward[blockStart] = padded[blockStart];
        for (std::int64_t i = blockStart + 1; i < blockEnd; ++i) forward[i] = std::max(forward[i - 1], padded[i]);
        backward[blockEnd - 1] = padded[blockEnd - 1];
        for (std::int64_t i = blockEnd - 1; i-- > blockStart;) backward[i] = std::max(backward[i + 1], padded[i]);
    }
    // The window of output i is padded[i .. i + 2r]: the tail of one block and the head of the next.
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::max(backward[i], forward[i + 2 * r]);
}

}  // namespace

// The maximum over a square equals the column maximum of the row maxima, so two one-dimensional
// passes suffice. The second pass reads the complete result of the first, so the two loops cannot
// be merged.
std::vector<float> StarDefinition::maximumFilter(const std::vector<float>& plane, std::int64_t W, std::int64_t H,
                                                 std::int64_t radius) {
    if (W <= 0 || H <= 0 || radius <= 0) return plane;
    const std::int64_t r = radius, k = 2 * r + 1;
    // Along the rows, each row on its own.
    std::vector<float> rows(plane.size());
    ParallelRows::forRows(H, 16, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        const std::int64_t length = W + 2 * r;
        std::vector<float> padded(static_cast<std::size_t>(length)), forward(padded.size()), backward(padded.size());
        for (std::int64_t y = y0; y < y1; ++y) {
            const float* src = plane.data() + y * W;
            for (std::int64_t i = 0; i < length; ++i) padded[static_cast<std::size_t>(i)] = src[std::clamp<std::int64_t>(i - r, 0, W - 1)];
            runningMaximum(padded.data(), W, r, forward.data(), backward.data(), rows.data() + y * W);
        }
    });
    // Along the columns, in strips of columns, whole strip rows at a time:
    // padded row q is row clamp(q - r); blocks of k padded rows get their
    // running maxima from either end.
    constexpr std::int64_t stripColumns = 256;
    const std::int64_t length = H + 2 * r;
    const std::int64_t strips = (W + stripColumns - 1) / stripColumns;
    std::vector<float> out(plane.size());
    ParallelRows::forRows(strips, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t s0, std::int64_t s1) {
        std::vector<float> forward, backward;
        for (std::int64_t strip = s0; strip < s1; ++strip) {
            // The last strip may be narrower: W = 600 gives strips of 256, 256 and 88 columns.
            // Strips write disjoint columns of the output, which lets them run in parallel.
            const std::int64_t x0 = strip * stripColumns, w = std::min(stripColumns, W - x0);
            forward.resize(static_cast<std::size_t>(length * w));
            backward.resize(forward.size());
            // Edge extension happens in the pointer lookup, so no padded copy of the columns is
            // needed.
            auto source = [&](std::int64_t q) { return rows.data() + std::clamp<std::int64_t>(q - r, 0, H - 1) * W + x0; };
            for (std::int64_t blockStart = 0; blockStart < length; blockStart += k) {
                const std::int64_t blockEnd = std::min(blockStart + k, length);
                std::copy(source(blockStart), source(blockStart) + w, forward.begin() + blockStart * w);
                for (std::int64_t q = blockStart + 1; q < blockEnd; ++q) {
                    const float* previous = forward.data() + (q - 1) * w;
                    const float* in = source(q);
                    float* o = forward.data() + q * w;
                    for (std::int64_t x = 0; x < w; ++x) o[x] = std::max(previous[x], in[x]);
                }
                std::copy(source(blockEnd - 1), source(blockEnd - 1) + w, backward.begin() + (blockEnd - 1) * w);
                for (std::int64_t q = blockEnd - 1; q-- > blockStart;) {
                    const float* next = backward.data() + (q + 1) * w;
                    const float* in = source(q);
                    float* o = backward.data() + q * w;
                    for (std::int64_t x = 0; x < w; ++x) o[x] = std::max(next[x], in[x]);
                }
            }
            // Same join as in runningMaximum, a row at a time: the window of row y is padded rows
            // y to y + 2r.
            for (std::int64_t y = 0; y < H; ++y) {
                const float* tail = backward.data() + y * w;
                const float* head = forward.data() + (y + 2 * r) * w;
                float* o = out.data() + y * W + x0;
                for (std::int64_t x = 0; x < w; ++x) o[x] = std::max(tail[x], head[x]);
            }
        }
    });
    return out;
}

std::vector<float> StarDefinition::plateauDistance(const std::vector<std::uint8_t>& plateau, std::int64_t W,
                                                   std::int64_t H) {
    // One more than the 12 rows searched below, so a pixel with no plateau in reach keeps a value
    // beyond the end of the fade.
    constexpr float far = 13.0f;
    // Along each row: the distance to the nearest plateau pixel of that row, at most 13.
    std::vector<float> along(plateau.size());
    ParallelRows::forRows(H, 16, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::uint8_t* p = plateau.data() + y * W;
            float* d = along.data() + y * W;
            float run = far;
            for (std::int64_t x = 0; x < W; ++x) {
                // Starting at the cap keeps pixels before the first plateau pixel at 13. For a row
                // of five with its plateau at x = 2, this sweep gives 13, 13, 0, 1, 2, and the
                // sweep back lowers the first two to 2 and 1.
                run = p[x] ? 0.0f : std::min(far, run + 1.0f);
                d[x] = run;
            }
            run = far;
            for (std::int64_t x = W; x-- > 0;) {
                run = p[x] ? 0.0f : std::min(far, run + 1.0f);
                d[x] = std::min(d[x], run);
            }
        }
    });
    // Chessboard distance: the nearest row k rows away counts max(|k|, its row distance).
    std::vector<float> distance(plateau.size());
    ParallelRows::forRows(H, 16, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t y = y0; y < y1; ++y) {
            float* d = distance.data() + y * W;
            std::copy(along.begin() + y * W, along.begin() + (y + 1) * W, d);
            // Rows further than 12 away could contribute no less than 13, which the cap already
            // covers. A plateau pixel 3 columns and 5 rows away counts max(5, 3) = 5.
            for (std::int64_t k = 1; k <= 12; ++k) {
                const float step = static_cast<float>(k);
                for (const std::int64_t row : {y - k, y + k}) {
                    if (row < 0 || row >= H) continue;
                    const float* a = along.data() + row * W;
                    for (std::int64_t x = 0; x < W; ++x) d[x] = std::min(d[x], std::max(step, a[x]));
                }
            }
        }
    });
    return distance;
}

// Takes a brightness-weighted mean twice. The second pass moves the disc onto the first result,
// which lessens the pull of a start that sits off the true centre. The height is derived from the
// plane's size, so width must be positive and the plane complete.
std::optional<std::pair<double, double>> StarDefinition::centroid(const std::vector<float>& plane, std::int64_t width,
                                                                   std::int64_t x, std::int64_t y, float sky) {
    const std::int64_t height = static_cast<std::int64_t>(plane.size()) / width;
    double ex = static_cast<double>(x), ey = static_cast<double>(y);
    for (int pass = 0; pass < 2; ++pass) {
        const std::int64_t cx = static_cast<std::int64_t>(std::lround(ex)), cy = static_cast<std::int64_t>(std::lround(ey));
        double sw = 0, sx = 0, sy = 0;
        for (std::int64_t dy = -3; dy <= 3; ++dy)
            for (std::int64_t dx = -3; dx <= 3; ++dx) {
                const std::int64_t px = cx + dx, py = cy + dy;
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                const double ddx = static_cast<double>(px) - ex, ddy = static_cast<double>(py) - ey;
                // The 7 × 7 window follows the rounded estimate, but the radius of 3 is measured
                // from the fractional one, so the disc shifts by less than a pixel between passes
                // when the estimate does.
                if (ddx * ddx + ddy * ddy > 9.0) continue;
                // Pixels below the sky get no weight, since negative weights could push the mean
                // outside the disc. With 0.0 as the first argument, max also turns a NaN sample
                // into 0.
                const double w = std::max(0.0, static_cast<double>(plane[py * width + px]) - sky);
                sw += w;
                sx += w * static_cast<double>(px);
                sy += w * static_cast<double>(py);
            }
        if (!(sw > 0)) return std::nullopt;
        ex = sx / sw;
        ey = sy / sw;
    }
    // Each axis is tested on its own, so a shift of (1.4, 1.4) passes although it is almost 2
    // pixels long.
    if (std::fabs(ex - static_cast<double>(x)) > 1.5 || std::fabs(ey - static_cast<double>(y)) > 1.5) return std::nullopt;
    return std::make_pair(ex, ey);
}

// Sums four weighted samples per row, then weights the four row sums. At a whole-number position
// the weights are 1 and 0, which returns the sample itself; halfway they are -0.0625, 0.5625,
// 0.5625 and -0.0625, so the result can overshoot its neighbours.
float StarDefinition::bicubic(const std::vector<float>& plane, std::int64_t width, double x, double y) {
    auto weight = [](double t) {
        t = std::fabs(t);
        if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
        if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
        return 0.0;
    };
    // No bounds are checked here: x = 10.25 reads columns 9 to 12, and the caller must keep them
    // inside the plane.
    const std::int64_t fx = static_cast<std::int64_t>(std::floor(x)), fy = static_cast<std::int64_t>(std::floor(y));
    double sum = 0;
    for (std::int64_t row = fy - 1; row <= fy + 2; ++row) {
        const double wy = weight(y - static_cast<double>(row));
        double rowSum = 0;
        for (std::int64_t col = fx - 1; col <= fx + 2; ++col)
            rowSum += weight(x - static_cast<double>(col)) * static_cast<double>(plane[row * width + col]);
        sum += wy * rowSum;
    }
    return static_cast<float>(sum);
}

// Averages the kernel in rings of rounded distance from its centre, then walks outwards to the
// first ring at or below half the central value.
double StarDefinition::fwhm(const std::vector<float>& kernel, std::int64_t size) {
    const std::int64_t n = size / 2;
    std::vector<double> sum(static_cast<std::size_t>(n + 1), 0.0), count(static_cast<std::size_t>(n + 1), 0.0);
    for (std::int64_t y = 0; y < size; ++y)
        for (std::int64_t x = 0; x < size; ++x) {
            const double d = std::hypot(static_cast<double>(x - n), static_cast<double>(y - n));
            const std::int64_t r = static_cast<std::int64_t>(std::lround(d));
            if (r > n) continue;
            sum[r] += kernel[y * size + x];
            count[r] += 1;
        }
    std::vector<double> profile(static_cast<std::size_t>(n + 1), 0.0);
    for (std::int64_t r = 0; r <= n; ++r) profile[r] = count[r] > 0 ? sum[r] / count[r] : 0.0;
    const double half = profile[0] * 0.5;
    for (std::int64_t i = 0; i < n; ++i) {
        if (profile[i + 1] <= half) {
            // Interpolates the crossing between two rings. A profile of 1.0, 0.8, 0.4 crosses 0.5
            // at i = 1 with f = 0.3 / 0.4 = 0.75, giving 2 * 1.75 = 3.5 pixels. The comparison
            // avoids dividing by zero on a flat profile.
            const double f = profile[i + 1] < profile[i] ? (profile[i] - half) / (profile[i] - profile[i + 1]) : 0.0;
            return 2.0 * (static_cast<double>(i) + f);
        }
    }
    // The profile never fell to half, so the width is reported as the largest the kernel can show,
    // 24 for size 25.
    return 2.0 * static_cast<double>(n);
}

// Finds peaks, keeps bright, unsaturated, isolated ones spread over the picture, cuts a recentred
// stamp around each and takes the median of the stamps pixel by pixel.
std::optional<StarDefinition::PSF> StarDefinition::measurePSF(const ImageBuffer& image) const {
    const std::int64_t W = image.width, H = image.height;
    if (W < 31 || H < 31) return std::nullopt;
    const std::vector<float> lum = luminanceOf(image);
    const int w = static_cast<int>(W), h = static_cast<int>(H);
    // Subtracting a twice-blurred copy removes sky gradients, so one sigma threshold can serve the
    // whole picture.
    const std::vector<float> bg = BoxBlur::apply(BoxBlur::apply(lum, w, h, 12), w, h, 12);
    std::vector<float> hp(lum.size());
    for (std::size_t i = 0; i < lum.size(); ++i) hp[i] = lum[i] - bg[i];
    const float sigma = static_cast<float>(StarDetector::robustSky(hp).sigma);
    if (!(sigma > 0)) return std::nullopt;
    float peakLum = 0.0f;
    for (float v : lum)
        if (std::isfinite(v)) peakLum = std::max(peakLum, v);
    const float saturation = 0.7f * peakLum;

    std::vector<Detection> candidates;
    for (std::int64_t y = 4; y <= H - 5; ++y)
        for (std::int64_t x = 4; x <= W - 5; ++x) {
            const float v = hp[y * W + x];
            // The low threshold of 8 sigma is deliberate for the isolation test: faint stars never
            // become stamps, which need 30 sigma, but they still disqualify a bright neighbour.
            if (!(v > 8.0f * sigma)) continue;
            bool isMax = true;
            for (std::int64_t dy = -4; dy <= 4 && isMax; ++dy)
                for (std::int64_t dx = -4; dx <= 4; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    // The comparison is strict, so two equal neighbouring pixels both fail and an
                    // exactly flat top yields no candidate. The 4-pixel border keeps this 9 × 9
                    // scan inside the plane.
                    if (!(v > hp[(y + dy) * W + x + dx])) {
                        isMax = false;
                        break;
                    }
                }
            if (isMax) candidates.push_back({x, y, v});
        }

    // Cells are as wide as the isolation distance of 14, so a star closer than that must lie in
    // the same cell or one of its eight neighbours.
    const std::int64_t cellsX = W / 14 + 1, cellsY = H / 14 + 1;
    std::vector<std::vector<std::size_t>> grid(static_cast<std::size_t>(cellsX * cellsY));
    for (std::size_t i = 0; i < candidates.size(); ++i)
        grid[(candidates[i].y / 14) * cellsX + candidates[i].x / 14].push_back(i);

    std::vector<std::vector<std::size_t>> regions(9);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (!(c.peak >= 30.0f * sigma)) continue;
        if (c.x < 15 || c.x >= W - 15 || c.y < 15 || c.y >= H - 15) continue;
        float localMax = 0.0f;
        // Saturation is judged on raw luminance, because the high-pass peak lacks the background.
        // The 3 × 3 scan catches a raw maximum lying just beside the detected one.
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) localMax = std::max(localMax, lum[(c.y + dy) * W + c.x + dx]);
        if (localMax > saturation) continue;
        bool isolated = true;
        const std::int64_t gx = c.x / 14, gy = c.y / 14;
        for (std::int64_t cy = gy - 1; cy <= gy + 1 && isolated; ++cy)
            for (std::int64_t cx = gx - 1; cx <= gx + 1 && isolated; ++cx) {
                if (cx < 0 || cy < 0 || cx >= cellsX || cy >= cellsY) continue;
                for (std::size_t j : grid[cy * cellsX + cx]) {
                    if (j == i) continue;
                    const double dx = static_cast<double>(candidates[j].x - c.x), dy = static_cast<double>(candidates[j].y - c.y);
                    if (dx * dx + dy * dy < 14.0 * 14.0) {
                        isolated = false;
                        break;
                    }
                }
            }
        if (!isolated) continue;
        // Sorts the star into one of 3 × 3 tiles by integer division: with W = 900, x = 650 gives
        // 1950 / 900 = 2, the right-hand column.
        regions[static_cast<std::size_t>((3 * c.y / H) * 3 + (3 * c.x / W))].push_back(i);
    }

    std::vector<std::vector<float>> stamps;
    std::vector<float> ring;
    for (auto& region : regions) {
        std::stable_sort(region.begin(), region.end(),
                         [&](std::size_t a, std::size_t b) { return candidates[a].peak > candidates[b].peak; });
        // Capping each tile at its 60 brightest stars keeps one rich area from dominating the
        // kernel, and bounds the total at 540 stamps.
        if (region.size() > 60) region.resize(60);
        for (std::size_t index : region) {
            const auto& c = candidates[index];
            ring.clear();
            for (std::int64_t dy = -12; dy <= 12; ++dy)
                for (std::int64_t dx = -12; dx <= 12; ++dx) {
                    const std::int64_t d2 = dx * dx + dy * dy;
                    // Sky samples come from the ring between radius 9 and 12, outside the flux
                    // radius of 8. Their median tolerates a few pixels lit by something else.
                    if (d2 >= 81 && d2 <= 144) ring.push_back(lum[(c.y + dy) * W + c.x + dx]);
                }
            const float sky = upperMedian(ring);
            const auto centre = centroid(lum, W, c.x, c.y, sky);
            if (!centre) continue;
            // The 15-pixel border keeps every bicubic tap inside; this guards the arithmetic anyway.
            if (centre->first - 12 < 1 || centre->second - 12 < 1 || centre->first + 12 >= static_cast<double>(W - 2) ||
                centre->second + 12 >= static_cast<double>(H - 2))
                continue;
            std::vector<float> stamp(625);
            double flux = 0;
            for (std::int64_t dy = -12; dy <= 12; ++dy)
                for (std::int64_t dx = -12; dx <= 12; ++dx) {
                    // Sampling around the fractional centre puts each star's centre on stamp pixel
                    // (12, 12). Stamps left on the pixel grid would smear the combined kernel.
                    const float v = bicubic(lum, W, centre->first + static_cast<double>(dx), centre->second + static_cast<double>(dy)) - sky;
                    stamp[(dy + 12) * 25 + (dx + 12)] = v;
                    if (dx * dx + dy * dy <= 64) flux += v;
                }
            if (!(flux > 0)) continue;
            // Unit flux gives bright and faint stars an equal say in the median.
            for (float& v : stamp) v = static_cast<float>(v / flux);
            stamps.push_back(std::move(stamp));
        }
    }
    if (stamps.size() < 20) return std::nullopt;

    PSF psf;
    psf.size = 25;
    psf.weights.assign(625, 0.0f);
    std::vector<float> column(stamps.size());
    double total = 0;
    for (std::size_t p = 0; p < 625; ++p) {
        for (std::size_t s = 0; s < stamps.size(); ++s) column[s] = stamps[s][p];
        // upperMedian reorders its argument and may shrink it, while column must keep one slot per
        // stamp for the next pixel.
        std::vector<float> scratch = column;
        const float m = upperMedian(scratch);
        psf.weights[p] = m > 0 ? m : 0.0f;
        total += psf.weights[p];
    }
    if (!(total > 0)) return std::nullopt;
    // Medians taken pixel by pixel need not add up to 1, and negative ones were set to 0. Without
    // this rescaling, each blur in apply would change the overall brightness.
    for (float& v : psf.weights) v = static_cast<float>(v / total);
    psf.stars = static_cast<std::int64_t>(stamps.size());
    psf.fwhm = fwhm(psf.weights, 25);
    return psf;
}

// Marks bright pixels close to their local maximum, groups them, and keeps only groups large
// enough to be a flat top. The distance to those groups then becomes a smooth weight.
std::optional<std::vector<float>> StarDefinition::plateauKeep(const ImageBuffer& image) const {
    const std::int64_t W = image.width, H = image.height, N = W * H;
    if (N <= 0) return std::nullopt;
    const std::vector<float> lum = luminanceOf(image);
    const auto sky = StarDetector::robustSky(lum);
    const float limit = static_cast<float>(sky.median) + 30.0f * static_cast<float>(sky.sigma);
    const std::vector<float> max7 = maximumFilter(lum, W, H, 3);
    std::vector<std::uint8_t> core(static_cast<std::size_t>(N), 0);
    ParallelRows::forRows(H, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        // A pointed star has few pixels within 10 percent of its 7 × 7 maximum, a flat top has
        // many. The mask uses whole bytes, so parallel chunks can write adjacent pixels
        // independently.
        for (std::int64_t i = y0 * W; i < y1 * W; ++i) core[i] = lum[i] > limit && lum[i] >= 0.9f * max7[i];
    });

    std::vector<std::uint8_t> plateau(static_cast<std::size_t>(N), 0), seen(static_cast<std::size_t>(N), 0);
    std::vector<std::int64_t> stack, component;
    bool any = false;
    for (std::int64_t start = 0; start < N; ++start) {
        if (!core[start] || seen[start]) continue;
        component.clear();
        // An explicit stack replaces recursion, whose depth could reach the size of the group.
        // Pixels are marked as seen when pushed, so none is stacked twice.
        stack.assign(1, start);
        seen[start] = 1;
        while (!stack.empty()) {
            const std::int64_t i = stack.back();
            stack.pop_back();
            component.push_back(i);
            const std::int64_t x = i % W, y = i / W;
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                    const std::int64_t j = ny * W + nx;
                    if (core[j] && !seen[j]) {
                        seen[j] = 1;
                        stack.push_back(j);
                    }
                }
        }
        if (component.size() >= 12) {
            any = true;
            for (std::int64_t i : component) plateau[i] = 1;
        }
    }
    if (!any) return std::nullopt;

    const std::vector<float> distance = plateauDistance(plateau, W, H);
    std::vector<float> keep(static_cast<std::size_t>(N));
    ParallelRows::forRows(H, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t y0, std::int64_t y1) {
        for (std::int64_t i = y0 * W; i < y1 * W; ++i) {
            // Smoothstep has zero slope at both ends, so the fade shows no edge. Distance 3 gives
            // t = 0.25 and a weight of about 0.16, distance 6 gives 0.5, and 12 or more gives 1.
            const float t = std::min(distance[i] / 12.0f, 1.0f);
            keep[i] = t * t * (3.0f - 2.0f * t);
        }
    });
    return keep;
}

ImageBuffer StarDefinition::apply(const ImageBuffer& stars, const PSF& psf, std::int64_t rounds,
                                  const std::optional<std::vector<float>>& keep, const CancellationToken& cancellation) const {
    if (rounds < 1) return stars;
    const std::int64_t W = stars.width, H = stars.height, N = W * H;
    std::vector<float> d = stars.luminance();
    // The updates are multiplicative and expect non-negative data. This form of the test also
    // turns NaN into 0, which std::max(v, 0.0f) would not.
    for (float& v : d) v = v >= 0.0f ? v : 0.0f;
    std::vector<float> u(d.size());
    // The small offset matters because an estimate of exactly 0 could never grow by
    // multiplication.
    for (std::size_t i = 0; i < d.size(); ++i) u[i] = d[i] + 1e-8f;
    for (std::int64_t round = 0; round < rounds; ++round) {
        cancellation.checkCancellation();
        const std::vector<float> blurred = convolve(u, W, H, psf.weights, psf.size);
        std::vector<float> ratio(d.size());
        // A ratio above 1 means the blurred estimate is too dark there, so the correction
        // brightens it. The floor prevents division by zero in empty sky.
        for (std::size_t i = 0; i < d.size(); ++i) ratio[i] = d[i] / std::max(blurred[i], 1e-8f);
        const std::vector<float> correction = convolve(ratio, W, H, psf.weights, psf.size);
        for (std::size_t i = 0; i < u.size(); ++i) u[i] *= correction[i];
    }
    // A mask whose length does not match the layer is ignored, and the full gain applies
    // everywhere.
    const bool useKeep = keep && static_cast<std::int64_t>(keep->size()) == N;
    ImageBuffer out = stars;
    for (std::int64_t i = 0; i < N; ++i) {
        // In near-black pixels the offset would dominate the quotient and produce huge gains, so
        // they stay as they are.
        if (!(d[i] > 1e-7f)) continue;
        float gain = u[i] / d[i];
        // Blends the gain towards 1: a gain of 1.6 with weight 0.25 becomes 1.15, and weight 0
        // leaves the pixel untouched.
        if (useKeep) gain = (gain - 1.0f) * (*keep)[i] + 1.0f;
        out.pixels[i * 3] *= gain;
        out.pixels[i * 3 + 1] *= gain;
        out.pixels[i * 3 + 2] *= gain;
    }
    return out;
}

ImageBuffer StarDefinition::define(const ImageBuffer& stars, const ImageBuffer& master, std::int64_t rounds, const Log& log,
                                   const CancellationToken& cancellation) const {
    if (rounds < 1) return stars;
    cancellation.checkCancellation();
    const auto psf = measurePSF(master);
    if (!psf) {
        if (log) log("Star definition: too few isolated stars to measure the PSF \u2014 star layer left alone");
        return stars;
    }
    if (log) {
        log(fmt::format("Star definition: PSF from {} stars, {:.2f} px wide, {} rounds", psf->stars, psf->fwhm, rounds));
    }
    const auto keep = plateauKeep(master);
    if (keep && log) {
        // The weight reaches 1 at distance 12, so this counts the flat cores themselves plus
        // pixels less than 12 away.
        const auto protectedPixels = std::count_if(keep->begin(), keep->end(), [](float k) { return k < 1.0f; });
        log("Star definition: flat-topped stars protected (" + std::to_string(protectedPixels) + " px inside the fade)");
    }
    return apply(stars, *psf, rounds, keep, cancellation);
}

}  // namespace velnor
