#include "core/image/ParallelSelect.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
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

/// The value's bits turned so that unsigned order is the values' order.
std::uint32_t orderedKey(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

std::size_t bucketOf(float value) { return orderedKey(value) >> (32 - bucketBits); }

}  // namespace

float kthSmallest(std::span<const float> values, std::size_t k) {
    if (values.size() < sideBySideFrom) {
        std::vector<float> copy(values.begin(), values.end());
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
        return copy[k];
    }
    const std::size_t n = values.size();
    const auto blocks = static_cast<std::int64_t>((n + blockValues - 1) / blockValues);
    const auto blockRange = [&](std::int64_t b) {
        const std::size_t begin = static_cast<std::size_t>(b) * blockValues;
        return values.subspan(begin, std::min(blockValues, n - begin));
    };

    // How many values fall in each bucket of leading bits.
    std::vector<std::uint64_t> counts(bucketCount, 0);
    std::mutex merging;
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::uint32_t> local(bucketCount, 0);
        for (std::int64_t b = begin; b < end; ++b)
            for (const float v : blockRange(b)) ++local[bucketOf(v)];
        std::lock_guard lock(merging);
        for (std::size_t i = 0; i < bucketCount; ++i) counts[i] += local[i];
    });

    // The bucket holding the k-th value, and its rank there.
    std::size_t bucket = 0;
    std::size_t rank = k;
    while (rank >= counts[bucket]) rank -= counts[bucket++];

    // That bucket's values, block by block in order, and the answer among them.
    std::vector<std::vector<float>> found(static_cast<std::size_t>(blocks));
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b)
            for (const float v : blockRange(b))
                if (bucketOf(v) == bucket) found[static_cast<std::size_t>(b)].push_back(v);
    });
    std::vector<float> candidates;
    candidates.reserve(counts[bucket]);
    for (const auto& part : found) candidates.insert(candidates.end(), part.begin(), part.end());
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(rank), candidates.end());
    return candidates[rank];
}

}  // namespace velnor
