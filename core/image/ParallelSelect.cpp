#include "core/image/ParallelSelect.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/image/Parallel.hpp"

namespace velnor {

namespace {

/// Below this many values one thread orders them directly.
constexpr std::size_t sideBySideFrom = std::size_t{1} << 20;
/// Values a block of the counting pass holds.
constexpr std::size_t blockValues = std::size_t{1} << 18;
constexpr int bucketBits = 16;
constexpr std::size_t bucketCount = std::size_t{1} << bucketBits;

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

template <class T>
T orderedDirectly(std::span<T> values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

/// The k-th smallest of `values`, which all share the key bits above
/// `shift + bucketBits`: counted by the next `bucketBits` bits, then the same
/// among the values of the bucket holding the answer.
template <class T>
T counted(std::span<const T> values, std::size_t k, int shift) {
    const std::size_t n = values.size();
    const auto blocks = static_cast<std::int64_t>((n + blockValues - 1) / blockValues);
    const auto blockRange = [&](std::int64_t b) {
        const std::size_t begin = static_cast<std::size_t>(b) * blockValues;
        return values.subspan(begin, std::min(blockValues, n - begin));
    };
    const auto bucketOf = [shift](T v) {
        return static_cast<std::size_t>(orderedKey(v) >> shift) & (bucketCount - 1);
    };

    // How many values fall in each bucket.
    std::vector<std::uint64_t> counts(bucketCount, 0);
    std::mutex merging;
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::uint32_t> local(bucketCount, 0);
        for (std::int64_t b = begin; b < end; ++b)
            for (const T v : blockRange(b)) ++local[bucketOf(v)];
        std::lock_guard lock(merging);
        for (std::size_t i = 0; i < bucketCount; ++i) counts[i] += local[i];
    });

    // The bucket holding the k-th value, and its rank there.
    std::size_t bucket = 0;
    std::size_t rank = k;
    while (rank >= counts[bucket]) rank -= counts[bucket++];

    // That bucket's values, block by block in order.
    std::vector<std::vector<T>> found(static_cast<std::size_t>(blocks));
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b)
            for (const T v : blockRange(b))
                if (bucketOf(v) == bucket) found[static_cast<std::size_t>(b)].push_back(v);
    });
    std::vector<T> candidates;
    candidates.reserve(counts[bucket]);
    for (const auto& part : found) candidates.insert(candidates.end(), part.begin(), part.end());
    if (candidates.size() >= sideBySideFrom && shift >= bucketBits)
        return counted(std::span<const T>(candidates), rank, shift - bucketBits);
    return orderedDirectly(std::span<T>(candidates), rank);
}

template <class T>
T select(std::span<const T> values, std::size_t k) {
    if (values.size() < sideBySideFrom) {
        std::vector<T> copy(values.begin(), values.end());
        return orderedDirectly(std::span<T>(copy), k);
    }
    return counted(values, k, static_cast<int>(sizeof(T) * 8) - bucketBits);
}

template <class T>
T selectReordering(std::span<T> values, std::size_t k) {
    if (values.size() < sideBySideFrom) return orderedDirectly(values, k);
    return counted(std::span<const T>(values), k, static_cast<int>(sizeof(T) * 8) - bucketBits);
}

}  // namespace

float kthSmallest(std::span<const float> values, std::size_t k) { return select(values, k); }
double kthSmallest(std::span<const double> values, std::size_t k) { return select(values, k); }
float kthSmallestReordering(std::span<float> values, std::size_t k) { return selectReordering(values, k); }
double kthSmallestReordering(std::span<double> values, std::size_t k) { return selectReordering(values, k); }

}  // namespace velnor
