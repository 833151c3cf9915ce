#include "core/stars/Aligner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNOR_WARP_EIGHT 1
#endif

namespace velnor {

namespace {

/// Two positions in the target's list of brightest stars (i < j) and their separation.
struct StarPair {
    int i;
    int j;
    double sep;
};

double separation(const Star& s, const Star& t) {
    const double dx = t.x - s.x;
    const double dy = t.y - s.y;
    return std::sqrt(dx * dx + dy * dy);
}

/// A uniform grid over a star list, so that "the unclaimed star nearest to a
/// point within a radius" costs a few cells instead of a scan of the list.
/// The answer is the same as the scan's: smallest squared distance, equal
/// distances to the later star in the list. Stars with non-finite positions
/// are left out (they can never lie within a radius of anything).
class StarGrid {
public:
    StarGrid(std::span<const Star> stars, double radius) : stars_(stars), radiusSq_(radius * radius) {
        double minX = std::numeric_limits<double>::infinity(), minY = minX;
        double maxX = -minX, maxY = -minX;
        for (const Star& s : stars) {
            if (!std::isfinite(s.x) || !std::isfinite(s.y)) continue;
            minX = std::min(minX, s.x);
            maxX = std::max(maxX, s.x);
            minY = std::min(minY, s.y);
            maxY = std::max(maxY, s.y);
        }
        const double reach = std::abs(radius);
        empty_ = !(minX <= maxX);
        if (empty_ || !std::isfinite(reach)) {
            // No usable star, or an unbounded (or undefined) radius: one cell holds everything.
            originX_ = empty_ ? 0 : minX;
            originY_ = empty_ ? 0 : minY;
            columns_ = rows_ = 1;
            cell_ = std::numeric_limits<double>::infinity();
        } else {
            originX_ = minX;
            originY_ = minY;
            constexpr double maxCellsPerSide = 512;
            const double extent = std::max({maxX - minX, maxY - minY, 1.0});
            cell_ = std::max({reach, extent / maxCellsPerSide, 1e-3});
            columns_ = static_cast<int>(std::floor((maxX - minX) / cell_)) + 1;
            rows_ = static_cast<int>(std::floor((maxY - minY) / cell_)) + 1;
        }
        start_.assign(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
        std::vector<int> cellOf(stars.size(), -1);
        for (std::size_t k = 0; k < stars.size(); ++k) {
            const Star& s = stars[k];
            if (!std::isfinite(s.x) || !std::isfinite(s.y)) continue;
            cellOf[k] = cellIndex(columnOf(s.x), rowOf(s.y));
            ++start_[static_cast<std::size_t>(cellOf[k]) + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        members_.assign(static_cast<std::size_t>(start_.back()), 0);
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (cellOf[k] >= 0) members_[static_cast<std::size_t>(fill[static_cast<std::size_t>(cellOf[k])]++)] = static_cast<int>(k);
        }
    }

    /// Index of the unclaimed star nearest to `p` within the radius, or -1.
    int nearest(PixelPoint p, const std::vector<unsigned char>& claimed) const {
        if (empty_ || !std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
        // A hair wider than the radius, so rounding never hides a star right on it.
        const double radius = std::sqrt(radiusSq_) * 1.000001 + 1e-9;
        int c0 = 0, c1 = columns_ - 1, r0 = 0, r1 = rows_ - 1;
        if (std::isfinite(cell_)) {
            const double lx = std::floor((p.x - radius - originX_) / cell_);
            const double hx = std::floor((p.x + radius - originX_) / cell_);
            const double ly = std::floor((p.y - radius - originY_) / cell_);
            const double hy = std::floor((p.y + radius - originY_) / cell_);
            if (hx < 0 || hy < 0 || lx > columns_ - 1 || ly > rows_ - 1) return -1;
            c0 = static_cast<int>(std::max(lx, 0.0));
            c1 = static_cast<int>(std::min(hx, static_cast<double>(columns_ - 1)));
            r0 = static_cast<int>(std::max(ly, 0.0));
            r1 = static_cast<int>(std::min(hy, static_cast<double>(rows_ - 1)));
        }
        int best = -1;
        double bestD = 0;
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                const int cell = cellIndex(c, r);
                for (int m = start_[static_cast<std::size_t>(cell)]; m < start_[static_cast<std::size_t>(cell) + 1]; ++m) {
                    const int k = members_[static_cast<std::size_t>(m)];
                    if (claimed[static_cast<std::size_t>(k)]) continue;
                    const Star& s = stars_[static_cast<std::size_t>(k)];
                    const double dx = s.x - p.x;
                    const double dy = s.y - p.y;
                    const double d = dx * dx + dy * dy;
                    if (!(d <= radiusSq_)) continue;
                    if (best < 0 || d < bestD || (d == bestD && k > best)) {
                        best = k;
                        bestD = d;
                    }
                }
            }
        }
        return best;
    }

private:
    int columnOf(double x) const {
        if (!std::isfinite(cell_)) return 0;
        return std::clamp(static_cast<int>(std::floor((x - originX_) / cell_)), 0, columns_ - 1);
    }
    int rowOf(double y) const {
        if (!std::isfinite(cell_)) return 0;
        return std::clamp(static_cast<int>(std::floor((y - originY_) / cell_)), 0, rows_ - 1);
    }
    int cellIndex(int column, int row) const { return column + row * columns_; }

    std::span<const Star> stars_;
    double radiusSq_;
    bool empty_ = false;
    double originX_ = 0, originY_ = 0, cell_ = 1;
    int columns_ = 1, rows_ = 1;
    std::vector<int> start_;
    std::vector<int> members_;
};

/// Greedy pairing: each reference star in list order claims the unclaimed
/// target star nearest to its predicted position within the grid's radius.
std::vector<Aligner::MatchedPair> pairStars(const SimilarityTransform& t, std::span<const Star> reference,
                                            std::span<const Star> target, const StarGrid& grid) {
    std::vector<unsigned char> claimed(target.size(), 0);
    std::vector<Aligner::MatchedPair> pairs;
    pairs.reserve(std::min(reference.size(), target.size()));
    for (const Star& r : reference) {
        const int k = grid.nearest(t.apply({r.x, r.y}), claimed);
        if (k < 0) continue;
        claimed[static_cast<std::size_t>(k)] = 1;
        pairs.push_back({r, target[static_cast<std::size_t>(k)]});
    }
    return pairs;
}

// Where a position falls between samples, and the Catmull-Rom weights of the
// four columns and four rows around it.
struct CubicTaps {
    std::int64_t ix, iy;
    float wx[4], wy[4];
    explicit CubicTaps(PixelPoint p) {
        const double fxd = std::floor(p.x);
        const double fyd = std::floor(p.y);
        ix = static_cast<std::int64_t>(fxd);
        iy = static_cast<std::int64_t>(fyd);
        const float fx = static_cast<float>(p.x - fxd);
        const float fy = static_cast<float>(p.y - fyd);
        const float fx2 = fx * fx, fx3 = fx2 * fx;
        const float fy2 = fy * fy, fy3 = fy2 * fy;
        wx[0] = (2 * fx2 - fx3 - fx) / 2;
        wx[1] = (3 * fx3 - 5 * fx2 + 2) / 2;
        wx[2] = (4 * fx2 - 3 * fx3 + fx) / 2;
        wx[3] = (fx3 - fx2) / 2;
        wy[0] = (2 * fy2 - fy3 - fy) / 2;
        wy[1] = (3 * fy3 - 5 * fy2 + 2) / 2;
        wy[2] = (4 * fy2 - 3 * fy3 + fy) / 2;
        wy[3] = (fy3 - fy2) / 2;
    }
    /// The four sample indices around `i` on a side of `n` samples, the edge repeated past either end.
    static std::array<std::int64_t, 4> clamped(std::int64_t i, std::int64_t n) {
        return {std::max<std::int64_t>(i - 1, 0), i, std::min(i + 1, n - 1), std::min(i + 2, n - 1)};
    }
};

/// Keeps a resampled value within the four nearest source samples, so the
/// kernel never rings below the sky or above a star's peak.
inline float clampToNearest(float value, float s11, float s21, float s12, float s22) {
    const float lo = std::min(std::min(s11, s21), std::min(s12, s22));
    const float hi = std::max(std::max(s11, s21), std::max(s12, s22));
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    return value;
}

// The vector warps' lane arithmetic, written once on the compiler's vector
// types (`__m128d`, `__m256d`, `__m128` and `__m256` are such types): inlined
// into a function built for the processor that has the vectors, it becomes
// that processor's instructions. Each lane does the scalar path's operations
// in the same order and precision (the build contracts no multiply-add).

/// The transform of as many positions as `Doubles` has lanes, as
/// `SimilarityTransform::apply` computes each.
template <class Doubles>
[[gnu::always_inline]] inline void applyLanes(const SimilarityTransform& t, const Doubles& x, const Doubles& y,
                                              Doubles& u, Doubles& v) {
    u = (t.a * x - t.b * y) + t.tx;
    v = (t.b * x + t.a * y) + t.ty;
    if (t.distortion) {
        const QuadraticDistortion& d = *t.distortion;
        const Doubles zero = {}, X = x / 1000.0, Y = y / 1000.0;
        const Doubles terms[8] = {zero + 1.0, X, Y, X * X, X * Y, Y * Y, zero, zero};
        Doubles dx = zero, dy = zero;
        // Unrolled, the terms stay in registers.
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k) {
            dx = dx + d.x[k] * terms[k];
            dy = dy + d.y[k] * terms[k];
        }
        u = u + dx;
        v = v + dy;
    }
}

/// The Catmull–Rom weights `CubicTaps` gives, for as many fractions as
/// `Floats` has lanes. (Halving by a multiplication gives the quotient's very
/// bits.)
template <class Floats>
[[gnu::always_inline]] inline void cubicWeights(const Floats& f, Floats (&weights)[4]) {
    const Floats f2 = f * f, f3 = f2 * f;
    weights[0] = ((2.0f * f2 - f3) - f) * 0.5f;
    weights[1] = ((3.0f * f3 - 5.0f * f2) + 2.0f) * 0.5f;
    weights[2] = ((4.0f * f2 - 3.0f * f3) + f) * 0.5f;
    weights[3] = (f3 - f2) * 0.5f;
}

/// Adds row r of the pixels' 4 × 4 blocks to their values: in lane k of
/// column c, sample c of row r of pixel k's block. Rows 1 and 2 keep the four
/// samples nearest to each pixel (s11, s21, s12, s22).
template <class Floats>
[[gnu::always_inline]] inline void addBlockRow(int r, const Floats& c0, const Floats& c1, const Floats& c2,
                                               const Floats& c3, const Floats (&wx)[4], const Floats (&wy)[4],
                                               Floats& value, Floats (&nearest)[4]) {
    const Floats line = ((wx[0] * c0 + wx[1] * c1) + wx[2] * c2) + wx[3] * c3;
    value = value + wy[r] * line;
    if (r == 1) {
        nearest[0] = c1;
        nearest[1] = c2;
    } else if (r == 2) {
        nearest[2] = c1;
        nearest[3] = c2;
    }
}

/// `clampToNearest` on every lane of `value`, stored to `out`.
template <class Floats>
[[gnu::always_inline]] inline void storeClamped(float* out, const Floats& value, const Floats (&nearest)[4]) {
    // The processor's minimum and maximum, as clampToNearest's std::min(a, b)
    // and std::max(a, b) take them: a < b ? a : b and a > b ? a : b with the
    // operands turned about.
    const Floats &s11 = nearest[0], &s21 = nearest[1], &s12 = nearest[2], &s22 = nearest[3];
    const Floats low2 = s22 < s12 ? s22 : s12, low1 = s21 < s11 ? s21 : s11;
    const Floats high2 = s22 > s12 ? s22 : s12, high1 = s21 > s11 ? s21 : s11;
    const Floats lo = low2 < low1 ? low2 : low1, hi = high2 > high1 ? high2 : high1;
    const Floats above = lo > value ? lo : value;
    typedef float Unaligned __attribute__((vector_size(sizeof(Floats)), may_alias, aligned(alignof(float))));
    *reinterpret_cast<Unaligned*>(out) = hi < above ? hi : above;
}

#if defined(__SSE2__)

/// Output pixels x … x + 3 of row y of a plane warp, written to `out`, when
/// each takes its 4 × 4 block from inside the `w` × `h` plane `s`; false,
/// with nothing written, when one does not. Each lane computes what the
/// one-pixel path does, in the same order and precision: whole-number
/// truncation is the floor of the non-negative positions kept.
inline bool interiorFour(const float* s, std::int64_t w, std::int64_t h, const SimilarityTransform& t, std::int64_t x,
                         std::int64_t y, float* out) {
    const double xd = static_cast<double>(x);
    const __m128d yy = _mm_set1_pd(static_cast<double>(y));
    __m128d u01, v01, u23, v23;
    applyLanes(t, _mm_set_pd(xd + 1, xd), yy, u01, v01);
    applyLanes(t, _mm_set_pd(xd + 3, xd + 2), yy, u23, v23);
    // Interior: 1 ≤ x and x + 2 < w, so 1 ≤ position < w − 2 (NaN fails every test).
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d xEnd = _mm_set1_pd(static_cast<double>(w - 2)), yEnd = _mm_set1_pd(static_cast<double>(h - 2));
    const __m128d inside01 = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(u01, one), _mm_cmplt_pd(u01, xEnd)),
                                        _mm_and_pd(_mm_cmpge_pd(v01, one), _mm_cmplt_pd(v01, yEnd)));
    const __m128d inside23 = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(u23, one), _mm_cmplt_pd(u23, xEnd)),
                                        _mm_and_pd(_mm_cmpge_pd(v23, one), _mm_cmplt_pd(v23, yEnd)));
    if (_mm_movemask_pd(_mm_and_pd(inside01, inside23)) != 3) return false;

    const __m128i ix01 = _mm_cvttpd_epi32(u01), ix23 = _mm_cvttpd_epi32(u23);
    const __m128i iy01 = _mm_cvttpd_epi32(v01), iy23 = _mm_cvttpd_epi32(v23);
    const __m128 fx = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(u01, _mm_cvtepi32_pd(ix01))),
                                    _mm_cvtpd_ps(_mm_sub_pd(u23, _mm_cvtepi32_pd(ix23))));
    const __m128 fy = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(v01, _mm_cvtepi32_pd(iy01))),
                                    _mm_cvtpd_ps(_mm_sub_pd(v23, _mm_cvtepi32_pd(iy23))));
    __m128 wx[4], wy[4];
    cubicWeights(fx, wx);
    cubicWeights(fy, wy);

    const std::int64_t ix[4] = {_mm_cvtsi128_si32(ix01), _mm_cvtsi128_si32(_mm_shuffle_epi32(ix01, 1)),
                                _mm_cvtsi128_si32(ix23), _mm_cvtsi128_si32(_mm_shuffle_epi32(ix23, 1))};
    const std::int64_t iy[4] = {_mm_cvtsi128_si32(iy01), _mm_cvtsi128_si32(_mm_shuffle_epi32(iy01, 1)),
                                _mm_cvtsi128_si32(iy23), _mm_cvtsi128_si32(_mm_shuffle_epi32(iy23, 1))};
    const float* block[4];
    for (int k = 0; k < 4; ++k) block[k] = s + (iy[k] - 1) * w + (ix[k] - 1);

    __m128 v = _mm_setzero_ps(), nearest[4] = {v, v, v, v};
    for (int r = 0; r < 4; ++r) {
        // Lane k of column c: sample c of row r of pixel k's block.
        __m128 c0 = _mm_loadu_ps(block[0] + r * w), c1 = _mm_loadu_ps(block[1] + r * w),
               c2 = _mm_loadu_ps(block[2] + r * w), c3 = _mm_loadu_ps(block[3] + r * w);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        addBlockRow(r, c0, c1, c2, c3, wx, wy, v, nearest);
    }
    storeClamped(out, v, nearest);
    return true;
}
#endif

#if defined(VELNOR_WARP_EIGHT)
/// `interiorFour` for output pixels x … x + 7, on processors with AVX2.
/// Each lane does the same operations in the same order and precision (no
/// fused multiply-add), so the pixels come out bit for bit as four at a time.
[[gnu::target("avx2")]] bool interiorEight(const float* s, std::int64_t w, std::int64_t h,
                                           const SimilarityTransform& t, std::int64_t x, std::int64_t y, float* out) {
    const double xd = static_cast<double>(x);
    const __m256d yy = _mm256_set1_pd(static_cast<double>(y));
    __m256d uLow, vLow, uHigh, vHigh;
    applyLanes(t, _mm256_set_pd(xd + 3, xd + 2, xd + 1, xd), yy, uLow, vLow);
    applyLanes(t, _mm256_set_pd(xd + 7, xd + 6, xd + 5, xd + 4), yy, uHigh, vHigh);
    // Interior: 1 ≤ position < w − 2 (NaN fails every test).
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d xEnd = _mm256_set1_pd(static_cast<double>(w - 2)), yEnd = _mm256_set1_pd(static_cast<double>(h - 2));
    const __m256d insideLow =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(uLow, one, _CMP_GE_OQ), _mm256_cmp_pd(uLow, xEnd, _CMP_LT_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(vLow, one, _CMP_GE_OQ), _mm256_cmp_pd(vLow, yEnd, _CMP_LT_OQ)));
    const __m256d insideHigh =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(uHigh, one, _CMP_GE_OQ), _mm256_cmp_pd(uHigh, xEnd, _CMP_LT_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(vHigh, one, _CMP_GE_OQ), _mm256_cmp_pd(vHigh, yEnd, _CMP_LT_OQ)));
    if (_mm256_movemask_pd(_mm256_and_pd(insideLow, insideHigh)) != 15) return false;

    const __m128i ixLow = _mm256_cvttpd_epi32(uLow), ixHigh = _mm256_cvttpd_epi32(uHigh);
    const __m128i iyLow = _mm256_cvttpd_epi32(vLow), iyHigh = _mm256_cvttpd_epi32(vHigh);
    const __m256 fx = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(uHigh, _mm256_cvtepi32_pd(ixHigh))),
                                      _mm256_cvtpd_ps(_mm256_sub_pd(uLow, _mm256_cvtepi32_pd(ixLow))));
    const __m256 fy = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(vHigh, _mm256_cvtepi32_pd(iyHigh))),
                                      _mm256_cvtpd_ps(_mm256_sub_pd(vLow, _mm256_cvtepi32_pd(iyLow))));
    __m256 wx[4], wy[4];
    cubicWeights(fx, wx);
    cubicWeights(fy, wy);

    alignas(32) std::int32_t ix[8], iy[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(ix), ixLow);
    _mm_store_si128(reinterpret_cast<__m128i*>(ix + 4), ixHigh);
    _mm_store_si128(reinterpret_cast<__m128i*>(iy), iyLow);
    _mm_store_si128(reinterpret_cast<__m128i*>(iy + 4), iyHigh);
    const float* block[8];
    for (int k = 0; k < 8; ++k)
        block[k] = s + (static_cast<std::int64_t>(iy[k]) - 1) * w + (static_cast<std::int64_t>(ix[k]) - 1);
    // Where the eight blocks sit side by side on the same rows (a frame
    // drifted, barely turned or scaled), column c of the eight is one run
    // of samples from the first block's column c on.
    const __m256i columnsOf = _mm256_set_m128i(ixHigh, ixLow), rowsOf = _mm256_set_m128i(iyHigh, iyLow);
    const __m256i sideBySide = _mm256_and_si256(
        _mm256_cmpeq_epi32(columnsOf, _mm256_add_epi32(_mm256_set1_epi32(ix[0]), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
        _mm256_cmpeq_epi32(rowsOf, _mm256_set1_epi32(iy[0])));
    const bool run = _mm256_movemask_ps(_mm256_castsi256_ps(sideBySide)) == 0xFF;

    __m256 v = _mm256_setzero_ps(), nearest[4] = {v, v, v, v};
    for (int r = 0; r < 4; ++r) {
        const std::int64_t at = r * w;
        __m256 c0, c1, c2, c3;
        if (run) {
            const float* row = block[0] + at;
            c0 = _mm256_loadu_ps(row);
            c1 = _mm256_loadu_ps(row + 1);
            c2 = _mm256_loadu_ps(row + 2);
            c3 = _mm256_loadu_ps(row + 3);
        } else {
            // Pixel k's row r in the low half of a_k, pixel k + 4's in the
            // high half; transposed within each half, lane j of column c
            // holds sample c of row r of pixel j's block.
            const __m256 a0 = _mm256_set_m128(_mm_loadu_ps(block[4] + at), _mm_loadu_ps(block[0] + at));
            const __m256 a1 = _mm256_set_m128(_mm_loadu_ps(block[5] + at), _mm_loadu_ps(block[1] + at));
            const __m256 a2 = _mm256_set_m128(_mm_loadu_ps(block[6] + at), _mm_loadu_ps(block[2] + at));
            const __m256 a3 = _mm256_set_m128(_mm_loadu_ps(block[7] + at), _mm_loadu_ps(block[3] + at));
            const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
            const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);
            c0 = _mm256_shuffle_ps(t0, t1, 0x44);
            c1 = _mm256_shuffle_ps(t0, t1, 0xEE);
            c2 = _mm256_shuffle_ps(t2, t3, 0x44);
            c3 = _mm256_shuffle_ps(t2, t3, 0xEE);
        }
        addBlockRow(r, c0, c1, c2, c3, wx, wy, v, nearest);
    }
    storeClamped(out, v, nearest);
    return true;
}

/// Whether this processor runs the eight-pixel warp.
bool warpsEightAtOnce() {
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}
#endif

}  // namespace

Aligner::Aligner(double inlierTolerance, int brightestUsed, ScaleRange scaleRange, double minBaseline)
    : inlierTolerance(inlierTolerance), brightestUsed(brightestUsed), scaleRange(scaleRange), minBaseline(minBaseline) {}

std::optional<Aligner::Estimate> Aligner::estimate(std::span<const Star> reference, std::span<const Star> target) const {
    const std::size_t used = static_cast<std::size_t>(std::max(brightestUsed, 0));
    const std::span<const Star> R = reference.first(std::min(used, reference.size()));
    const std::span<const Star> T = target.first(std::min(used, target.size()));
    if (R.size() < 2 || T.size() < 2) return std::nullopt;

    std::vector<StarPair> targetPairs;
    for (std::size_t a = 0; a < T.size(); ++a) {
        for (std::size_t b = a + 1; b < T.size(); ++b) {
            const double sep = separation(T[a], T[b]);
            if (sep >= minBaseline) targetPairs.push_back({static_cast<int>(a), static_cast<int>(b), sep});
        }
    }
    std::stable_sort(targetPairs.begin(), targetPairs.end(),
                     [](const StarPair& l, const StarPair& r) { return l.sep < r.sep; });
    if (targetPairs.empty()) return std::nullopt;

    const int n = 3 * static_cast<int>(std::min(R.size(), T.size()));
    const int need = n < 16 ? 4 : n / 4;

    const StarGrid grid(T, inlierTolerance);
    std::vector<unsigned char> claimed(T.size(), 0);
    std::optional<SimilarityTransform> best;
    int bestVotes = 0;
    const int referenceCount = static_cast<int>(R.size());

    // Votes of one hypothesis; gives up early once it can no longer beat the best.
    auto vote = [&](const SimilarityTransform& h) {
        std::fill(claimed.begin(), claimed.end(), 0);
        int votes = 0;
        for (int k = 0; k < referenceCount; ++k) {
            if (votes + (referenceCount - k) <= bestVotes) return votes;
            const Star& r = R[static_cast<std::size_t>(k)];
            const int m = grid.nearest(h.apply({r.x, r.y}), claimed);
            if (m < 0) continue;
            claimed[static_cast<std::size_t>(m)] = 1;
            ++votes;
        }
        return votes;
    };

    for (std::size_t p = 0; p < R.size(); ++p) {
        for (std::size_t q = p + 1; q < R.size(); ++q) {
            const double d = separation(R[p], R[q]);
            if (!(d >= minBaseline)) continue;
            const double lower = d * scaleRange.lowerBound;
            const double upper = d * scaleRange.upperBound;
            auto it = std::lower_bound(targetPairs.begin(), targetPairs.end(), lower,
                                       [](const StarPair& pair, double value) { return pair.sep < value; });
            for (; it != targetPairs.end() && it->sep <= upper; ++it) {
                const int ends[2][2] = {{it->i, it->j}, {it->j, it->i}};
                for (const auto& e : ends) {
                    const Star& tm = T[static_cast<std::size_t>(e[0])];
                    const Star& tn = T[static_cast<std::size_t>(e[1])];
                    const double rx = R[q].x - R[p].x;
                    const double ry = R[q].y - R[p].y;
                    const double L = rx * rx + ry * ry;
                    if (L <= 1e-6) continue;
                    const double dtx = tn.x - tm.x;
                    const double dty = tn.y - tm.y;
                    const double a = (rx * dtx + ry * dty) / L;
                    const double b = (rx * dty - ry * dtx) / L;
                    const double tx = tm.x - (a * R[p].x - b * R[p].y);
                    const double ty = tm.y - (b * R[p].x + a * R[p].y);
                    const SimilarityTransform h{a, b, tx, ty};
                    const int votes = vote(h);
                    if (votes > bestVotes) {
                        best = h;
                        bestVotes = votes;
                        if (votes >= need) goto searched;
                    }
                }
            }
        }
    }
searched:
    if (!best || bestVotes < 4) return std::nullopt;
    const SimilarityTransform t1 = refined(*best, reference, target);
    const SimilarityTransform t2 = withDistortion(t1, reference, target);
    return Estimate{t2, bestVotes};
}

SimilarityTransform Aligner::refined(const SimilarityTransform& start, std::span<const Star> reference,
                                     std::span<const Star> target) const {
    const StarGrid grid(target, inlierTolerance);
    SimilarityTransform current = start;
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<MatchedPair> pairs = pairStars(current, reference, target, grid);
        if (pairs.size() < 4) return current;
        double mrx = 0, mry = 0, mtx = 0, mty = 0;
        for (const MatchedPair& m : pairs) {
            mrx += m.reference.x;
            mry += m.reference.y;
            mtx += m.target.x;
            mty += m.target.y;
        }
        const double count = static_cast<double>(pairs.size());
        mrx /= count;
        mry /= count;
        mtx /= count;
        mty /= count;
        double Sa = 0, Sb = 0, D = 0;
        for (const MatchedPair& m : pairs) {
            const double px = m.reference.x - mrx, py = m.reference.y - mry;
            const double qx = m.target.x - mtx, qy = m.target.y - mty;
            Sa += px * qx + py * qy;
            Sb += px * qy - py * qx;
            D += px * px + py * py;
        }
        if (!(D > 1e-6)) return current;
        const double a = Sa / D;
        const double b = Sb / D;
        current = SimilarityTransform{a, b, mtx - (a * mrx - b * mry), mty - (b * mrx + a * mry)};
    }
    return current;
}

SimilarityTransform Aligner::withDistortion(const SimilarityTransform& start, std::span<const Star> reference,
                                            std::span<const Star> target) const {
    constexpr std::size_t enoughPairs = 24;
    const std::vector<MatchedPair> wide = pairStars(start, reference, target, StarGrid(target, 8.0));
    if (wide.size() < enoughPairs) return start;

    std::vector<MatchedPair> fitting, checking;
    for (std::size_t k = 0; k < wide.size(); ++k) (k % 2 == 0 ? fitting : checking).push_back(wide[k]);

    const std::optional<QuadraticDistortion> d = distortion(fitting, start);
    if (!d) return start;
    SimilarityTransform trial = start;
    trial.distortion = d;
    const double before = rms(checking, start);
    const double after = rms(checking, trial);
    if (!(before - after >= 0.1)) return start;

    const std::optional<QuadraticDistortion> dAll = distortion(wide, start);
    SimilarityTransform t2 = start;
    t2.distortion = dAll ? dAll : d;

    const std::vector<MatchedPair> close = pairStars(t2, reference, target, StarGrid(target, inlierTolerance));
    if (close.size() < enoughPairs) return t2;
    const std::optional<QuadraticDistortion> dFinal = distortion(close, start);
    if (!dFinal) return t2;
    SimilarityTransform result = start;
    result.distortion = dFinal;
    return result;
}

std::optional<QuadraticDistortion> Aligner::distortion(std::span<const MatchedPair> fitting,
                                                       const SimilarityTransform& under) const {
    std::vector<double> M(36, 0.0), bx(6, 0.0), by(6, 0.0);
    for (const MatchedPair& m : fitting) {
        const double X = m.reference.x / 1000.0;
        const double Y = m.reference.y / 1000.0;
        const double phi[6] = {1.0, X, Y, X * X, X * Y, Y * Y};
        const PixelPoint p = under.apply({m.reference.x, m.reference.y});
        const double rx = m.target.x - p.x;
        const double ry = m.target.y - p.y;
        for (int j = 0; j < 6; ++j) {
            for (int k = 0; k < 6; ++k) M[static_cast<std::size_t>(j * 6 + k)] += phi[j] * phi[k];
            bx[static_cast<std::size_t>(j)] += rx * phi[j];
            by[static_cast<std::size_t>(j)] += ry * phi[j];
        }
    }
    const auto cx = solve(M, bx, 6);
    if (!cx) return std::nullopt;
    const auto cy = solve(M, by, 6);
    if (!cy) return std::nullopt;
    QuadraticDistortion result;
    for (std::size_t k = 0; k < 6; ++k) {
        result.x[k] = (*cx)[k];
        result.y[k] = (*cy)[k];
    }
    return result;
}

double Aligner::rms(std::span<const MatchedPair> pairs, const SimilarityTransform& transform) {
    if (pairs.empty()) return 0;
    double sum = 0;
    for (const MatchedPair& m : pairs) {
        const PixelPoint p = transform.apply({m.reference.x, m.reference.y});
        const double dx = m.target.x - p.x;
        const double dy = m.target.y - p.y;
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / static_cast<double>(pairs.size()));
}

std::optional<std::vector<double>> Aligner::solve(std::vector<double> A, std::vector<double> b, int size) {
    const std::size_t n = static_cast<std::size_t>(size);
    auto at = [&](std::size_t r, std::size_t c) -> double& { return A[r * n + c]; };
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pivot = i;
        double largest = std::abs(at(i, i));
        for (std::size_t r = i + 1; r < n; ++r) {
            if (std::abs(at(r, i)) > largest) {
                largest = std::abs(at(r, i));
                pivot = r;
            }
        }
        if (!(largest > 1e-12)) return std::nullopt;
        if (pivot != i) {
            for (std::size_t c = 0; c < n; ++c) std::swap(at(pivot, c), at(i, c));
            std::swap(b[pivot], b[i]);
        }
        for (std::size_t k = i + 1; k < n; ++k) {
            const double f = at(k, i) / at(i, i);
            for (std::size_t c = i; c < n; ++c) at(k, c) -= f * at(i, c);
            b[k] -= f * b[i];
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t c = n; c-- > 0;) {
        double s = b[c];
        for (std::size_t m = c + 1; m < n; ++m) s -= at(c, m) * x[m];
        x[c] = s / at(c, c);
    }
    return x;
}

ImageBuffer Aligner::warp(const ImageBuffer& image, const SimilarityTransform& transform, PixelSize referenceSize) const {
    return warp(image, transform, referenceSize, CancellationToken::none);
}

ImageBuffer Aligner::warp(const ImageBuffer& image, const SimilarityTransform& transform, PixelSize referenceSize,
                          const CancellationToken& cancellation) const {
    ImageBuffer output(referenceSize.width, referenceSize.height);
    const std::int64_t w = image.width;
    const std::int64_t h = image.height;
    const std::int64_t W = referenceSize.width;
    const double maxX = static_cast<double>(w - 1);
    const double maxY = static_cast<double>(h - 1);
    const SimilarityTransform t = transform;
    // A mono frame's three equal channels are interpolated once.
    const bool grey = image.isGrey();

    ParallelRows::map(
        std::span<const float>(image.pixels), std::span<float>(output.pixels), referenceSize.height, cancellation, 16,
        Parallelism::full, [&](std::span<const float> src, std::span<float> dst, std::int64_t begin, std::int64_t end) {
            const float* s = src.data();
            for (std::int64_t y = begin; y < end; ++y) {
                float* out = dst.data() + y * W * 3;
                for (std::int64_t x = 0; x < W; ++x, out += 3) {
                    const PixelPoint p = t.apply({static_cast<double>(x), static_cast<double>(y)});
                    // Written so that non-finite positions also fall outside.
                    if (!(p.x >= 0 && p.y >= 0 && p.x <= maxX && p.y <= maxY)) {
                        out[0] = out[1] = out[2] = 0.0f;
                        continue;
                    }
                    const CubicTaps taps(p);
                    const std::int64_t ix = taps.ix, iy = taps.iy;
                    const float* wx = taps.wx;
                    const float* wy = taps.wy;

                    if (ix >= 1 && ix + 2 < w && iy >= 1 && iy + 2 < h) {
                        // Interior: the 4 × 4 block is 4 runs of 12 consecutive samples.
                        const float* block = s + ((iy - 1) * w + (ix - 1)) * 3;
                        const std::int64_t stride = w * 3;
                        const float* n1 = block + stride + 3;  // (ix, iy)
                        const float* n2 = n1 + stride;         // (ix, iy + 1)
                        if (grey) {
                            float v = 0.0f;
                            for (int r = 0; r < 4; ++r) {
                                const float* row = block + r * stride;
                                v += wy[r] * (wx[0] * row[0] + wx[1] * row[3] + wx[2] * row[6] + wx[3] * row[9]);
                            }
                            out[0] = out[1] = out[2] = clampToNearest(v, n1[0], n1[3], n2[0], n2[3]);
                            continue;
                        }
                        float v0 = 0.0f, v1 = 0.0f, v2 = 0.0f;
                        for (int r = 0; r < 4; ++r) {
                            const float* row = block + r * stride;
                            v0 += wy[r] * (wx[0] * row[0] + wx[1] * row[3] + wx[2] * row[6] + wx[3] * row[9]);
                            v1 += wy[r] * (wx[0] * row[1] + wx[1] * row[4] + wx[2] * row[7] + wx[3] * row[10]);
                            v2 += wy[r] * (wx[0] * row[2] + wx[1] * row[5] + wx[2] * row[8] + wx[3] * row[11]);
                        }
                        out[0] = clampToNearest(v0, n1[0], n1[3], n2[0], n2[3]);
                        out[1] = clampToNearest(v1, n1[1], n1[4], n2[1], n2[4]);
                        out[2] = clampToNearest(v2, n1[2], n1[5], n2[2], n2[5]);
                        continue;
                    }

                    // Near the borders the block's rows and columns repeat the edge.
                    const auto cols = CubicTaps::clamped(ix, w);
                    const auto rows = CubicTaps::clamped(iy, h);
                    const float* rowPtr[4];
                    for (int r = 0; r < 4; ++r) rowPtr[r] = s + rows[r] * w * 3;
                    std::int64_t colOff[4];
                    for (int c = 0; c < 4; ++c) colOff[c] = cols[c] * 3;

                    for (int ch = 0; ch < (grey ? 1 : 3); ++ch) {
                        float value = 0.0f;
                        for (int r = 0; r < 4; ++r) {
                            const float* row = rowPtr[r] + ch;
                            const float line = wx[0] * row[colOff[0]] + wx[1] * row[colOff[1]] +
                                               wx[2] * row[colOff[2]] + wx[3] * row[colOff[3]];
                            value += wy[r] * line;
                        }
                        out[ch] = clampToNearest(value, rowPtr[1][colOff[1] + ch], rowPtr[1][colOff[2] + ch],
                                                 rowPtr[2][colOff[1] + ch], rowPtr[2][colOff[2] + ch]);
                    }
                    if (grey) out[1] = out[2] = out[0];
                }
            }
        });
    return output;
}

Samples Aligner::warpPlane(std::span<const float> plane, std::int64_t width, std::int64_t height,
                           const SimilarityTransform& transform, PixelSize referenceSize,
                           const CancellationToken& cancellation) const {
    if (width < 1 || height < 1 || static_cast<std::int64_t>(plane.size()) != width * height)
        throw PreconditionError("A plane to warp does not have its stated size.");
    const std::int64_t W = std::max<std::int64_t>(referenceSize.width, 0);
    const std::int64_t H = std::max<std::int64_t>(referenceSize.height, 0);
    Samples output(static_cast<std::size_t>(W * H));
    const std::int64_t w = width;
    const std::int64_t h = height;
    const double maxX = static_cast<double>(w - 1);
    const double maxY = static_cast<double>(h - 1);
    const SimilarityTransform t = transform;

    // The same arithmetic as `warp`'s grey path, in the same order, on one
    // sample per pixel instead of three.
    const auto onePixel = [&](const float* s, std::int64_t x, std::int64_t y) -> float {
        const PixelPoint p = t.apply({static_cast<double>(x), static_cast<double>(y)});
        if (!(p.x >= 0 && p.y >= 0 && p.x <= maxX && p.y <= maxY)) return 0.0f;
        const CubicTaps taps(p);
        const std::int64_t ix = taps.ix, iy = taps.iy;
        const float* wx = taps.wx;
        const float* wy = taps.wy;

        if (ix >= 1 && ix + 2 < w && iy >= 1 && iy + 2 < h) {
            const float* block = s + (iy - 1) * w + (ix - 1);
            const float* n1 = block + w + 1;  // (ix, iy)
            const float* n2 = n1 + w;         // (ix, iy + 1)
            float v = 0.0f;
            for (int r = 0; r < 4; ++r) {
                const float* row = block + r * w;
                v += wy[r] * (wx[0] * row[0] + wx[1] * row[1] + wx[2] * row[2] + wx[3] * row[3]);
            }
            return clampToNearest(v, n1[0], n1[1], n2[0], n2[1]);
        }

        // Near the borders the block's rows and columns repeat the edge.
        const auto cols = CubicTaps::clamped(ix, w);
        const auto rows = CubicTaps::clamped(iy, h);
        const float* rowPtr[4];
        for (int r = 0; r < 4; ++r) rowPtr[r] = s + rows[r] * w;
        float value = 0.0f;
        for (int r = 0; r < 4; ++r) {
            const float* row = rowPtr[r];
            const float line =
                wx[0] * row[cols[0]] + wx[1] * row[cols[1]] + wx[2] * row[cols[2]] + wx[3] * row[cols[3]];
            value += wy[r] * line;
        }
        return clampToNearest(value, rowPtr[1][cols[1]], rowPtr[1][cols[2]], rowPtr[2][cols[1]], rowPtr[2][cols[2]]);
    };

    [[maybe_unused]] const bool fourAtOnce = w < (std::int64_t{1} << 30) && h < (std::int64_t{1} << 30);
#if defined(VELNOR_WARP_EIGHT)
    const bool eightAtOnce = fourAtOnce && warpsEightAtOnce();
#endif
    // Sixteen chunks a plane, of 16 rows at least: a small frame's warp on a
    // frame lane stays on the lane's thread while lanes fill the cores.
    const std::int64_t rowsPerChunk = std::max<std::int64_t>(16, (H + 15) / 16);
    ParallelRows::map(
        plane, std::span<float>(output), H, cancellation, rowsPerChunk, Parallelism::full,
        [&](std::span<const float> src, std::span<float> dst, std::int64_t begin, std::int64_t end) {
            const float* s = src.data();
            for (std::int64_t y = begin; y < end; ++y) {
                float* out = dst.data() + y * W;
                std::int64_t x = 0;
#if defined(VELNOR_WARP_EIGHT)
                // Eight pixels at once where the processor can, and four at
                // once where one of the eight reaches past the frame's inside.
                if (eightAtOnce)
                    for (; x + 8 <= W; x += 8)
                        if (!interiorEight(s, w, h, t, x, y, out + x))
                            for (std::int64_t k = x; k < x + 8; k += 4)
                                if (!interiorFour(s, w, h, t, k, y, out + k))
                                    for (std::int64_t j = k; j < k + 4; ++j) out[j] = onePixel(s, j, y);
#endif
#if defined(__SSE2__)
                // Four pixels at once wherever all four take their whole block
                // from inside the frame; each lane does the one pixel's
                // arithmetic above, operation for operation.
                // (Positions go through 32-bit integers there.)
                for (; fourAtOnce && x + 4 <= W; x += 4)
                    if (!interiorFour(s, w, h, t, x, y, out + x))
                        for (std::int64_t k = x; k < x + 4; ++k) out[k] = onePixel(s, k, y);
#endif
                for (; x < W; ++x) out[x] = onePixel(s, x, y);
            }
        });
    return output;
}

}  // namespace velnor
