#include "core/image/ParallelSelect.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNOR_BRACKET_FOUR 1
#endif

#include "core/image/Parallel.hpp"

namespace velnor {

namespace {

/// Below this many values they are ordered directly.
constexpr std::size_t countedFrom = std::size_t{1} << 14;
/// Values a block of the counting passes holds at most and at least; blocks
/// go to the row loop's workers, and an array of a few blocks' length is cut
/// into smaller ones so its passes are still spread.
constexpr std::size_t largestBlock = std::size_t{1} << 18;
constexpr std::size_t smallestBlock = std::size_t{1} << 13;
/// Bits a counting pass sorts by: few enough buckets to stay in the nearest cache.
constexpr int bucketBits = 11;

template <class T>
using KeyOf = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

/// The value's bits turned so that unsigned order is the values' order.
template <class T>
KeyOf<T> orderedKey(T value) {
    using Key = KeyOf<T>;
    constexpr Key sign = Key{1} << (sizeof(Key) * 8 - 1);
    const auto bits = std::bit_cast<Key>(value);
    return (bits & sign) != 0 ? static_cast<Key>(~bits) : static_cast<Key>(bits | sign);
}

/// The value whose ordered key is `key`.
template <class T>
T valueOfKey(KeyOf<T> key) {
    using Key = KeyOf<T>;
    constexpr Key sign = Key{1} << (sizeof(Key) * 8 - 1);
    const Key bits = (key & sign) != 0 ? static_cast<Key>(key & ~sign) : static_cast<Key>(~key);
    return std::bit_cast<T>(bits);
}

template <class T>
T orderedDirectly(std::span<T> values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

/// The k-th smallest of at least `countedFrom` values. The values are counted
/// by the `bucketBits` bits below the leading bits they all share; while the
/// bucket holding the answer still holds many values, its values are counted
/// again by the next bits (reading the array, not copying it), and only a
/// bucket of few values is gathered and ordered.
template <class T>
T counted(std::span<const T> values, std::size_t k) {
    using Key = KeyOf<T>;
    constexpr int keyBits = static_cast<int>(sizeof(Key) * 8);
    const std::size_t n = values.size();
    const std::size_t blockValues = std::clamp(n / 16, smallestBlock, largestBlock);
    const auto blocks = static_cast<std::int64_t>((n + blockValues - 1) / blockValues);
    const auto blockRange = [&](std::int64_t b) {
        const std::size_t begin = static_cast<std::size_t>(b) * blockValues;
        return values.subspan(begin, std::min(blockValues, n - begin));
    };
    std::mutex merging;

    // The bits every value shares: those above the highest bit in which the
    // smallest and largest keys differ.
    Key low = std::numeric_limits<Key>::max(), high = 0;
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        Key l = std::numeric_limits<Key>::max(), h = 0;
        for (std::int64_t b = begin; b < end; ++b)
            for (const T v : blockRange(b)) {
                const Key key = orderedKey(v);
                l = std::min(l, key);
                h = std::max(h, key);
            }
        std::lock_guard lock(merging);
        low = std::min(low, l);
        high = std::max(high, h);
    });
    if (low == high) return values[0];
    const int differing = keyBits - std::countl_zero(static_cast<Key>(low ^ high));

    // The values still in question are those whose key, shifted right by
    // `shift + bits`, equals `prefix`; they are counted by the `bits` bits below.
    int bits = std::min(bucketBits, differing);
    int shift = differing - bits;
    Key prefix = shift + bits >= keyBits ? Key{0} : static_cast<Key>(low >> (shift + bits));
    std::size_t rank = k;
    std::vector<std::uint64_t> counts;
    for (;;) {
        const std::size_t buckets = std::size_t{1} << bits;
        const auto inQuestion = [&](Key key) { return shift + bits >= keyBits || (key >> (shift + bits)) == prefix; };
        counts.assign(buckets, 0);
        ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  std::vector<std::uint32_t> local(buckets, 0);
                                  for (std::int64_t b = begin; b < end; ++b)
                                      for (const T v : blockRange(b)) {
                                          const Key key = orderedKey(v);
                                          if (inQuestion(key)) ++local[static_cast<std::size_t>(key >> shift) & (buckets - 1)];
                                      }
                                  std::lock_guard lock(merging);
                                  for (std::size_t i = 0; i < buckets; ++i) counts[i] += local[i];
                              });
        std::size_t bucket = 0;
        while (rank >= counts[bucket]) rank -= counts[bucket++];
        prefix = static_cast<Key>((prefix << bits) | static_cast<Key>(bucket));
        // Every value of the bucket is equal once no bits are left below it.
        if (shift == 0) return valueOfKey<T>(prefix);
        if (counts[bucket] <= std::max<std::size_t>(countedFrom, n / 64)) break;
        bits = std::min(bucketBits, shift);
        shift -= bits;
    }

    // The bucket's values, block by block in order.
    const auto inBucket = [&](Key key) { return (key >> shift) == prefix; };
    std::vector<std::vector<T>> found(static_cast<std::size_t>(blocks));
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            auto& part = found[static_cast<std::size_t>(b)];
            for (const T v : blockRange(b))
                if (inBucket(orderedKey(v))) part.push_back(v);
        }
    });
    std::vector<T> candidates;
    if (blocks == 1) {
        candidates = std::move(found[0]);
    } else {
        std::size_t total = 0;
        for (const auto& part : found) total += part.size();
        candidates.reserve(total);
        for (const auto& part : found) candidates.insert(candidates.end(), part.begin(), part.end());
    }
    if (candidates.size() >= countedFrom) return counted(std::span<const T>(candidates), rank);
    return orderedDirectly(std::span<T>(candidates), rank);
}

/// Arrays up to this many values (a sky match's block lists, whatever the
/// canvas) are first tried by `bracketed`, on the calling thread; larger
/// ones are counted side by side.
constexpr std::size_t bracketedUpTo = std::size_t{1} << 19;
/// Values `bracketed` samples to find its bracket, and the share of all
/// values it may gather: arrays of at least `countedFrom` values, and those
/// from `smallBracketedFrom` on (a smaller sample, so a wider bracket).
constexpr std::size_t bracketSample = 4096;
constexpr std::size_t bracketRoomShare = 8;
constexpr std::size_t smallBracketedFrom = std::size_t{1} << 12;
constexpr std::size_t smallBracketSample = 1024;
constexpr std::size_t smallBracketRoomShare = 4;
/// Values one step of `bracketed`'s pass reads before it checks its room.
constexpr std::size_t bracketStep = 1024;

/// Places past the last key a bracketing pass keeps that it may overwrite.
constexpr std::size_t scratchTail = 4;

/// Counts into `below` the values of `values[begin, end)` whose key is less
/// than `low`, and writes those whose key lies in [`low`, `high`] to
/// `within` from place `kept` on, in order, advancing `kept`. Past the last
/// one written it may overwrite up to `scratchTail` places.
template <class T>
void bracketPassPlain(const T* values, std::size_t begin, std::size_t end, KeyOf<T> low, KeyOf<T> high,
                      KeyOf<T>* within, std::size_t& below, std::size_t& kept) {
    using Key = KeyOf<T>;
    // Without a branch on the values: each key is written to the next free
    // place and kept there only when it lies within the bracket.
    const Key width = static_cast<Key>(high - low);
    for (std::size_t i = begin; i < end; ++i) {
        const Key key = orderedKey(values[i]);
        below += key < low ? 1 : 0;
        within[kept] = key;
        kept += static_cast<Key>(key - low) <= width ? 1 : 0;
    }
}

#if defined(VELNOR_BRACKET_FOUR)
/// For each mask of four 64-bit lanes, the 32-bit lanes that move its set
/// lanes to the front, in order.
struct FrontOfFour {
    alignas(32) std::int32_t lanes[16][8];
    constexpr FrontOfFour() : lanes{} {
        for (int mask = 0; mask < 16; ++mask) {
            int next = 0;
            for (int lane = 0; lane < 4; ++lane)
                if ((mask >> lane) & 1) {
                    lanes[mask][2 * next] = 2 * lane;
                    lanes[mask][2 * next + 1] = 2 * lane + 1;
                    ++next;
                }
            for (int k = 2 * next; k < 8; ++k) lanes[mask][k] = k;
        }
    }
};
constexpr FrontOfFour frontOfFour;

/// `bracketPassPlain` on doubles, four at a time, on processors with AVX2.
/// Keys compare as signed numbers once their top bit is flipped: a double's
/// bits with the lower 63 flipped when it is negative.
[[gnu::target("avx2")]] void bracketPassFour(const double* values, std::size_t begin, std::size_t end,
                                             std::uint64_t low, std::uint64_t high, std::uint64_t* within,
                                             std::size_t& below, std::size_t& kept) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const __m256i magnitude = _mm256_set1_epi64x(static_cast<std::int64_t>(~sign));
    const __m256i topBit = _mm256_set1_epi64x(static_cast<std::int64_t>(sign));
    const __m256i signedLow = _mm256_set1_epi64x(static_cast<std::int64_t>(low ^ sign));
    const __m256i signedHigh = _mm256_set1_epi64x(static_cast<std::int64_t>(high ^ sign));
    std::size_t i = begin, count = 0, at = kept;
    for (; i + 4 <= end; i += 4) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
        const __m256i signedKey = _mm256_xor_si256(bits, _mm256_and_si256(negative, magnitude));
        const __m256i under = _mm256_cmpgt_epi64(signedLow, signedKey);
        const __m256i outside = _mm256_or_si256(under, _mm256_cmpgt_epi64(signedKey, signedHigh));
        const auto underMask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(under)));
        const unsigned insideMask = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(outside))) & 15u;
        const __m256i keys = _mm256_xor_si256(signedKey, topBit);
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(frontOfFour.lanes[insideMask]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(within + at), _mm256_permutevar8x32_epi32(keys, order));
        count += static_cast<std::size_t>(__builtin_popcount(underMask));
        at += static_cast<std::size_t>(__builtin_popcount(insideMask));
    }
    below += count;
    kept = at;
    // The compiler leaves the vector registers' upper halves in use when it
    // jumps straight to the plain pass below; every later scalar instruction
    // on this thread would then run slowly, waiting on them.
    _mm256_zeroupper();
    bracketPassPlain<double>(values, i, end, low, high, within, below, kept);
}

/// Whether this processor runs the four-value bracketing pass.
bool bracketsFourAtOnce() {
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}
#endif

/// The k-th smallest of `values` (at least four times `sampleSize` of them)
/// in the order of their keys, found in one pass: an evenly spaced sample of
/// `sampleSize` values gives two keys that hold rank k between them with all
/// but certainty; the pass counts the values below the lower one and gathers
/// those between the two, and only the gathered ones are ordered. Absent when
/// the bracket misses the rank or gathers more than one `roomShare`-th of the
/// values (an unlucky sample: the caller selects another way).
template <std::size_t sampleSize, std::size_t roomShare, class T>
std::optional<T> bracketed(std::span<const T> values, std::size_t k) {
    using Key = KeyOf<T>;
    const std::size_t n = values.size();
    std::vector<Key> sample(sampleSize);
    for (std::size_t i = 0; i < sampleSize; ++i) sample[i] = orderedKey(values[i * n / sampleSize]);
    // Where rank k falls in the sample, and a margin of four standard
    // deviations of that place, and some.
    const double share = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
    const auto centre = static_cast<std::int64_t>(share * static_cast<double>(sampleSize));
    const auto margin = static_cast<std::int64_t>(
        4.0 * std::sqrt(static_cast<double>(sampleSize) * share * (1.0 - share)) + 8.0);
    const auto last = static_cast<std::int64_t>(sampleSize) - 1;
    Key low = 0, high = std::numeric_limits<Key>::max();
    if (centre - margin >= 0) {
        const auto at = sample.begin() + (centre - margin);
        std::nth_element(sample.begin(), at, sample.end());
        low = *at;
    }
    if (centre + margin <= last) {
        // Past the lower one the sample holds only keys at least as large.
        const auto from = centre - margin >= 0 ? sample.begin() + (centre - margin + 1) : sample.begin();
        const auto at = sample.begin() + (centre + margin);
        std::nth_element(from, at, sample.end());
        high = *at;
    }
    const std::size_t room = n / roomShare;
    const std::unique_ptr<Key[]> within(new Key[room + bracketStep + scratchTail]);
    std::size_t below = 0, kept = 0;
#if defined(VELNOR_BRACKET_FOUR)
    const bool four = std::is_same_v<T, double> && bracketsFourAtOnce();
#endif
    for (std::size_t start = 0; start < n; start += bracketStep) {
        const std::size_t end = std::min(n, start + bracketStep);
#if defined(VELNOR_BRACKET_FOUR)
        if constexpr (std::is_same_v<T, double>)
            if (four) {
                bracketPassFour(values.data(), start, end, low, high, within.get(), below, kept);
                if (kept > room) return std::nullopt;
                continue;
            }
#endif
        bracketPassPlain<T>(values.data(), start, end, low, high, within.get(), below, kept);
        if (kept > room) return std::nullopt;
    }
    if (k < below || k - below >= kept) return std::nullopt;
    Key* const at = within.get() + (k - below);
    std::nth_element(within.get(), at, within.get() + kept);
    return valueOfKey<T>(*at);
}

/// The k-th smallest of at least `countedFrom` values.
template <class T>
T largeSelect(std::span<const T> values, std::size_t k) {
    if (values.size() <= bracketedUpTo)
        if (const std::optional<T> found = bracketed<bracketSample, bracketRoomShare>(values, k)) return *found;
    return counted(values, k);
}

/// The k-th smallest of fewer than `countedFrom` values, when there are
/// enough of them to bracket.
template <class T>
std::optional<T> smallBracketed(std::span<const T> values, std::size_t k) {
    if (values.size() < smallBracketedFrom) return std::nullopt;
    return bracketed<smallBracketSample, smallBracketRoomShare>(values, k);
}

template <class T>
T select(std::span<const T> values, std::size_t k) {
    if (values.size() < countedFrom) {
        if (const std::optional<T> found = smallBracketed(values, k)) return *found;
        std::vector<T> copy(values.begin(), values.end());
        return orderedDirectly(std::span<T>(copy), k);
    }
    return largeSelect(values, k);
}

template <class T>
T selectReordering(std::span<T> values, std::size_t k) {
    if (values.size() < countedFrom) {
        if (const std::optional<T> found = smallBracketed(std::span<const T>(values), k)) return *found;
        return orderedDirectly(values, k);
    }
    return largeSelect(std::span<const T>(values), k);
}

}  // namespace

namespace {

/// Orders `values` by their ordered keys, a digit of `bucketBits` bits at a
/// time from the lowest, through `spare` (as long as `values`); a pass in
/// which every value has the same digit is skipped.
void radixSort(std::span<double> values, std::span<double> spare) {
    constexpr std::size_t buckets = std::size_t{1} << bucketBits;
    constexpr int keyBits = 64;
    std::vector<std::size_t> counts(buckets);
    double* from = values.data();
    double* to = spare.data();
    const std::size_t count = values.size();
    for (int shift = 0; shift < keyBits; shift += bucketBits) {
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < count; ++i) ++counts[(orderedKey(from[i]) >> shift) & (buckets - 1)];
        if (std::find(counts.begin(), counts.end(), count) != counts.end()) continue;
        std::size_t next = 0;
        for (std::size_t& bucket : counts) next += std::exchange(bucket, next);
        for (std::size_t i = 0; i < count; ++i) to[counts[(orderedKey(from[i]) >> shift) & (buckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != values.data()) std::copy(from, from + count, values.data());
}

}  // namespace

void sortSideBySide(std::span<double> values) {
    constexpr std::size_t sortedSideBySideFrom = std::size_t{1} << 18;
    const std::size_t count = values.size();
    const int workers = ParallelRows::workerCount(Parallelism::full, static_cast<std::int64_t>(count), activeProcessorCount());
    if (count < sortedSideBySideFrom || workers < 2) {
        std::sort(values.begin(), values.end());
        return;
    }
    // A power of two of pieces, at least one per worker, so that every merge
    // round halves them. The pieces are ordered by their values' bits (no
    // comparisons), each through its own part of the spare array.
    std::size_t pieces = 1;
    while (pieces < static_cast<std::size_t>(workers)) pieces *= 2;
    std::vector<std::size_t> bounds(pieces + 1);
    for (std::size_t p = 0; p <= pieces; ++p) bounds[p] = count * p / pieces;
    std::vector<double> spare(count);
    ParallelRows::forRows(static_cast<std::int64_t>(pieces), 1, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (auto p = static_cast<std::size_t>(begin); p < static_cast<std::size_t>(end); ++p) {
                                  const std::size_t length = bounds[p + 1] - bounds[p];
                                  radixSort(values.subspan(bounds[p], length),
                                            std::span<double>(spare).subspan(bounds[p], length));
                              }
                          });
    double* from = values.data();
    double* to = spare.data();
    for (std::size_t run = 1; run < pieces; run *= 2) {
        const std::size_t pairs = pieces / (2 * run);
        ParallelRows::forRows(static_cast<std::int64_t>(pairs), 1, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  for (auto p = static_cast<std::size_t>(begin); p < static_cast<std::size_t>(end);
                                       ++p) {
                                      const std::size_t first = bounds[2 * run * p];
                                      const std::size_t middle = bounds[2 * run * p + run];
                                      const std::size_t last = bounds[2 * run * (p + 1)];
                                      std::merge(from + first, from + middle, from + middle, from + last, to + first);
                                  }
                              });
        std::swap(from, to);
    }
    if (from != values.data()) std::copy(from, from + count, values.data());
}

float kthSmallest(std::span<const float> values, std::size_t k) { return select(values, k); }
double kthSmallest(std::span<const double> values, std::size_t k) { return select(values, k); }
float kthSmallestReordering(std::span<float> values, std::size_t k) { return selectReordering(values, k); }
double kthSmallestReordering(std::span<double> values, std::size_t k) { return selectReordering(values, k); }

}  // namespace velnor
