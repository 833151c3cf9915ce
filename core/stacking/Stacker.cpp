#include "core/stacking/Stacker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/util/SmallSort.hpp"

namespace velnor {

namespace {

constexpr double greatest = std::numeric_limits<double>::max();
constexpr double sigmaFloor = 1.0 / 65535.0;

// MARK: Sorting networks

template <std::size_t N>
struct Network {
    static constexpr auto pairs = batcherPairs<N>();

    // Both are inlined: the network is one straight run of minima and maxima.
    template <std::size_t... I>
    [[gnu::always_inline]] static void run(double* v, std::index_sequence<I...>) {
        ((compareExchange(v[pairs[I].first], v[pairs[I].second])), ...);
    }
    [[gnu::always_inline]] static void compareExchange(double& x, double& y) {
        const double a = x, b = y;
        x = std::min(a, b);
        y = std::max(a, b);
    }
    static void sort(double* v, std::size_t n) {
        // Finite samples only, so padding with +inf leaves them in front.
        std::fill(v + n, v + N, std::numeric_limits<double>::infinity());
        run(v, std::make_index_sequence<pairs.size()>());
    }
};

// Samples sorted by one network at most; larger counts are sorted in runs of
// this many and merged.
constexpr std::size_t networkRun = 64;

// Sorts v[0 ..< n], n ≤ networkRun, ascending; `v` has room for networkRun values.
void sortRun(double* v, std::size_t n) {
    if (n <= 1) return;
    if (n == 2) {
        if (v[1] < v[0]) std::swap(v[0], v[1]);
        return;
    }
    if (n <= 4) return Network<4>::sort(v, n);
    if (n <= 8) return Network<8>::sort(v, n);
    if (n <= 16) return Network<16>::sort(v, n);
    if (n <= 32) return Network<32>::sort(v, n);
    return Network<64>::sort(v, n);
}

// Merges the ascending runs a[0 ..< na] and b[0 ..< nb] into `out` without a
// branch on the values.
void mergeRuns(const double* a, std::size_t na, const double* b, std::size_t nb, double* out) {
    std::size_t i = 0, j = 0, k = 0;
    while (i < na && j < nb) {
        const double x = a[i], y = b[j];
        const bool takeB = y < x;
        out[k++] = takeB ? y : x;
        j += takeB ? 1 : 0;
        i += takeB ? 0 : 1;
    }
    while (i < na) out[k++] = a[i++];
    while (j < nb) out[k++] = b[j++];
}

// Sorts v[0 ..< n] ascending; `v` has room for n rounded up to a whole
// number of runs, `spare` for n values. The result is the array a
// comparison sort gives.
void sortSamples(double* v, std::size_t n, double* spare) {
    if (n <= networkRun) return sortRun(v, n);
    for (std::size_t start = 0; start < n; start += networkRun) sortRun(v + start, std::min(networkRun, n - start));
    double* from = v;
    double* to = spare;
    for (std::size_t width = networkRun; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const std::size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
            mergeRuns(from + low, middle - low, from + middle, high - middle, to + low);
        }
        std::swap(from, to);
    }
    if (from != v) std::copy(from, from + n, v);
}

// MARK: Clipping

// The clipping interval of already sorted, finite samples v[0], v[stride],
// ..., v[(n − 1)·stride].
ClosedRange clipSorted(const double* v, std::int64_t n, double kappa, std::int64_t iterations,
                       std::int64_t stride = 1) {
    const auto at = [v, stride](std::int64_t i) { return v[i * stride]; };
    // First index whose value is not below `key`, and first whose value is above it.
    const auto firstNotBelow = [&](double key) {
        std::int64_t low = 0, count = n;
        while (count > 0) {
            const std::int64_t step = count / 2;
            const bool below = at(low + step) < key;
            low = below ? low + step + 1 : low;
            count = below ? count - step - 1 : step;
        }
        return low;
    };
    const auto firstAbove = [&](double key) {
        std::int64_t low = 0, count = n;
        while (count > 0) {
            const std::int64_t step = count / 2;
            const bool notAbove = at(low + step) <= key;
            low = notAbove ? low + step + 1 : low;
            count = notAbove ? count - step - 1 : step;
        }
        return low;
    };
    double lo = -greatest, hi = greatest;
    const std::int64_t passes = std::max<std::int64_t>(iterations, 1);
    std::int64_t start = 0, end = n;
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            const std::int64_t first = firstNotBelow(lo), last = firstAbove(hi);
            // The same window gives the same bounds again, pass after pass.
            if (first == start && last == end) break;
            start = first;
            end = last;
        }
        const std::int64_t m = end - start;
        if (m <= 0) break;  // nothing left inside the bounds (a negative kappa)
        const std::int64_t half = m / 2;
        const double median = at(start + half);
        // The MAD is the (half + 1)-th smallest deviation from the median. The
        // samples nearest the median form a run of the sorted window, so it is
        // the smallest, over all runs of half + 1 samples, of the run's larger
        // end deviation: the same value walking outwards from the median gives.
        // Every such run holds the median, so its lower end's deviation falls
        // and its upper end's rises as the run moves up: the smallest larger
        // end lies where the two cross, found by bisection.
        const std::int64_t run = half + 1;
        const auto lower = [&](std::int64_t i) { return std::fabs(at(i) - median); };
        const auto upper = [&](std::int64_t i) { return std::fabs(at(i + run - 1) - median); };
        std::int64_t cross = start, count = end - run - start + 1;
        while (count > 0) {
            const std::int64_t step = count / 2;
            const bool below = upper(cross + step) < lower(cross + step);
            cross = below ? cross + step + 1 : cross;
            count = below ? count - step - 1 : step;
        }
        // Runs from `cross` on are bounded by their upper end, those before by
        // their lower end.
        double mad = greatest;
        if (cross + run <= end) mad = std::min(mad, upper(cross));
        if (cross > start) mad = std::min(mad, lower(cross - 1));
        double sigma = 1.4826 * mad;
        if (sigma <= sigmaFloor) sigma = sigmaFloor;
        lo = median - kappa * sigma;
        hi = median + kappa * sigma;
    }
    return {lo, hi};
}

// MARK: Per-row work

struct FrameInput {
    const float* band = nullptr;
    /// Samples per pixel of the band, and where its green and blue samples
    /// lie after its red one (a frame kept as one channel reads it three times).
    std::int64_t stride = 3;
    std::int64_t green = 1;
    std::int64_t blue = 2;
    bool hasFootprint = false;
    std::size_t index = 0;
    double offset[3] = {0, 0, 0};
    double gain[3] = {1, 1, 1};
    double weight[3] = {1, 1, 1};
};

struct RowScratch {
    explicit RowScratch(std::size_t frames)
        : capacity((std::max<std::size_t>(frames, 1) + networkRun - 1) / networkRun * networkRun) {
        for (int c = 0; c < 3; ++c) {
            samples[c].reset(new double[capacity]);
            weights[c].reset(new double[capacity]);
        }
        sorted.reset(new double[capacity]);
        merging.reset(new double[capacity]);
    }
    std::size_t capacity;
    std::unique_ptr<double[]> samples[3];  // frame order
    std::unique_ptr<double[]> weights[3];  // frame order
    std::unique_ptr<double[]> sorted;
    std::unique_ptr<double[]> merging;  // room for merging sorted runs
};

// One channel of an output pixel from its n > 0 samples and their weights,
// in frame order; `sorted` and `merging` are room for n values rounded up to
// a whole number of network runs.
float combined(const double* samples, const double* weights, std::size_t n, double* sorted, double* merging,
               double kappa, std::int64_t iterations) {
    std::copy(samples, samples + n, sorted);
    sortSamples(sorted, n, merging);
    const ClosedRange bounds = clipSorted(sorted, static_cast<std::int64_t>(n), kappa, iterations);
    const double lo = bounds.lowerBound, hi = bounds.upperBound;
    // Weighted mean of the survivors, summed in frame order.
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        const bool inside = lo <= v && v <= hi;
        sum = inside ? sum + v * weights[i] : sum;
        total = inside ? total + weights[i] : total;
    }
    return static_cast<float>(total > 0 ? sum / total : sorted[n / 2]);
}

// MARK: Columns side by side

// Columns of a grey band gathered side by side, one a lane: sample k of the
// tile's column i lies at k · greyTileColumns + i.
constexpr std::int64_t greyTileColumns = 32;
constexpr std::size_t lanes = greyTileColumns;

// Lists up to this long are sorted side by side; a longer one is sorted on
// its own (a network grows as n log² n, merging as n log n).
constexpr std::size_t laneSortLimit = 512;

using LanePair = std::pair<std::uint16_t, std::uint16_t>;

std::size_t paddedSize(std::size_t n) {
    std::size_t size = 2;
    while (size < n) size <<= 1;
    return size;
}

// Batcher's odd-even merge sort of n values padded with +inf to a power of
// two, less the compare-exchanges whose upper place holds padding: with the
// padding at the end no pair ever has padding at its lower place alone, so
// the padding never moves and those exchanges leave both places as they are.
// Less too the exchanges that sort each whole block of `block` places (a
// power of two) on its own: the first steps, which the caller takes block by
// block beforehand. They touch no place outside their block, and each block
// takes the same steps in the same order.
std::vector<LanePair> lanePairs(std::size_t n, std::size_t block) {
    const std::size_t size = paddedSize(n), blocked = n / block * block;
    std::vector<LanePair> pairs;
    for (std::size_t p = 1; p < size; p <<= 1)
        for (std::size_t k = p; k >= 1; k >>= 1)
            for (std::size_t j = k % p; j + k < size; j += 2 * k)
                for (std::size_t i = 0; i < k && i + j + k < size; ++i) {
                    const std::size_t a = i + j, b = i + j + k;
                    const bool sameRun = (a ^ b) < 2 * p;  // same run of 2p places
                    if (sameRun && b < n && !(2 * p <= block && b < blocked))
                        pairs.emplace_back(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b));
                }
    return pairs;
}

// Runs a network on every lane of `vectors` vectors of a tile's rows, and sums
// the weighted mean of each lane's samples in the lane's bounds in row order.
// Lane for lane the arithmetic is the one-list code's: min(b, a) and max(b, a)
// keep `a` on a tie as std::min(a, b) and std::max(a, b) do, and the sums
// multiply and then add (no fused multiply-add, which rounds once).
struct LaneKernels {
    std::size_t width;  // lanes a vector
    std::size_t block;  // rows a block sorted in registers
    // Sorts `blocks` whole blocks of rows in registers, then runs the pairs.
    void (*sort)(double* rows, std::size_t blocks, const LanePair* pairs, std::size_t count, std::size_t vectors);
    void (*means)(const double* samples, const double* weights, std::size_t n, const double* lo, const double* hi,
                  double* sum, double* total, std::size_t vectors);
    // One frame's samples of a whole tile, (value − offset) × gain, into a
    // row of samples and a row of samples to sort, and its weight into a row
    // of weights; whether every one is data (finite, and above 0 when
    // `positiveOnly`).
    bool (*row)(const float* values, double offset, double gain, double weight, bool positiveOnly, double* samples,
                double* sorting, double* weights);
};

template <std::size_t V, class Run>
void dispatchVectors(std::size_t vectors, Run&& run) {
    if constexpr (V > 0) {
        if (vectors == V) return run(std::integral_constant<std::size_t, V>());
        dispatchVectors<V - 1>(vectors, run);
    }
}

// The lanes of `W` doubles, in the compiler's own vector type: the same code
// becomes 128-, 256- or 512-bit instructions in a function built for the
// processor that has them.
template <std::size_t W>
struct LaneVector {
    typedef double Vector __attribute__((vector_size(W * sizeof(double))));
    // The same vector at any place in an array of doubles.
    typedef double Unaligned __attribute__((vector_size(W * sizeof(double)), may_alias, aligned(alignof(double))));

    // `W` floats at any place in an array of floats.
    typedef float Floats __attribute__((vector_size(W * sizeof(float)), may_alias, aligned(alignof(float))));
    // Per lane, every bit set where a comparison holds.
    typedef std::int64_t Mask __attribute__((vector_size(W * sizeof(double))));

    [[gnu::always_inline]] static void load(Vector& v, const double* from) {
        v = *reinterpret_cast<const Unaligned*>(from);
    }
    // `W` floats, each widened to a double. (The vector types take their
    // width where `W` is known: these bodies wait for the vectors' type.)
    template <class Vectors>
    [[gnu::always_inline]] static void widen(Vectors& v, const float* from) {
        v = __builtin_convertvector(*reinterpret_cast<const Floats*>(from), Vectors);
    }
    [[gnu::always_inline]] static void store(double* to, const Vector& v) { *reinterpret_cast<Unaligned*>(to) = v; }
    template <class Vectors>
    [[gnu::always_inline]] static void broadcast(Vectors& v, double value) {
        for (std::size_t i = 0; i < W; ++i) v[i] = value;
    }
    // Where `low` ≤ x ≤ `high`, the product x·w added to `sum` and then w
    // to `total`; elsewhere both as they are. An x above `high` is first
    // taken for NaN, which is below no `low`, so that each choice rests on
    // one comparison (GCC builds two comparisons joined in one mask lane by
    // lane in a function built for AVX-512). The product stands apart from
    // the sum, so that the two are never fused into one rounding.
    template <class Vectors>
    [[gnu::always_inline]] static void addInside(Vectors& sum, Vectors& total, const Vectors& x, const Vectors& w,
                                                 const Vectors& low, const Vectors& high) {
        Vectors none;
        broadcast(none, std::numeric_limits<double>::quiet_NaN());
        const Vectors below = x <= high ? x : none;
        const Vectors product = below * w, added = sum + product, weighed = total + w;
        sum = low <= below ? added : sum;
        total = low <= below ? weighed : total;
    }
    template <class Masks>
    [[gnu::always_inline]] static bool all(const Masks& m) {
        std::int64_t all = -1;
        for (std::size_t i = 0; i < W; ++i) all &= m[i];
        return all != 0;
    }
    // min(b, a) and max(b, a) as the processor's minimum and maximum take
    // them: on a tie (or a NaN) both keep `a`.
    [[gnu::always_inline]] static void exchange(Vector& x, Vector& y) {
        const Vector a = x, b = y;
        x = b < a ? b : a;
        y = b > a ? b : a;
    }
};

// One block of `Block` rows of `W` lanes at `at`, sorted in registers
// through the steps I of the network for `Block` values.
template <std::size_t W, std::size_t Block, std::size_t... I>
[[gnu::always_inline]] inline void laneBlock(double* at, std::index_sequence<I...>) {
    using Lanes = LaneVector<W>;
    constexpr auto steps = batcherPairs<Block>();
    typename Lanes::Vector r[Block];
    for (std::size_t q = 0; q < Block; ++q) Lanes::load(r[q], at + q * lanes);
    (Lanes::exchange(r[steps[I].first], r[steps[I].second]), ...);
    for (std::size_t q = 0; q < Block; ++q) Lanes::store(at + q * lanes, r[q]);
}

// The sorting network on the lanes of `V` vectors of `W` lanes: first each
// of `blocks` blocks of `Block` rows in registers, then the pairs over the
// whole lists.
template <std::size_t W, std::size_t Block, std::size_t V>
[[gnu::always_inline]] inline void laneNetwork(double* rows, std::size_t blocks, const LanePair* pairs,
                                               std::size_t count) {
    using Lanes = LaneVector<W>;
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t v = 0; v < V; ++v)
            laneBlock<W, Block>(rows + b * Block * lanes + W * v, std::make_index_sequence<batcherCount<Block>()>());
    for (std::size_t p = 0; p < count; ++p) {
        double* x = rows + std::size_t{pairs[p].first} * lanes;
        double* y = rows + std::size_t{pairs[p].second} * lanes;
        for (std::size_t v = 0; v < V; ++v) {
            typename Lanes::Vector a, b;
            Lanes::load(a, x + W * v);
            Lanes::load(b, y + W * v);
            Lanes::exchange(a, b);
            Lanes::store(x + W * v, a);
            Lanes::store(y + W * v, b);
        }
    }
}

// Sorts with the network of `Set`, a kernel set: `Set::width` lanes a
// vector, blocks of `Set::block` rows.
template <class Set>
void sortLanes(double* rows, std::size_t blocks, const LanePair* pairs, std::size_t count, std::size_t vectors) {
    dispatchVectors<lanes / Set::width>(vectors, [&](auto v) {
        Set::template run<laneNetwork<Set::width, Set::block, decltype(v)::value>>(rows, blocks, pairs, count);
    });
}

// The weighted sums of the samples inside each lane's bounds, in row order,
// on `vectors` vectors of `W` lanes, two vectors at a time so that one's sums
// wait on the other's less.
template <std::size_t W>
[[gnu::always_inline]] inline void laneMeans(const double* samples, const double* weights, std::size_t n,
                                             const double* lo, const double* hi, double* sum, double* total,
                                             std::size_t vectors) {
    using Lanes = LaneVector<W>;
    using Vector = typename Lanes::Vector;
    for (std::size_t v = 0; v < vectors; v += 2) {
        const std::size_t u = std::min(v + 1, vectors - 1);
        Vector low0, high0, low1, high1;
        Lanes::load(low0, lo + W * v);
        Lanes::load(high0, hi + W * v);
        Lanes::load(low1, lo + W * u);
        Lanes::load(high1, hi + W * u);
        Vector s0 = {}, t0 = {}, s1 = {}, t1 = {};
        for (std::size_t k = 0; k < n; ++k) {
            Vector x0, w0, x1, w1;
            Lanes::load(x0, samples + k * lanes + W * v);
            Lanes::load(w0, weights + k * lanes + W * v);
            Lanes::load(x1, samples + k * lanes + W * u);
            Lanes::load(w1, weights + k * lanes + W * u);
            Lanes::addInside(s0, t0, x0, w0, low0, high0);
            Lanes::addInside(s1, t1, x1, w1, low1, high1);
        }
        Lanes::store(sum + W * v, s0);
        Lanes::store(total + W * v, t0);
        Lanes::store(sum + W * u, s1);
        Lanes::store(total + W * u, t1);
    }
}

// One frame's samples of a whole tile in vectors of `W` lanes, as
// `LaneKernels::row` takes them.
template <std::size_t W>
[[gnu::always_inline]] inline bool laneRow(const float* values, double offset, double gain, double weight,
                                           bool positiveOnly, double* samples, double* sorting, double* weights) {
    using Lanes = LaneVector<W>;
    using Vector = typename Lanes::Vector;
    Vector o, g, w;
    Lanes::broadcast(o, offset);
    Lanes::broadcast(g, gain);
    Lanes::broadcast(w, weight);
    const Vector zero = {};
    typename Lanes::Mask good = zero == zero;
    for (std::size_t i = 0; i < lanes; i += W) {
        Vector value;
        Lanes::widen(value, values + i);
        const Vector v = (value - o) * g;
        Lanes::store(samples + i, v);
        Lanes::store(sorting + i, v);
        Lanes::store(weights + i, w);
        // v − v is 0 only for a finite v.
        good &= (v - v) == zero;
        if (positiveOnly) good &= value > zero;
    }
    return Lanes::all(good);
}

#if defined(__x86_64__)

// A processor with fused multiply-add would otherwise fuse the means'
// products into their sums, which rounds once where the one-list code
// rounds twice.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

// The kernel sets: `width` lanes a vector, blocks of `block` rows sorted in
// registers, and `run`, through which any of the templates above is built
// for the processor that has the set's vectors.

// The 512-bit set, on processors with AVX-512.
struct Avx512 {
    static constexpr std::size_t width = 8, block = 16;
    template <auto kernel, class... Arguments>
    [[gnu::target("avx512f")]] static auto run(Arguments... arguments) { return kernel(arguments...); }
};

// The 256-bit set, on processors with AVX.
struct Avx {
    static constexpr std::size_t width = 4, block = 8;
    template <auto kernel, class... Arguments>
    [[gnu::target("avx")]] static auto run(Arguments... arguments) { return kernel(arguments...); }
};

// Every x86-64 processor has SSE2: the baseline build's vectors.
struct Sse2 {
    static constexpr std::size_t width = 2, block = 8;
    template <auto kernel, class... Arguments>
    static auto run(Arguments... arguments) { return kernel(arguments...); }
};

template <class Set>
constexpr LaneKernels kernelsOf{Set::width, Set::block, sortLanes<Set>,
                                Set::template run<laneMeans<Set::width>>, Set::template run<laneRow<Set::width>>};

constexpr const LaneKernels& kernels512 = kernelsOf<Avx512>;
constexpr const LaneKernels& kernels256 = kernelsOf<Avx>;
constexpr const LaneKernels& kernels128 = kernelsOf<Sse2>;

#if !defined(__clang__)
#pragma GCC pop_options
#endif

// The widest set this processor runs.
const LaneKernels& bestKernels() {
    static const LaneKernels& kernels = __builtin_cpu_supports("avx512f") ? kernels512
                                        : __builtin_cpu_supports("avx")   ? kernels256
                                                                          : kernels128;
    return kernels;
}

}  // namespace

bool Stacker::runs(Kernels set) {
    switch (set) {
        case Stacker::Kernels::bits512: return __builtin_cpu_supports("avx512f");
        case Stacker::Kernels::bits256: return __builtin_cpu_supports("avx");
        default: return true;
    }
}

namespace {

const LaneKernels& laneKernels(Stacker::Kernels set) {
    if (!Stacker::runs(set)) throw PreconditionError("This processor cannot run the stacker's chosen kernels.");
    switch (set) {
        case Stacker::Kernels::bits512: return kernels512;
        case Stacker::Kernels::bits256: return kernels256;
        case Stacker::Kernels::bits128: return kernels128;
        default: return bestKernels();
    }
}

#else

void sortPlain(double* rows, std::size_t, const LanePair* pairs, std::size_t count, std::size_t vectors) {
    for (std::size_t p = 0; p < count; ++p) {
        double* x = rows + std::size_t{pairs[p].first} * lanes;
        double* y = rows + std::size_t{pairs[p].second} * lanes;
        for (std::size_t i = 0; i < vectors; ++i) {
            const double a = x[i], b = y[i];
            x[i] = std::min(a, b);
            y[i] = std::max(a, b);
        }
    }
}

void meansPlain(const double* samples, const double* weights, std::size_t n, const double* lo, const double* hi,
                double* sum, double* total, std::size_t vectors) {
    for (std::size_t i = 0; i < vectors; ++i) {
        double s = 0, t = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double x = samples[k * lanes + i], w = weights[k * lanes + i];
            const bool inside = lo[i] <= x && x <= hi[i];
            s = inside ? s + x * w : s;
            t = inside ? t + w : t;
        }
        sum[i] = s;
        total[i] = t;
    }
}

bool rowPlain(const float* values, double offset, double gain, double weight, bool positiveOnly, double* samples,
              double* sorting, double* weights) {
    bool good = true;
    for (std::size_t i = 0; i < lanes; ++i) {
        const double v = (static_cast<double>(values[i]) - offset) * gain;
        samples[i] = v;
        sorting[i] = v;
        weights[i] = weight;
        good = good && (v - v) == 0 && (!positiveOnly || values[i] > 0);
    }
    return good;
}

}  // namespace

bool Stacker::runs(Kernels set) { return set == Kernels::best; }

namespace {

// Only the plain kernels run here.
const LaneKernels& laneKernels(Stacker::Kernels set) {
    static const LaneKernels kernels{1, 1, sortPlain, meansPlain, rowPlain};
    if (!Stacker::runs(set)) throw PreconditionError("This processor cannot run the stacker's chosen kernels.");
    return kernels;
}

#endif

// The network for lists of n ≤ laneSortLimit values, for blocks of `block`
// rows (1, 8 or 16), made once for each.
const std::vector<LanePair>& laneNetwork(std::size_t n, std::size_t block) {
    constexpr std::size_t blockSizes = 3;
    static std::array<std::array<std::once_flag, laneSortLimit + 1>, blockSizes> made;
    static std::array<std::array<std::vector<LanePair>, laneSortLimit + 1>, blockSizes> networks;
    const std::size_t table = block >= 16 ? 2 : block >= 8 ? 1 : 0;
    std::call_once(made[table][n], [n, block, table] { networks[table][n] = lanePairs(n, block); });
    return networks[table][n];
}

// The sample and weight lists of `greyTileColumns` columns of a grey band in
// frame order, side by side, room for every frame; and room to sort them side
// by side.
struct GreyTile {
    explicit GreyTile(std::size_t frames)
        : capacity(std::max<std::size_t>(frames, 1)),
          samples(frames > 0 ? new double[capacity * lanes]() : nullptr),
          weights(frames > 0 ? new double[capacity * lanes]() : nullptr),
          sorting(frames > 0 ? new double[capacity * lanes]() : nullptr),
          used(new std::size_t[lanes]) {}
    std::size_t capacity;
    std::unique_ptr<double[]> samples;
    std::unique_ptr<double[]> weights;
    std::unique_ptr<double[]> sorting;
    std::unique_ptr<std::size_t[]> used;
    double lo[lanes] = {}, hi[lanes] = {}, sum[lanes] = {}, total[lanes] = {};
};

// The pixels of a tile's first `columns` columns, whose sample counts are in
// `tile.used`, from their lists in frame order, the first `rowsToSort` rows
// of which already lie in the sorting room too; `scratch` has room for one
// list.
void combineTile(const LaneKernels& kernels, GreyTile& tile, std::size_t columns, std::size_t rowsToSort,
                 RowScratch& scratch, double kappa, std::int64_t iterations, float* out) {
    const std::size_t* used = tile.used.get();
    const std::size_t most = *std::max_element(used, used + columns);
    double* samples = tile.samples.get();
    double* weights = tile.weights.get();
    // One column's list on its own: sorted through runs and merges.
    const auto single = [&](std::size_t i) {
        const std::size_t n = used[i];
        if (n == 0) return 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            scratch.samples[0][k] = samples[k * lanes + i];
            scratch.weights[0][k] = weights[k * lanes + i];
        }
        return combined(scratch.samples[0].get(), scratch.weights[0].get(), n, scratch.sorted.get(),
                        scratch.merging.get(), kappa, iterations);
    };
    if (most > laneSortLimit) {
        for (std::size_t i = 0; i < columns; ++i) {
            float* pixel = out + i * 3;
            pixel[0] = pixel[1] = pixel[2] = single(i);
        }
        return;
    }
    const std::size_t vectors = (columns + kernels.width - 1) / kernels.width;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double* sorting = tile.sorting.get();
    // Every lane's list runs to `most` samples: a shorter one is padded
    // with NaN, which lies inside no bounds, and sorts with +inf after its
    // samples, as do the lanes past the tile's columns. Only the vectors'
    // lanes are sorted, and only their first `most` rows: the network leaves
    // out the places past them.
    const std::size_t sorted = vectors * kernels.width;
    for (std::size_t k = rowsToSort; k < most; ++k)
        std::copy(samples + k * lanes, samples + k * lanes + sorted, sorting + k * lanes);
    for (std::size_t i = 0; i < sorted; ++i) {
        const std::size_t n = i < columns ? used[i] : 0;
        for (std::size_t k = n; k < most; ++k) {
            samples[k * lanes + i] = std::numeric_limits<double>::quiet_NaN();
            sorting[k * lanes + i] = inf;
        }
    }
    const auto& pairs = laneNetwork(most, kernels.block);
    kernels.sort(sorting, most / kernels.block, pairs.data(), pairs.size(), vectors);
    // Sorted, every list is a sorted copy of the one-list sort's (values
    // alike; only zeros may differ in sign), so its bounds compare alike.
    for (std::size_t i = 0; i < columns; ++i) {
        if (used[i] == 0) continue;
        const ClosedRange bounds =
            clipSorted(sorting + i, static_cast<std::int64_t>(used[i]), kappa, iterations, static_cast<std::int64_t>(lanes));
        tile.lo[i] = bounds.lowerBound;
        tile.hi[i] = bounds.upperBound;
    }
    kernels.means(samples, weights, most, tile.lo, tile.hi, tile.sum, tile.total, vectors);
    for (std::size_t i = 0; i < columns; ++i) {
        float* pixel = out + i * 3;
        // Without weight inside the bounds the pixel is the list's middle
        // sample, taken from the one-list sort (the sign of a zero there is
        // the one-list sort's).
        const float value = used[i] == 0       ? 0.0f
                            : tile.total[i] > 0 ? static_cast<float>(tile.sum[i] / tile.total[i])
                                                : single(i);
        pixel[0] = pixel[1] = pixel[2] = value;
    }
}

// One output pixel from the n > 0 samples gathered in `scratch`.
void combine(RowScratch& scratch, std::size_t n, double kappa, std::int64_t iterations, float* pixel) {
    double* sorted = scratch.sorted.get();
    // A grey pixel (a mono night's: three equal channels, equally weighed)
    // is combined once; the other channels would come out the same.
    const auto same = [n](const std::unique_ptr<double[]>& a, const std::unique_ptr<double[]>& b) {
        return std::memcmp(a.get(), b.get(), n * sizeof(double)) == 0;
    };
    const bool grey = same(scratch.samples[0], scratch.samples[1]) && same(scratch.samples[0], scratch.samples[2]) &&
                      same(scratch.weights[0], scratch.weights[1]) && same(scratch.weights[0], scratch.weights[2]);
    for (int c = 0; c < (grey ? 1 : 3); ++c)
        pixel[c] = combined(scratch.samples[c].get(), scratch.weights[c].get(), n, sorted, scratch.merging.get(), kappa,
                            iterations);
    if (grey) pixel[1] = pixel[2] = pixel[0];
}

}  // namespace

// MARK: Public statics

ClosedRange Stacker::clipBounds(std::vector<double>& sorting, double kappa, std::int64_t iterations) {
    std::sort(sorting.begin(), sorting.end());
    return clipSorted(sorting.data(), static_cast<std::int64_t>(sorting.size()), kappa, iterations);
}

double Stacker::weightedMean(std::span<const double> samples, std::span<const double> weights, ClosedRange within) {
    const std::size_t n = std::min(samples.size(), weights.size());
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        if (within.lowerBound <= v && v <= within.upperBound) {
            sum += v * weights[i];
            total += weights[i];
        }
    }
    if (total > 0) return sum / total;
    if (samples.empty()) return 0;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

Stacker::Rect Stacker::largestRect(std::span<const std::uint8_t> good, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return Rect{};
    // Bands of rows are scanned side by side. Each column's height at a
    // band's first row (good pixels straight above) follows from the bands
    // above: their run at the bottom, or all their rows when a column is
    // good throughout. Each band keeps the first rectangle of its largest
    // area, scanning as one scan from the top would; the first band holding
    // the largest area gives the rectangle that scan gives.
    constexpr std::int64_t bandRows = 64;
    const std::int64_t bands = (height + bandRows - 1) / bandRows;
    const auto W = static_cast<std::size_t>(width);
    const auto rowsOf = [&](std::int64_t band) { return std::min(bandRows, height - band * bandRows); };
    // Per band and column: the run of good pixels at the band's last row.
    std::vector<std::int64_t> run(static_cast<std::size_t>(bands) * W);
    ParallelRows::forRows(bands, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            std::int64_t* r = run.data() + static_cast<std::size_t>(b) * W;
            for (std::int64_t i = b * bandRows; i < b * bandRows + rowsOf(b); ++i) {
                const std::uint8_t* row = good.data() + static_cast<std::size_t>(i * width);
                for (std::size_t j = 0; j < W; ++j) r[j] = row[j] ? r[j] + 1 : 0;
            }
        }
    });
    // The same room then holds each band's heights above its first row.
    std::vector<std::int64_t> carry(W, 0);
    for (std::int64_t b = 0; b < bands; ++b) {
        std::int64_t* r = run.data() + static_cast<std::size_t>(b) * W;
        const std::int64_t rows = rowsOf(b);
        for (std::size_t j = 0; j < W; ++j) {
            const std::int64_t bottom = r[j];
            r[j] = carry[j];
            carry[j] = bottom == rows ? carry[j] + rows : bottom;
        }
    }
    std::vector<Rect> bests(static_cast<std::size_t>(bands));
    ParallelRows::forRows(bands, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::pair<std::int64_t, std::int64_t>> stack;  // (start, height)
        stack.reserve(W + 1);
        for (std::int64_t b = begin; b < end; ++b) {
            std::int64_t* heights = run.data() + static_cast<std::size_t>(b) * W;
            Rect best;
            std::int64_t bestArea = 0;
            for (std::int64_t i = b * bandRows; i < b * bandRows + rowsOf(b); ++i) {
                const std::uint8_t* row = good.data() + static_cast<std::size_t>(i * width);
                for (std::size_t j = 0; j < W; ++j) heights[j] = row[j] ? heights[j] + 1 : 0;
                stack.clear();
                for (std::int64_t j = 0; j <= width; ++j) {
                    const std::int64_t f = j < width ? heights[static_cast<std::size_t>(j)] : 0;
                    std::int64_t g = j;
                    while (!stack.empty() && f < stack.back().second) {
                        const auto [t, h] = stack.back();
                        stack.pop_back();
                        g = t;
                        if (h * (j - t) > bestArea) {
                            bestArea = h * (j - t);
                            best = Rect{t, i - h + 1, j - t, h};
                        }
                    }
                    if (f >= 1 && (stack.empty() || stack.back().second < f)) stack.emplace_back(g, f);
                }
            }
            bests[static_cast<std::size_t>(b)] = best;
        }
    });
    Rect best;
    for (const Rect& r : bests)
        if (r.w * r.h > best.w * best.h) best = r;
    return best;
}

Stacker::Rect Stacker::largestRect(const std::vector<bool>& good, std::int64_t width, std::int64_t height) {
    std::vector<std::uint8_t> flags(good.begin(), good.end());
    return largestRect(std::span<const std::uint8_t>(flags), width, height);
}

// MARK: Stacking

ImageBuffer Stacker::stack(const std::vector<ImageBuffer>& frames) const {
    return stackWithCoverage(frames, CancellationToken::none).master;
}

Stacker::Stacked Stacker::stackWithCoverage(const std::vector<ImageBuffer>& frames) const {
    return stackWithCoverage(frames, CancellationToken::none);
}

ImageBuffer Stacker::stack(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const {
    return stackWithCoverage(frames, cancellation).master;
}

ImageBuffer Stacker::stackAllSamples(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const {
    if (frames.empty()) throw PreconditionError("Stacking needs at least one frame.");
    AlignedFrames store(frames.front().width, frames.front().height);
    for (const auto& frame : frames) store.appendBorrowed(frame);
    return stackCore(store, true, cancellation).master;
}

Stacker::Stacked Stacker::stackWithCoverage(const std::vector<ImageBuffer>& frames,
                                            const CancellationToken& cancellation) const {
    if (frames.empty()) throw PreconditionError("Stacking needs at least one frame.");
    // The store borrows the caller's samples: frames in memory are not copied.
    AlignedFrames store(frames.front().width, frames.front().height);
    for (const auto& frame : frames) store.appendBorrowed(frame);
    return stackCore(store, false, cancellation);
}

ImageBuffer Stacker::stack(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, false, cancellation).master;
}

Stacker::Stacked Stacker::stackWithCoverage(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, false, cancellation);
}

ImageBuffer Stacker::stackAllSamples(AlignedFrames& frames, const CancellationToken& cancellation) const {
    return stackCore(frames, true, cancellation).master;
}

Stacker::Stacked Stacker::stackCore(AlignedFrames& frames, bool includingAllSamples,
                                    const CancellationToken& cancellation) const {
    const std::int64_t width = frames.width(), height = frames.height();
    const std::size_t n = static_cast<std::size_t>(frames.count());
    Stacked result{ImageBuffer(width, height), Counts(static_cast<std::size_t>(width * height))};
    if (height < 1 || width < 1) return result;

    // Packed frames are unpacked a row at a time by the lane stacking it: no
    // band of every frame is ever held.
    const bool byRow = frames.readsRows();
    const std::int64_t bandHeight = byRow ? height : std::max<std::int64_t>(1, frames.bandRows());
    const double kappa = this->kappa;
    const std::int64_t iterations = this->iterations;
    const LaneKernels& kernels = laneKernels(this->kernels);
    const auto& footprints = frames.footprints();

    for (std::int64_t s = 0; s < height; s += bandHeight) {
        const std::int64_t bandEnd = std::min(s + bandHeight, height);
        const auto stackBand = [&](std::span<const std::span<const float>> views) {
            const auto normalization = frames.normalization();
            std::vector<FrameInput> active;
            for (std::size_t f = 0; f < n; ++f) {
                if (!frames.isIncluded(static_cast<std::int64_t>(f)) || (!byRow && views[f].empty())) continue;
                FrameInput input;
                input.band = byRow ? nullptr : views[f].data();
                if (frames.samplesPerPixel(static_cast<std::int64_t>(f)) == 1) {
                    input.stride = 1;
                    input.green = input.blue = 0;
                }
                input.hasFootprint = footprints[f].has_value();
                input.index = f;
                for (std::size_t c = 0; c < 3; ++c) {
                    input.offset[c] = normalization.offsets[f * 3 + c];
                    input.gain[c] = normalization.gains[f * 3 + c];
                    input.weight[c] = normalization.weights[f * 3 + c];
                }
                active.push_back(input);
            }
            // A band of one-plane frames, each normalised alike in its three
            // channels (a mono night's), gives three equal lists for every
            // pixel: one is gathered and combined.
            const bool greyBand = std::all_of(active.begin(), active.end(), [](const FrameInput& input) {
                const auto alike = [](const double (&v)[3]) { return v[0] == v[1] && v[0] == v[2]; };
                return input.stride == 1 && alike(input.offset) && alike(input.gain) && alike(input.weight);
            });

            std::span<float> master(result.master.pixels);
            std::span<std::int32_t> coverage(result.coverage);
            ParallelRows::map2(
                master, coverage, bandEnd - s, cancellation, 1,
                [&](std::span<float> out, std::span<std::int32_t> counts, std::int64_t begin, std::int64_t end) {
                    RowScratch scratch(n);
                    GreyTile tile(greyBand ? n : 0);
                    const std::size_t a = active.size();
                    std::vector<std::vector<AlignedFrames::ColumnRange>> ranges(a);
                    std::vector<std::int64_t> edges;
                    std::vector<std::size_t> covering;
                    covering.reserve(a);
                    // Each frame's samples of the row at hand.
                    std::vector<const float*> rows(a);
                    const std::unique_ptr<float[]> unpacked(
                        byRow ? new float[static_cast<std::size_t>(a) * static_cast<std::size_t>(width) * 3] : nullptr);
                    for (std::int64_t r = begin; r < end; ++r) {
                        const std::int64_t y = s + r;
                        for (std::size_t k = 0; k < a; ++k) {
                            if (active[k].hasFootprint)
                                ranges[k] = footprints[active[k].index]->columns(y, width);
                            else
                                ranges[k].assign(1, AlignedFrames::ColumnRange{0, width});
                        }
                        const std::int64_t rowPixels = r * width;
                        for (std::size_t k = 0; k < a; ++k) {
                            if (!byRow)
                                rows[k] = active[k].band + rowPixels * active[k].stride;
                            else if (ranges[k].empty())
                                rows[k] = nullptr;
                            else
                                rows[k] = frames.row(static_cast<std::int64_t>(active[k].index), y,
                                                     unpacked.get() + k * static_cast<std::size_t>(width) * 3);
                        }
                        float* outRow = out.data() + y * width * 3;
                        std::int32_t* countRow = counts.data() + y * width;
                        if (greyBand) {
                            // A run of columns at a time, frame by frame: each
                            // frame's samples of the run within its covered
                            // columns are read in one sweep, into each column's
                            // list in frame order.
                            for (std::int64_t t0 = 0; t0 < width; t0 += greyTileColumns) {
                                const std::int64_t t1 = std::min(t0 + greyTileColumns, width);
                                std::size_t* used = tile.used.get();
                                // While every column has taken each frame so far, all
                                // lists are `even` long and a frame covering the whole
                                // tile fills the next row at once.
                                std::size_t even = 0;
                                bool alike = t1 - t0 == greyTileColumns;
                                std::fill(used, used + (t1 - t0), std::size_t{0});
                                for (std::size_t k = 0; k < a; ++k) {
                                    const FrameInput& frame = active[k];
                                    const double offset = frame.offset[0], gain = frame.gain[0],
                                                 weight = frame.weight[0];
                                    const bool positiveOnly = !frame.hasFootprint && !includingAllSamples;
                                    // The frames' rows are too many streams to be foreseen:
                                    // ask for the next tile's samples while this one sorts.
                                    if (t1 + greyTileColumns <= width && rows[k] != nullptr) {
                                        const float* next = rows[k] + t1;
                                        __builtin_prefetch(next);
                                        __builtin_prefetch(next + greyTileColumns - 1);
                                    }
                                    if (alike) {
                                        if (ranges[k].size() == 1 && ranges[k][0].start <= t0 && t1 <= ranges[k][0].end &&
                                            kernels.row(rows[k] + t0, offset, gain, weight, positiveOnly,
                                                        tile.samples.get() + even * lanes,
                                                        tile.sorting.get() + even * lanes,
                                                        tile.weights.get() + even * lanes)) {
                                            ++even;
                                            continue;
                                        }
                                        alike = false;
                                        std::fill(used, used + (t1 - t0), even);
                                    }
                                    for (const auto& span : ranges[k]) {
                                        const std::int64_t c0 = std::max(span.start, t0), c1 = std::min(span.end, t1);
                                        for (std::int64_t x = c0; x < c1; ++x) {
                                            const float value = rows[k][x];
                                            if (positiveOnly && !(value > 0)) continue;
                                            const double v0 = (static_cast<double>(value) - offset) * gain;
                                            const auto i = static_cast<std::size_t>(x - t0);
                                            const std::size_t at = used[i] * lanes + i;
                                            tile.samples[at] = v0;
                                            tile.weights[at] = weight;
                                            // A non-finite sample is no data.
                                            used[i] += (v0 - v0) == 0 ? 1 : 0;
                                        }
                                    }
                                }
                                if (alike) std::fill(used, used + (t1 - t0), even);
                                for (std::int64_t x = t0; x < t1; ++x)
                                    countRow[x] = static_cast<std::int32_t>(used[x - t0]);
                                combineTile(kernels, tile, static_cast<std::size_t>(t1 - t0), even, scratch, kappa,
                                            iterations, outRow + t0 * 3);
                            }
                            continue;
                        }
                        edges.assign({0, width});
                        for (std::size_t k = 0; k < a; ++k)
                            for (const auto& span : ranges[k]) {
                                edges.push_back(span.start);
                                edges.push_back(span.end);
                            }
                        std::sort(edges.begin(), edges.end());
                        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
                        // Between two consecutive edges the same frames cover every column.
                        for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
                            const std::int64_t x0 = edges[e], x1 = edges[e + 1];
                            covering.clear();
                            for (std::size_t k = 0; k < a; ++k)
                                for (const auto& span : ranges[k])
                                    if (span.start <= x0 && x0 < span.end) {
                                        covering.push_back(k);
                                        break;
                                    }
                            for (std::int64_t x = x0; x < x1; ++x) {
                                std::size_t used = 0;
                                double* s0 = scratch.samples[0].get();
                                double* s1 = scratch.samples[1].get();
                                double* s2 = scratch.samples[2].get();
                                double* w0 = scratch.weights[0].get();
                                double* w1 = scratch.weights[1].get();
                                double* w2 = scratch.weights[2].get();
                                for (const std::size_t k : covering) {
                                    const FrameInput* frame = &active[k];
                                    const float* p = rows[k] + x * frame->stride;
                                    const float red = p[0], green = p[frame->green], blue = p[frame->blue];
                                    if (!frame->hasFootprint && !includingAllSamples &&
                                        !(red > 0 || green > 0 || blue > 0))
                                        continue;
                                    const double v0 = (static_cast<double>(red) - frame->offset[0]) * frame->gain[0];
                                    const double v1 = (static_cast<double>(green) - frame->offset[1]) * frame->gain[1];
                                    const double v2 = (static_cast<double>(blue) - frame->offset[2]) * frame->gain[2];
                                    s0[used] = v0;
                                    s1[used] = v1;
                                    s2[used] = v2;
                                    w0[used] = frame->weight[0];
                                    w1[used] = frame->weight[1];
                                    w2[used] = frame->weight[2];
                                    // A non-finite sample is no data: inf − inf and NaN − NaN are NaN.
                                    used += ((v0 - v0) + (v1 - v1) + (v2 - v2)) == 0 ? 1 : 0;
                                }
                                countRow[x] = static_cast<std::int32_t>(used);
                                float* pixel = outRow + x * 3;
                                if (used == 0)
                                    pixel[0] = pixel[1] = pixel[2] = 0;
                                else
                                    combine(scratch, used, kappa, iterations, pixel);
                            }
                        }
                    }
                });
        };
        if (byRow)
            stackBand({});
        else
            frames.withBand(s, bandEnd, stackBand);
    }
    return result;
}

}  // namespace velnor
