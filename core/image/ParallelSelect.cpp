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
#include <vector>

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
/// Values `bracketed` samples to find its bracket.
constexpr std::size_t bracketSample = 4096;
/// Values one step of `bracketed`'s pass reads before it checks its room.
constexpr std::size_t bracketStep = 1024;

/// The k-th smallest of `values` (at least `bracketSample` of them) in the
/// order of their keys, found in one pass: an evenly spaced sample gives two
/// keys that hold rank k between them with all but certainty; the pass counts
/// the values below the lower one and gathers those between the two, and
/// only the gathered ones are ordered. Absent when the bracket misses the
/// rank or gathers more than an eighth of the values (an unlucky sample:
/// the caller counts instead).
template <class T>
std::optional<T> bracketed(std::span<const T> values, std::size_t k) {
    using Key = KeyOf<T>;
    const std::size_t n = values.size();
    std::vector<Key> sample(bracketSample);
    for (std::size_t i = 0; i < bracketSample; ++i) sample[i] = orderedKey(values[i * n / bracketSample]);
    // Where rank k falls in the sample, and a margin of four standard
    // deviations of that place, and some.
    const double share = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
    const auto centre = static_cast<std::int64_t>(share * static_cast<double>(bracketSample));
    const auto margin = static_cast<std::int64_t>(
        4.0 * std::sqrt(static_cast<double>(bracketSample) * share * (1.0 - share)) + 8.0);
    const auto last = static_cast<std::int64_t>(bracketSample) - 1;
    Key low = 0, high = std::numeric_limits<Key>::max();
    if (centre - margin >= 0) {
        const auto at = sample.begin() + (centre - margin);
        std::nth_element(sample.begin(), at, sample.end());
        low = *at;
    }
    if (centre + margin <= last) {
        const auto at = sample.begin() + (centre + margin);
        std::nth_element(sample.begin(), at, sample.end());
        high = *at;
    }
    // Without a branch on the values: each key is written to the next free
    // place and kept there only when it lies within the bracket.
    const std::size_t room = n / 8;
    const Key width = static_cast<Key>(high - low);
    const std::unique_ptr<Key[]> within(new Key[room + bracketStep]);
    std::size_t below = 0, kept = 0;
    for (std::size_t start = 0; start < n; start += bracketStep) {
        const std::size_t end = std::min(n, start + bracketStep);
        for (std::size_t i = start; i < end; ++i) {
            const Key key = orderedKey(values[i]);
            below += key < low ? 1 : 0;
            within[kept] = key;
            kept += static_cast<Key>(key - low) <= width ? 1 : 0;
        }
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
        if (const std::optional<T> found = bracketed(values, k)) return *found;
    return counted(values, k);
}

template <class T>
T select(std::span<const T> values, std::size_t k) {
    if (values.size() < countedFrom) {
        std::vector<T> copy(values.begin(), values.end());
        return orderedDirectly(std::span<T>(copy), k);
    }
    return largeSelect(values, k);
}

template <class T>
T selectReordering(std::span<T> values, std::size_t k) {
    if (values.size() < countedFrom) return orderedDirectly(values, k);
    return largeSelect(std::span<const T>(values), k);
}

}  // namespace

float kthSmallest(std::span<const float> values, std::size_t k) { return select(values, k); }
double kthSmallest(std::span<const double> values, std::size_t k) { return select(values, k); }
float kthSmallestReordering(std::span<float> values, std::size_t k) { return selectReordering(values, k); }
double kthSmallestReordering(std::span<double> values, std::size_t k) { return selectReordering(values, k); }

}  // namespace velnor
