#include "core/stacking/SkyLevelMatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNOR_SKY_FOUR 1
#endif

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/ParallelSelect.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor::SkyLevelMatch {

namespace {

constexpr const char* channelNames[3] = {"red", "green", "blue"};

/// A list of doubles in the room set aside for it in its set's block; it
/// never grows past that room.
class List {
public:
    void place(double* room, std::size_t capacity) noexcept {
        data_ = room;
        capacity_ = capacity;
        size_ = 0;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    double* data() noexcept { return data_; }
    const double* data() const noexcept { return data_; }
    const double* begin() const noexcept { return data_; }
    const double* end() const noexcept { return data_ + size_; }
    double operator[](std::size_t i) const noexcept { return data_[i]; }
    void clear() noexcept { size_ = 0; }
    void push_back(double value) {
        if (size_ == capacity_) throw PreconditionError("A sky match list has no room left.");
        data_[size_++] = value;
    }
    /// New places are left unwritten: each is filled before it is read.
    void resize(std::size_t count) {
        if (count > capacity_) throw PreconditionError("A sky match list has no room left.");
        size_ = count;
    }

private:
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// The upper median of `values`, which may be left reordered.
double upperMedianInPlace(List& values) {
    return kthSmallestReordering(std::span<double>(values.data(), values.size()), values.size() / 2);
}

/// The upper median of `values`.
double upperMedianOf(const List& values) {
    return kthSmallest(std::span<const double>(values.data(), values.size()), values.size() / 2);
}

// Scale and difference from the block means of the frame (F) and the
// reference (R), with their upper medians when `levels` has them already;
// noise is left 0. `scratch` is working room reused between calls.
/// The upper medians of the reference's and the frame's block means.
struct Levels {
    double reference = 0;
    double frame = 0;
};

Normalization fit(const List& F, const List& R, int channel, const std::function<void(std::string_view)>& log,
                  List& scratch, const std::optional<Levels>& levels = std::nullopt) {
    if (R.empty() || F.empty()) return Normalization{1, 0, 0};
    const double mR = levels ? levels->reference : upperMedianOf(R);
    const double mF = levels ? levels->frame : upperMedianOf(F);
    scratch.resize(R.size());
    {
        double* const deviations = scratch.data();
        const double* const r = R.data();
        std::size_t i = 0;
#if defined(__SSE2__)
        // Clearing the sign bit is what std::fabs does.
        const __m128d level = _mm_set1_pd(mR), signBit = _mm_set1_pd(-0.0);
        for (; i + 2 <= R.size(); i += 2)
            _mm_storeu_pd(deviations + i, _mm_andnot_pd(signBit, _mm_sub_pd(_mm_loadu_pd(r + i), level)));
#endif
        for (; i < R.size(); ++i) deviations[i] = std::fabs(r[i] - mR);
    }
    const double threshold = upperMedianInPlace(scratch) * 1.4826 * 10;
    scratch.clear();
    List& ratios = scratch;
    const std::size_t n = std::min(F.size(), R.size());
    std::size_t i = 0;
#if defined(__SSE2__)
    // Blocks above the threshold are few (stars): four at a time are passed
    // over while none of them is.
    const __m128d level = _mm_set1_pd(mR), limit = _mm_set1_pd(threshold);
    for (; i + 4 <= n; i += 4) {
        const __m128d above01 = _mm_cmpgt_pd(_mm_sub_pd(_mm_loadu_pd(R.data() + i), level), limit);
        const __m128d above23 = _mm_cmpgt_pd(_mm_sub_pd(_mm_loadu_pd(R.data() + i + 2), level), limit);
        if (_mm_movemask_pd(_mm_or_pd(above01, above23)) == 0) continue;
        for (std::size_t k = i; k < i + 4; ++k)
            if (R[k] - mR > threshold) ratios.push_back((F[k] - mF) / (R[k] - mR));
    }
#endif
    for (; i < n; ++i)
        if (R[i] - mR > threshold) ratios.push_back((F[i] - mF) / (R[i] - mR));
    if (ratios.size() < 20) return Normalization{1, mF - mR, 0};
    const double scale = upperMedianInPlace(ratios);
    if (!(std::isfinite(scale) && scale > 0)) {
        // A gain of zero, below zero or without bound would wipe out or flip the
        // frame in the stack: match its level only.
        if (log)
            log("  Sky match: the " + std::string(channelNames[channel]) + " gain against the reference (" +
                NumberFormat::shortest(scale) + ") is not usable; matching the sky level only");
        return Normalization{1, mF - mR, 0};
    }
    return Normalization{scale, mF - mR * scale, 0};
}

/// Working lists of one measurement: each channel's measures, all in one
/// block (one mapping to set up, not a dozen). Once a channel's noise is
/// taken from its neighbour differences, their list is the fit's room to work.
struct Lists {
    List referenceMeans[3], frameMeans[3], differences[3];
    /// Freed, the room goes back to the system: the spare sets are the
    /// lists kept for the next frames.
    std::vector<double, UnwrittenAllocator<double, OwnScratchMemory>> room;
    /// The columns of the blocks each block row uses.
    ScratchArray<std::int32_t> columns;
    std::size_t perList = 0;
    int channels = 0;

    /// Empty lists with room for `blocks` values each, for `channels` channels.
    void prepare(std::size_t blocks, int channelCount) {
        if (perList < blocks || channels < channelCount) {
            room = decltype(room)();
            room.resize(blocks * 3 * static_cast<std::size_t>(channelCount));
            perList = blocks;
            channels = channelCount;
        }
        double* next = room.data();
        for (int c = 0; c < 3; ++c) {
            for (List* list : {&referenceMeans[c], &frameMeans[c], &differences[c]}) {
                if (c < channelCount) {
                    list->place(next, blocks);
                    next += blocks;
                } else {
                    list->place(nullptr, 0);
                }
            }
        }
    }
};

/// Working lists not in use, kept for the next measurement. A night's
/// frames are alike, so each measurement writes into pages an earlier one
/// touched instead of faulting in fresh ones; the lists go to whichever lane
/// measures next, so lanes taking turns near the end of a pass still find them.
std::mutex spareListsLock;
std::vector<std::unique_ptr<Lists>> spareLists;

/// A measurement's lists, taken from the spare ones and put back after.
class BorrowedLists {
public:
    BorrowedLists() {
        {
            const std::lock_guard lock(spareListsLock);
            if (!spareLists.empty()) {
                lists_ = std::move(spareLists.back());
                spareLists.pop_back();
            }
        }
        if (!lists_) lists_ = std::make_unique<Lists>();
    }
    ~BorrowedLists() {
        const std::lock_guard lock(spareListsLock);
        try {
            spareLists.push_back(std::move(lists_));
        } catch (const std::bad_alloc&) {
        }
    }
    BorrowedLists(const BorrowedLists&) = delete;
    BorrowedLists& operator=(const BorrowedLists&) = delete;
    Lists& operator*() { return *lists_; }

private:
    std::unique_ptr<Lists> lists_;
};

/// Distance between the blocks measured: about 100 000 blocks per canvas.
std::int64_t blockStep(std::int64_t W, std::int64_t H) {
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::sqrt(static_cast<double>(W) * static_cast<double>(H) / 100000.0)));
}

using Spans = std::vector<AlignedFrames::ColumnRange>;

/// Narrows `starts` (ascending, disjoint closed ranges of block columns) to
/// the columns x whose block lies within one of `spans`: start ≤ x and
/// x + 4 ≤ end. `spans` are ascending and disjoint, as a footprint gives them.
void narrowToBlocksWithin(Spans& starts, const Spans& spans, Spans& scratch) {
    scratch.clear();
    std::size_t i = 0, j = 0;
    while (i < starts.size() && j < spans.size()) {
        const std::int64_t lo = std::max(starts[i].start, spans[j].start);
        const std::int64_t hi = std::min(starts[i].end, spans[j].end - 4);
        if (lo <= hi) scratch.push_back({lo, hi});
        // The range that ends first meets nothing more of the other list.
        if (starts[i].end < spans[j].end - 4)
            ++i;
        else
            ++j;
    }
    starts.swap(scratch);
}

/// The covered column spans of canvas rows, each row's found once while
/// the block rows that share it are measured.
class RowSpans {
public:
    explicit RowSpans(const AlignedFrames::Footprint& footprint) : footprint_(footprint) {}
    const Spans& of(std::int64_t row, std::int64_t width) {
        Entry& entry = entries_[static_cast<std::size_t>(row % 4)];
        if (entry.row != row) {
            entry.spans = footprint_.columns(row, width);
            entry.row = row;
        }
        return entry.spans;
    }

private:
    struct Entry {
        std::int64_t row = -1;
        Spans spans;
    };
    const AlignedFrames::Footprint& footprint_;
    Entry entries_[4];
};

/// Where one block row's measures go: each list's place for the row's first block.
struct RowOutput {
    double* referenceMeans[3];
    double* frameMeans[3];
    double* differences[3];
};

#if defined(VELNOR_SKY_FOUR)
/// Four samples from `p` on, as doubles.
[[gnu::target("avx2")]] inline __m256d fourAsDoubles(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

/// The sums of four blocks of column sums from `c` on, each in the order
/// ((c0 + c1) + (c2 + c3)) + 0; adding +0 turns an all-negative-zero block
/// into the +0 the sum in order gives.
[[gnu::target("avx2")]] inline __m256d fourBlocks(const double* c) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c), _mm256_loadu_pd(c + 1)),
                                       _mm256_add_pd(_mm256_loadu_pd(c + 2), _mm256_loadu_pd(c + 3))),
                         _mm256_setzero_pd());
}

/// `greyRow`'s exact sums for planes, four lanes at a time on processors
/// with AVX2, against a reference whose every block sum is finite: the
/// frame's column sums of the columns `first` … `last` into `frameColumns`,
/// its block sums into `frameBlocks` (both indexed by column), then the
/// measures of the blocks at `columns`. Each lane does the operations of the
/// two-lane path in the same order; returns the blocks kept.
[[gnu::target("avx2")]] std::size_t exactPlaneRowFour(const float* f0, std::int64_t rowSamples,
                                                      const double* referenceSums, std::int64_t step,
                                                      std::span<const std::int32_t> columns, const RowOutput& out,
                                                      double* frameColumns, double* frameBlocks) {
    const std::int64_t first = columns.front(), last = static_cast<std::int64_t>(columns.back()) + 3;
    std::int64_t x = first;
    for (; x + 4 <= last + 1; x += 4) {
        const float* f = f0 + x;
        _mm256_storeu_pd(frameColumns + x,
                         _mm256_add_pd(_mm256_add_pd(fourAsDoubles(f), fourAsDoubles(f + rowSamples)),
                                       _mm256_add_pd(fourAsDoubles(f + 2 * rowSamples), fourAsDoubles(f + 3 * rowSamples))));
    }
    for (; x <= last; ++x)
        frameColumns[x] = (static_cast<double>(f0[x]) + static_cast<double>(f0[x + rowSamples])) +
                          (static_cast<double>(f0[x + 2 * rowSamples]) + static_cast<double>(f0[x + 3 * rowSamples]));
    x = first;
    for (; x + 4 <= last - 2; x += 4) _mm256_storeu_pd(frameBlocks + x, fourBlocks(frameColumns + x));
    for (; x <= last - 3; ++x)
        frameBlocks[x] = ((frameColumns[x] + frameColumns[x + 1]) + (frameColumns[x + 2] + frameColumns[x + 3])) + 0.0;
    // Exact sums come from finite samples, and the reference's are finite:
    // every block is kept. Four neighbouring columns at a time where the
    // blocks run on unbroken (the grid has a block at every column then).
    const __m256d sixteenth = _mm256_set1_pd(0.0625), signBit = _mm256_set1_pd(-0.0);
    const std::size_t n = columns.size();
    std::size_t j = 0;
    while (j < n) {
        const std::int64_t c = columns[j];
        if (j + 4 <= n && columns[j + 3] == c + 3) {
            _mm256_storeu_pd(out.referenceMeans[0] + j, _mm256_mul_pd(_mm256_loadu_pd(referenceSums + c), sixteenth));
            _mm256_storeu_pd(out.frameMeans[0] + j, _mm256_mul_pd(_mm256_loadu_pd(frameBlocks + c), sixteenth));
            _mm256_storeu_pd(out.differences[0] + j,
                             _mm256_andnot_pd(signBit, _mm256_sub_pd(fourAsDoubles(f0 + c + 1), fourAsDoubles(f0 + c))));
            j += 4;
            continue;
        }
        out.referenceMeans[0][j] = referenceSums[c / step] * 0.0625;
        out.frameMeans[0][j] = frameBlocks[c] * 0.0625;
        out.differences[0][j] = std::fabs(static_cast<double>(f0[c + 1]) - static_cast<double>(f0[c]));
        ++j;
    }
    return n;
}

/// Whether this processor takes a plane's sums four at a time.
bool sumsFourAtOnce() {
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}
#endif

/// The sums of the four 4 × 4 blocks whose top-left samples are at
/// `top + at[k]` (rows `rowSamples` apart, `Stride` samples a pixel), each
/// row by row, left to right, as one block alone is summed; side by side,
/// so the additions need not wait on each other.
template <std::int64_t Stride>
inline void fourBlockSums(const float* top, std::int64_t rowSamples, const std::int64_t (&at)[4], double (&sums)[4]) {
    double a = 0, b = 0, c = 0, d = 0;
    for (std::int64_t dy = 0; dy < 4; ++dy) {
        const float* row = top + dy * rowSamples;
        for (std::int64_t px = 0; px < 4 * Stride; px += Stride) {
            a += static_cast<double>(row[at[0] + px]);
            b += static_cast<double>(row[at[1] + px]);
            c += static_cast<double>(row[at[2] + px]);
            d += static_cast<double>(row[at[3] + px]);
        }
    }
    sums[0] = a;
    sums[1] = b;
    sums[2] = c;
    sums[3] = d;
}

/// The first channel's block means and neighbour differences of the blocks
/// at `columns` of the block row `y`, for a frame whose channels are all
/// equal against a grey reference's block sums of that row
/// (`referenceSums`, the block at column x at x / step), written from
/// `out`'s places on; returns how many blocks were kept. `Stride` samples per
/// pixel (3 for interleaved colour, 1 for a plane), rows `width` pixels long.
/// Four blocks are summed side by side (each sum in the same order as one
/// block alone) so the additions need not wait on each other.
///
/// `exact`: every sum of the frame's samples comes out exact (see
/// `sumsAreExact`), so each block's sum is that of its four column sums,
/// which neighbouring blocks share: the same number the sum in order gives.
template <std::int64_t Stride>
std::size_t greyRow(const float* frame, const Reference& reference, std::int64_t width, std::int64_t y,
                    std::span<const std::int32_t> columns, const RowOutput& out, bool exact) {
    const std::int64_t rowSamples = width * Stride;
    const std::int64_t step = reference.step();
    const double* const referenceSums = reference.sums(y / step);
    const auto referenceSum = [&](std::int64_t x) { return referenceSums[step == 1 ? x : x / step]; };
    const float* f0 = frame + y * rowSamples;
    std::size_t kept = 0;
    const auto keep = [&](std::int64_t x, double frameSum) {
        const float* topLeft = f0 + x * Stride;
        const double neighbour = std::fabs(static_cast<double>(topLeft[Stride]) - static_cast<double>(topLeft[0]));
        const double sum = referenceSum(x);
        // A block holding a non-finite value carries no data.
        if (!std::isfinite(sum) || !std::isfinite(frameSum) || !std::isfinite(neighbour)) return;
        out.referenceMeans[0][kept] = sum * 0.0625;
        out.frameMeans[0][kept] = frameSum * 0.0625;
        out.differences[0][kept] = neighbour;
        ++kept;
    };
    const std::size_t n = columns.size();
    if (exact && n > 0) {
        // Each column's four samples, from the first block's column to the
        // last one's, then each block's four columns.
        thread_local std::vector<double> room;
        const std::int64_t first = columns.front(), last = static_cast<std::int64_t>(columns.back()) + 3;
        const auto span = static_cast<std::size_t>(last - first + 1);
        if (room.size() < 2 * span) room.resize(2 * span);
        double* const frameColumns = room.data() - first;
        double* const frameBlocks = frameColumns + span;
#if defined(VELNOR_SKY_FOUR)
        if constexpr (Stride == 1)
            if (reference.finite() && sumsFourAtOnce())
                return exactPlaneRowFour(f0, rowSamples, referenceSums, step, columns, out, frameColumns, frameBlocks);
#endif
        std::int64_t x = first;
#if defined(__SSE2__)
        // Two columns at a time in a plane, each lane the sum below.
        if constexpr (Stride == 1) {
            const auto two = [](const float* p) {
                return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
            };
            const auto fourRows = [&](const float* p) {
                return _mm_add_pd(_mm_add_pd(two(p), two(p + rowSamples)),
                                  _mm_add_pd(two(p + 2 * rowSamples), two(p + 3 * rowSamples)));
            };
            for (; x + 2 <= last + 1; x += 2) _mm_storeu_pd(frameColumns + x, fourRows(f0 + x));
        }
#endif
        for (; x <= last; ++x) {
            const std::int64_t at = x * Stride;
            frameColumns[x] = (static_cast<double>(f0[at]) + static_cast<double>(f0[at + rowSamples])) +
                              (static_cast<double>(f0[at + 2 * rowSamples]) + static_cast<double>(f0[at + 3 * rowSamples]));
        }
        // Adding +0 turns an all-negative-zero block into the +0 the sum in
        // order (which starts from +0) gives.
        x = first;
#if defined(__SSE2__)
        const auto blockOf = [](const double* c) {
            return _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_loadu_pd(c), _mm_loadu_pd(c + 1)),
                                         _mm_add_pd(_mm_loadu_pd(c + 2), _mm_loadu_pd(c + 3))),
                              _mm_setzero_pd());
        };
        for (; x + 2 <= last - 2; x += 2) _mm_storeu_pd(frameBlocks + x, blockOf(frameColumns + x));
#endif
        for (; x <= last - 3; ++x)
            frameBlocks[x] = ((frameColumns[x] + frameColumns[x + 1]) + (frameColumns[x + 2] + frameColumns[x + 3])) + 0.0;
        // Exact sums come from finite samples: every block is kept whose
        // reference block is finite.
        const bool referenceFinite = reference.finite();
        for (const std::int64_t c : columns) {
            const double sum = referenceSum(c);
            if (!referenceFinite && !std::isfinite(sum)) continue;
            const float* topLeft = f0 + c * Stride;
            out.referenceMeans[0][kept] = sum * 0.0625;
            out.frameMeans[0][kept] = frameBlocks[c] * 0.0625;
            out.differences[0][kept] = std::fabs(static_cast<double>(topLeft[Stride]) - static_cast<double>(topLeft[0]));
            ++kept;
        }
        return kept;
    }
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const std::int64_t at[4] = {columns[j] * Stride, columns[j + 1] * Stride, columns[j + 2] * Stride,
                                    columns[j + 3] * Stride};
        double sums[4];
        fourBlockSums<Stride>(f0, rowSamples, at, sums);
        for (std::size_t k = 0; k < 4; ++k) keep(columns[j + k], sums[k]);
    }
    for (; j < n; ++j) {
        const std::int64_t x = columns[j] * Stride;
        double fs = 0;
        for (std::int64_t dy = 0; dy < 4; ++dy)
            for (std::int64_t px = 0; px < 4 * Stride; px += Stride) fs += static_cast<double>(f0[dy * rowSamples + x + px]);
        keep(columns[j], fs);
    }
    return kept;
}

/// Whether every sum of up to 32 of the `count` samples `samples[0]`,
/// `samples[stride]`, … (and every partial sum on the way) is exact in
/// double, whatever order it is taken in: all samples are finite, and the
/// nonzero ones span at most 24 binades. Each is then a whole multiple of the
/// smallest one's last place, and no sum needs more than 53 bits of those.
#if defined(VELNOR_SKY_FOUR)
/// The lowest and highest exponent `sumsAreExact` looks for, over the
/// samples `samples[0, count)` taken eight at a time (a zero counts as 0xFF
/// for the lowest, a subnormal as 1), on processors with AVX2; returns how
/// many samples it took, leaving the rest to the caller.
[[gnu::target("avx2")]] std::int64_t exponentRangeEight(const float* samples, std::int64_t count,
                                                        std::uint32_t& lowest, std::uint32_t& highest) {
    const __m256i byte = _mm256_set1_epi32(0xFF), one = _mm256_set1_epi32(1),
                  magnitude = _mm256_set1_epi32(0x7FFFFFFF);
    __m256i low = byte, high = _mm256_setzero_si256();
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        const __m256i exponent = _mm256_and_si256(_mm256_srli_epi32(bits, 23), byte);
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_and_si256(bits, magnitude), _mm256_setzero_si256());
        low = _mm256_min_epu32(low, _mm256_or_si256(_mm256_max_epu32(exponent, one), _mm256_and_si256(zero, byte)));
        high = _mm256_max_epu32(high, exponent);
    }
    alignas(32) std::uint32_t lows[8], highs[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
    for (int k = 0; k < 8; ++k) {
        lowest = std::min(lowest, lows[k]);
        highest = std::max(highest, highs[k]);
    }
    return i;
}
#endif

bool sumsAreExact(const float* samples, std::int64_t count, std::int64_t stride) {
    std::uint32_t lowest = 0xFF, highest = 0;
    std::int64_t i = 0;
#if defined(VELNOR_SKY_FOUR)
    if (stride == 1 && sumsFourAtOnce()) i = exponentRangeEight(samples, count, lowest, highest);
#endif
#if defined(__SSE2__)
    if (stride == 1 && count - i >= 4) {
        // Four samples at a time; exponents fit 16-bit lanes, whose minimum
        // and maximum SSE2 has (the upper halves stay 0).
        const __m128i byte = _mm_set1_epi32(0xFF), one = _mm_set1_epi32(1),
                      magnitude = _mm_set1_epi32(0x7FFFFFFF);
        __m128i low = byte, high = _mm_setzero_si128();
        for (; i + 4 <= count; i += 4) {
            const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
            const __m128i exponent = _mm_and_si128(_mm_srli_epi32(bits, 23), byte);
            const __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(bits, magnitude), _mm_setzero_si128());
            low = _mm_min_epi16(low, _mm_or_si128(_mm_max_epi16(exponent, one), _mm_and_si128(zero, byte)));
            high = _mm_max_epi16(high, exponent);
        }
        alignas(16) std::uint32_t lows[4], highs[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
        for (int k = 0; k < 4; ++k) {
            lowest = std::min(lowest, lows[k]);
            highest = std::max(highest, highs[k]);
        }
    }
#endif
    for (; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + i * stride, sizeof bits);
        const std::uint32_t exponent = (bits >> 23) & 0xFF;
        // Zeros count for neither end; subnormals share the smallest
        // normal's last place.
        lowest = std::min(lowest, (bits & 0x7FFFFFFF) == 0 ? 0xFFu : std::max<std::uint32_t>(exponent, 1));
        highest = std::max(highest, exponent);
    }
    // 0xFF: an infinity or NaN.
    return highest < 0xFF && (highest < lowest || highest - lowest <= 24);
}

/// All three channels' block means and neighbour differences of the blocks
/// at `columns` of the block row `y`, against the reference's block sums,
/// written from `out`'s places on; returns how many blocks were kept, and
/// clears `grey` at the first kept block whose channels differ.
std::size_t colourRow(const ImageBuffer& frame, const Reference& reference, std::int64_t y,
                      std::span<const std::int32_t> columns, const RowOutput& out, bool& grey) {
    const std::int64_t step = reference.step();
    const double* const referenceSums = reference.sums(y / step);
    const bool greyReference = reference.grey();
    std::size_t kept = 0;
    for (const std::int64_t x : columns) {
        // Each channel's sum runs row by row, left to right; the three sums
        // are separate variables so they stay in registers.
        double f0 = 0, f1 = 0, f2 = 0;
        for (std::int64_t dy = 0; dy < 4; ++dy) {
            const float* f = frame.pixels.data() + frame.index(x, y + dy);
            for (int px = 0; px < 12; px += 3) {
                f0 += static_cast<double>(f[px]);
                f1 += static_cast<double>(f[px + 1]);
                f2 += static_cast<double>(f[px + 2]);
            }
        }
        const double* const r = referenceSums + (greyReference ? x / step : x / step * 3);
        const double referenceSum[3] = {r[0], greyReference ? r[0] : r[1], greyReference ? r[0] : r[2]},
                     frameSum[3] = {f0, f1, f2};
        const float* topLeft = frame.pixels.data() + frame.index(x, y);
        double neighbour[3];
        bool finite = true;
        for (int c = 0; c < 3; ++c) {
            neighbour[c] = std::fabs(static_cast<double>(topLeft[3 + c]) - static_cast<double>(topLeft[c]));
            // A block holding a non-finite value carries no data.
            if (!std::isfinite(referenceSum[c]) || !std::isfinite(frameSum[c]) || !std::isfinite(neighbour[c]))
                finite = false;
        }
        if (!finite) continue;
        double referenceMean[3], frameMean[3];
        for (int c = 0; c < 3; ++c) {
            referenceMean[c] = referenceSum[c] * 0.0625;
            frameMean[c] = frameSum[c] * 0.0625;
            out.referenceMeans[c][kept] = referenceMean[c];
            out.frameMeans[c][kept] = frameMean[c];
            out.differences[c][kept] = neighbour[c];
        }
        if (grey && !(referenceMean[1] == referenceMean[0] && referenceMean[2] == referenceMean[0] &&
                      frameMean[1] == frameMean[0] && frameMean[2] == frameMean[0] &&
                      neighbour[1] == neighbour[0] && neighbour[2] == neighbour[0]))
            grey = false;
        ++kept;
    }
    return kept;
}

}  // namespace

namespace {

/// The measure of a frame against the reference on a W × H canvas.
/// `greyPair`: every pixel of both has three equal channels, and
/// `greyRows` gives a block row's first-channel measures; otherwise
/// `colourRows` gives all three channels' and says whether they were equal.
template <class GreyRows, class ColourRows>
std::vector<Normalization> measured(std::int64_t W, std::int64_t H, bool greyPair, GreyRows&& greyRows,
                                    ColourRows&& colourRows, const AlignedFrames::Footprint& footprint,
                                    const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                    const std::function<void(std::string_view)>& log,
                                    std::span<const Band> excluded) {
    const std::int64_t step = blockStep(W, H);
    // The block lists of a frame take megabytes; measurements keep them for
    // the next, so each frame writes into pages already touched instead of
    // faulting in fresh ones (lanes side by side would otherwise spend much
    // of their time in the kernel).
    BorrowedLists borrowed;
    Lists& lists = *borrowed;
    auto& referenceMeans = lists.referenceMeans;
    auto& frameMeans = lists.frameMeans;
    auto& differences = lists.differences;

    // Room for every block of the canvas, not the blocks of this frame's
    // overlap: as the field drifts that count changes, and lists made for
    // each new count would be mapped and faulted in afresh.
    if (W >= 4 && H >= 4)
        lists.prepare(static_cast<std::size_t>(((H - 4) / step + 1) * ((W - 4) / step + 1)), greyPair ? 1 : 3);
    else
        lists.prepare(0, 0);
    bool grey = true;
    if (W >= 4 && H >= 4) {
        // Block rows are measured side by side. Each row first finds the
        // blocks it uses and writes them from its place in lists sized for
        // every used block; rows that dropped non-finite blocks are then
        // closed up, so the lists hold the blocks in the order one pass over
        // the rows would give.
        const std::int64_t blockRows = (H - 4) / step + 1, perRow = (W - 4) / step + 1;
        ScratchArray<std::int32_t>& columns = lists.columns;
        columns.resize(static_cast<std::size_t>(blockRows * perRow));
        std::vector<std::size_t> used(static_cast<std::size_t>(blockRows)), kept(static_cast<std::size_t>(blockRows));
        std::vector<char> rowGrey(static_cast<std::size_t>(blockRows), 1);
        // A few chunks a frame: lanes that fill the cores measure on their own thread.
        const std::int64_t rowsPerChunk = std::max<std::int64_t>(16, (blockRows + 15) / 16);
        ParallelRows::forRows(blockRows, rowsPerChunk, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
            RowSpans frameRows(footprint);
            std::optional<RowSpans> referenceRows;
            if (referenceFootprint) referenceRows.emplace(*referenceFootprint);
            Spans starts, scratch;
            for (std::int64_t r = begin; r < end; ++r) {
                const std::int64_t y = r * step;
                // The columns whose block each of its four rows covers, in
                // the frame and in the reference.
                starts.assign(1, AlignedFrames::ColumnRange{0, W - 4});
                for (int k = 0; k < 4 && !starts.empty(); ++k) {
                    narrowToBlocksWithin(starts, frameRows.of(y + k, W), scratch);
                    if (referenceRows) narrowToBlocksWithin(starts, referenceRows->of(y + k, W), scratch);
                }
                std::int32_t* rowColumns = columns.data() + r * perRow;
                std::size_t n = 0;
                for (const AlignedFrames::ColumnRange& range : starts) {
                    // The first column of the block grid within the range.
                    const std::int64_t from = (range.start + step - 1) / step * step;
                    if (excluded.empty()) {
                        // Every block of the range is used.
                        const std::int64_t count = from <= range.end ? (range.end - from) / step + 1 : 0;
                        std::int32_t* const into = rowColumns + n;
                        if (step == 1)
                            for (std::int64_t k = 0; k < count; ++k) into[k] = static_cast<std::int32_t>(from + k);
                        else
                            for (std::int64_t k = 0; k < count; ++k)
                                into[k] = static_cast<std::int32_t>(from + k * step);
                        n += static_cast<std::size_t>(count);
                        continue;
                    }
                    for (std::int64_t x = from; x <= range.end; x += step) {
                        bool use = true;
                        // A block reaches into a band when its centre lies within the band's
                        // half width plus the block's half diagonal of the centre line.
                        for (const Band& band : excluded) {
                            const double cx = static_cast<double>(x) + 1.5, cy = static_cast<double>(y) + 1.5;
                            use = std::fabs((cx - band.x) * band.dy - (cy - band.y) * band.dx) > band.halfWidth + 2.13;
                            if (!use) break;
                        }
                        if (use) rowColumns[n++] = static_cast<std::int32_t>(x);
                    }
                }
                used[static_cast<std::size_t>(r)] = n;
            }
        });
        std::vector<std::size_t> place(static_cast<std::size_t>(blockRows));
        std::size_t total = 0;
        for (std::int64_t r = 0; r < blockRows; ++r) {
            place[static_cast<std::size_t>(r)] = total;
            total += used[static_cast<std::size_t>(r)];
        }
        const int channels = greyPair ? 1 : 3;
        for (int c = 0; c < channels; ++c) {
            referenceMeans[c].resize(total);
            frameMeans[c].resize(total);
            differences[c].resize(total);
        }
        ParallelRows::forRows(blockRows, rowsPerChunk, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
                const auto row = static_cast<std::size_t>(r);
                const std::span<const std::int32_t> rowColumns(columns.data() + r * perRow, used[row]);
                RowOutput out{};
                for (int c = 0; c < channels; ++c) {
                    out.referenceMeans[c] = referenceMeans[c].data() + place[row];
                    out.frameMeans[c] = frameMeans[c].data() + place[row];
                    out.differences[c] = differences[c].data() + place[row];
                }
                if (greyPair) {
                    kept[row] = greyRows(r * step, rowColumns, out);
                } else {
                    bool g = true;
                    kept[row] = colourRows(r * step, rowColumns, out, g);
                    rowGrey[row] = g ? 1 : 0;
                }
            }
        });
        std::size_t filled = 0;
        for (std::int64_t r = 0; r < blockRows; ++r) {
            const auto row = static_cast<std::size_t>(r);
            if (filled != place[row] && kept[row] > 0)
                for (int c = 0; c < channels; ++c)
                    for (List* list : {&referenceMeans[c], &frameMeans[c], &differences[c]})
                        std::memmove(list->data() + filled, list->data() + place[row], kept[row] * sizeof(double));
            filled += kept[row];
            if (!rowGrey[row]) grey = false;
        }
        for (int c = 0; c < channels; ++c) {
            referenceMeans[c].resize(filled);
            frameMeans[c].resize(filled);
            differences[c].resize(filled);
        }
    }

    const auto noise = [](List& list) {
        return list.empty() ? 0.0 : upperMedianInPlace(list) * 1.4826 * neighborDifferenceToSigma;
    };
    if (!grey) {
        // The channels are fitted side by side, each in its own lists; what
        // they have to say is sent afterwards, in channel order.
        std::vector<Normalization> result(3);
        std::vector<std::string> lines[3];
        ParallelRows::forRows(3, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            for (auto c = static_cast<int>(begin); c < end; ++c) {
                const auto noting = [&lines, c](std::string_view line) { lines[c].emplace_back(line); };
                const double channelNoise = noise(differences[c]);
                result[static_cast<std::size_t>(c)] = fit(frameMeans[c], referenceMeans[c], c, noting, differences[c]);
                result[static_cast<std::size_t>(c)].noise = channelNoise;
            }
        });
        if (log)
            for (const auto& channelLines : lines)
                for (const std::string& line : channelLines) log(line);
        return result;
    }

    // A grey pair gives three equal lists per measure, kept once: fit them
    // once (unless the fit had something to say, which each channel says
    // itself). The medians do not depend on the order the noise's selection
    // leaves the differences in.
    std::vector<Normalization> result;
    bool logged = false;
    const std::function<void(std::string_view)> noting = [&](std::string_view line) {
        logged = true;
        if (log) log(line);
    };
    // The noise and the two lists' medians are apart from each other: they
    // are taken side by side where the cores have room (on a frame lane while
    // the lanes fill the cores, one after the other).
    const bool levelled = !referenceMeans[0].empty() && !frameMeans[0].empty();
    double greyNoise = 0;
    Levels levels;
    ParallelRows::forRows(3, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            if (k == 0) greyNoise = noise(differences[0]);
            if (k == 1 && levelled) levels.reference = upperMedianOf(referenceMeans[0]);
            if (k == 2 && levelled) levels.frame = upperMedianOf(frameMeans[0]);
        }
    });
    for (int c = 0; c < 3; ++c) {
        if (c > 0 && !logged) {
            result.push_back(result[0]);
            continue;
        }
        Normalization n = fit(frameMeans[0], referenceMeans[0], c, noting, differences[0],
                              levelled ? std::optional<Levels>(levels) : std::nullopt);
        n.noise = greyNoise;
        result.push_back(n);
    }
    return result;
}

}  // namespace

Reference::Reference(const ImageBuffer& reference) : width_(reference.width), height_(reference.height) {
    grey_ = reference.isGrey();
    sumBlocks<3>(reference.pixels.data(), grey_ ? 1 : 3);
}

Reference::Reference(std::span<const float> plane, std::int64_t width, std::int64_t height)
    : width_(std::max<std::int64_t>(width, 0)), height_(std::max<std::int64_t>(height, 0)) {
    if (static_cast<std::int64_t>(plane.size()) != width_ * height_)
        throw PreconditionError("A plane to match does not have the canvas's size.");
    sumBlocks<1>(plane.data(), 1);
}

template <std::int64_t Stride>
void Reference::sumBlocks(const float* samples, int channels) {
    if (width_ < 4 || height_ < 4) return;
    step_ = blockStep(width_, height_);
    perRow_ = (width_ - 4) / step_ + 1;
    const std::int64_t blockRows = (height_ - 4) / step_ + 1;
    sums_.resize(static_cast<std::size_t>(blockRows * perRow_ * channels));
    const std::int64_t rowSamples = width_ * Stride;
    std::vector<char> rowFinite(static_cast<std::size_t>(blockRows), 1);
    ParallelRows::forRows(blockRows, std::max<std::int64_t>(16, (blockRows + 15) / 16), CancellationToken::none,
                          Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const float* top = samples + r * step_ * rowSamples;
            double* into = sums_.data() + r * perRow_ * channels;
            bool finite = true;
            std::int64_t k = 0;
            // A grey reference's blocks are summed four side by side, each
            // in the order below, so the additions need not wait on each other.
            for (; channels == 1 && k + 4 <= perRow_; k += 4) {
                const std::int64_t apart = step_ * Stride, first = k * apart;
                const std::int64_t at[4] = {first, first + apart, first + 2 * apart, first + 3 * apart};
                double sums[4];
                fourBlockSums<Stride>(top, rowSamples, at, sums);
                for (std::int64_t b = 0; b < 4; ++b) {
                    into[b] = sums[b];
                    finite = finite && std::isfinite(sums[b]);
                }
                into += 4;
            }
            for (; k < perRow_; ++k) {
                // Each channel's sum runs row by row, left to right, as the
                // frame's does.
                double sum[3] = {0, 0, 0};
                const float* block = top + k * step_ * Stride;
                for (std::int64_t dy = 0; dy < 4; ++dy)
                    for (std::int64_t px = 0; px < 4 * Stride; px += Stride)
                        for (int c = 0; c < channels; ++c)
                            sum[c] += static_cast<double>(block[dy * rowSamples + px + c]);
                for (int c = 0; c < channels; ++c) {
                    into[c] = sum[c];
                    finite = finite && std::isfinite(sum[c]);
                }
                into += channels;
            }
            rowFinite[static_cast<std::size_t>(r)] = finite ? 1 : 0;
        }
    });
    finite_ = std::all_of(rowFinite.begin(), rowFinite.end(), [](char f) { return f != 0; });
}

std::vector<Normalization> measure(const ImageBuffer& frame, const Reference& reference,
                                   const AlignedFrames::Footprint& footprint,
                                   const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                   const std::function<void(std::string_view)>& log, std::span<const Band> excluded) {
    const std::int64_t W = reference.width();
    if (frame.width != W || frame.height != reference.height() ||
        static_cast<std::int64_t>(frame.pixels.size()) != W * reference.height() * 3)
        throw PreconditionError("A frame to match does not have the canvas's size.");
    // While every block has three equal channels (a grey frame and
    // reference), only the first channel's lists count. A pair whose every
    // pixel is grey skips the other channels' sums altogether.
    const bool greyPair = reference.grey() && frame.isGrey();
    const bool exact = greyPair && sumsAreExact(frame.pixels.data(), W * reference.height(), 3);
    return measured(
        W, reference.height(), greyPair,
        [&](std::int64_t y, std::span<const std::int32_t> columns, const RowOutput& out) {
            return greyRow<3>(frame.pixels.data(), reference, W, y, columns, out, exact);
        },
        [&](std::int64_t y, std::span<const std::int32_t> columns, const RowOutput& out, bool& grey) {
            return colourRow(frame, reference, y, columns, out, grey);
        },
        footprint, referenceFootprint, log, excluded);
}

std::vector<Normalization> measure(const ImageBuffer& frame, const ImageBuffer& reference,
                                   const AlignedFrames::Footprint& footprint,
                                   const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                   const std::function<void(std::string_view)>& log, std::span<const Band> excluded) {
    return measure(frame, Reference(reference), footprint, referenceFootprint, log, excluded);
}

std::vector<Normalization> measurePlanes(std::span<const float> frame, const Reference& reference,
                                         const AlignedFrames::Footprint& footprint,
                                         const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                         const std::function<void(std::string_view)>& log,
                                         std::span<const Band> excluded) {
    const std::int64_t width = reference.width(), height = reference.height();
    if (!reference.grey() || static_cast<std::int64_t>(frame.size()) != width * height)
        throw PreconditionError("A plane to match does not have the canvas's size.");
    const bool exact = sumsAreExact(frame.data(), width * height, 1);
    return measured(
        width, height, true,
        [&](std::int64_t y, std::span<const std::int32_t> columns, const RowOutput& out) {
            return greyRow<1>(frame.data(), reference, width, y, columns, out, exact);
        },
        [](std::int64_t, std::span<const std::int32_t>, const RowOutput&, bool&) -> std::size_t { return 0; },
        footprint, referenceFootprint, log, excluded);
}

std::vector<Normalization> measurePlanes(std::span<const float> frame, std::span<const float> reference,
                                         std::int64_t width, std::int64_t height,
                                         const AlignedFrames::Footprint& footprint,
                                         const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                         const std::function<void(std::string_view)>& log,
                                         std::span<const Band> excluded) {
    const std::int64_t samples = std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
    if (static_cast<std::int64_t>(frame.size()) != samples || static_cast<std::int64_t>(reference.size()) != samples)
        throw PreconditionError("A plane to match does not have the canvas's size.");
    return measurePlanes(frame, Reference(reference, width, height), footprint, referenceFootprint, log, excluded);
}

void releaseWorkingLists(int lanes) {
    std::vector<std::unique_ptr<Lists>> dropped;
    {
        const std::lock_guard lock(spareListsLock);
        const auto keep = static_cast<std::size_t>(std::max(0, lanes));
        while (spareLists.size() > keep) {
            dropped.push_back(std::move(spareLists.back()));
            spareLists.pop_back();
        }
    }
}

void Turns::allow(std::int64_t allowed) {
    allowed = std::max<std::int64_t>(1, allowed);
    {
        const std::lock_guard g(lock_);
        if (allowed == allowed_) return;
        allowed_ = allowed;
    }
    freed_.notify_all();
}

Turns::Turn::Turn(Turns& turns) : turns_(turns) {
    std::unique_lock g(turns_.lock_);
    turns_.freed_.wait(g, [&] { return turns_.busy_ < turns_.allowed_; });
    ++turns_.busy_;
}

Turns::Turn::~Turn() {
    std::int64_t free = 0;
    {
        const std::lock_guard g(turns_.lock_);
        --turns_.busy_;
        free = std::max<std::int64_t>(0, turns_.allowed_ - turns_.busy_);
    }
    turns_.freed_.notify_one();
    releaseWorkingLists(static_cast<int>(free));
}

std::int64_t workingListBytes(std::int64_t width, std::int64_t height, bool grey) {
    if (width < 4 || height < 4) return 0;
    const std::int64_t step = blockStep(width, height);
    const std::int64_t blocks = ((height - 4) / step + 1) * ((width - 4) / step + 1);
    // Three lists a channel, and the columns of the blocks.
    const std::int64_t lists = grey ? 3 : 9;
    return blocks * (lists * static_cast<std::int64_t>(sizeof(double)) + static_cast<std::int64_t>(sizeof(std::int32_t)));
}

}  // namespace velnor::SkyLevelMatch
