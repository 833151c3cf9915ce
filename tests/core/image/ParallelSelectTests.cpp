#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/image/ParallelSelect.hpp"

using namespace velnor;

namespace {

template <class T>
T nthElement(std::vector<T> values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// Small arrays are ordered directly, larger ones counted (the largest side by
// side; a crowd of nearly equal values shares its leading bits, so the count
// goes on into the following bits); all give nth_element's value for every rank asked,
// with negatives, both zeros, infinities and many equal values.
template <class T>
void expectNthElementsValues() {
    std::mt19937 rng(7);
    std::normal_distribution<T> crowd(T(1e-4), T(1e-6));
    std::normal_distribution<T> wide(T(0), T(3));
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{1000}, std::size_t{9001}, std::size_t{100'000}, std::size_t{3'000'001}}) {
        std::vector<T> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            switch (i % 7) {
                case 0: values[i] = wide(rng); break;
                case 1: values[i] = T(0.5); break;
                case 2: values[i] = i % 2 == 0 ? T(0) : -T(0); break;
                default: values[i] = crowd(rng); break;
            }
        }
        if (n > 2) {
            values[n / 3] = std::numeric_limits<T>::infinity();
            values[n / 5] = -std::numeric_limits<T>::infinity();
        }
        for (const std::size_t k : {std::size_t{0}, n / 7, n / 2, n - 1}) {
            const T expected = nthElement(values, k);
            EXPECT_EQ(kthSmallest(std::span<const T>(values), k), expected) << "n " << n << ", k " << k;
            std::vector<T> reordered = values;
            EXPECT_EQ(kthSmallestReordering(std::span<T>(reordered), k), expected) << "n " << n << ", k " << k;
        }
    }
}

}  // namespace

TEST(ParallelSelect, GivesTheValueNthElementGives) {
    expectNthElementsValues<float>();
    expectNthElementsValues<double>();
}

// An array whose evenly spaced values are unlike the rest: a sample taken at
// those places brackets the wrong ranks, and the answer still comes right;
// all of one sign but for zeros of both signs, so that ranks are bracketed on
// either side of zero.
TEST(ParallelSelect, AMisleadingSampleStillGivesTheValueNthElementGives) {
    // Large arrays are sampled at 4096 places, those of fewer than 16 384 values at 1024.
    for (const auto& [samples, spacing] : {std::pair<std::size_t, std::size_t>{4096, 25}, {1024, 8}}) {
        for (const double sign : {1.0, -1.0}) {
            for (const std::size_t n : {samples * spacing, samples * spacing + 17}) {
                std::vector<double> values(n);
                for (std::size_t i = 0; i < n; ++i)
                    values[i] = sign * (i % spacing == 0 ? 1e6 + static_cast<double>(i)
                                                         : static_cast<double>((i * 7919) % 1000));
                values[n / 3] = -values[n / 3 + 1] * 0.0;
                for (const std::size_t k : {std::size_t{0}, n / 2, n - n / 30, n - 1}) {
                    const double expected = nthElement(values, k);
                    EXPECT_EQ(kthSmallest(std::span<const double>(values), k), expected) << "n " << n << ", k " << k;
                    std::vector<double> reordered = values;
                    EXPECT_EQ(kthSmallestReordering(std::span<double>(reordered), k), expected)
                        << "n " << n << ", k " << k;
                }
            }
        }
    }
}

// Sorting side by side gives std::sort's order: below the size that is cut
// into pieces, at it, and well above it with a length no piece count divides,
// with negatives, infinities, many equal values and a crowd of nearly equal ones.
TEST(ParallelSelect, SortingSideBySideGivesStdSortsOrder) {
    std::mt19937 rng(11);
    std::normal_distribution<double> crowd(1e-4, 1e-6);
    std::normal_distribution<double> wide(0, 3);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{1} << 18, std::size_t{2'000'003}}) {
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            switch (i % 5) {
                case 0: values[i] = wide(rng); break;
                case 1: values[i] = 0.5; break;
                case 2: values[i] = i % 3 == 0 ? std::numeric_limits<double>::infinity() : -2.0; break;
                default: values[i] = crowd(rng); break;
            }
        }
        std::vector<double> expected = values;
        std::sort(expected.begin(), expected.end());
        sortSideBySide(values);
        EXPECT_EQ(values, expected) << n;
    }
}
