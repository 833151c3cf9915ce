#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velnor {

/// Insertion sort of a handful of values in place, ascending (for per-pixel neighbourhoods).
inline void sortSmall(float* v, int count) {
    for (int i = 1; i < count; ++i) {
        const float x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

/// Batcher's odd-even merge sort for a power-of-two size N: the fixed list of
/// compare-exchange steps (a, b), a < b, that sorts N values when each puts
/// the smaller at a and the larger at b, one after the other.
template <std::size_t N>
constexpr std::size_t batcherCount() {
    std::size_t count = 0;
    for (std::size_t p = 1; p < N; p <<= 1)
        for (std::size_t k = p; k >= 1; k >>= 1)
            for (std::size_t j = k % p; j + k < N; j += 2 * k)
                for (std::size_t i = 0; i < k && i + j + k < N; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) ++count;
    return count;
}

template <std::size_t N>
constexpr auto batcherPairs() {
    std::array<std::pair<std::uint8_t, std::uint8_t>, batcherCount<N>()> pairs{};
    std::size_t n = 0;
    for (std::size_t p = 1; p < N; p <<= 1)
        for (std::size_t k = p; k >= 1; k >>= 1)
            for (std::size_t j = k % p; j + k < N; j += 2 * k)
                for (std::size_t i = 0; i < k && i + j + k < N; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        pairs[n++] = {static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k)};
    return pairs;
}

}  // namespace velnor
