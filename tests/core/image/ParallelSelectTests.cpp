#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "core/image/ParallelSelect.hpp"

using namespace velnor;

namespace {

float nthElement(std::vector<float> values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace

// Small arrays are ordered directly, large ones counted side by side; both
// give nth_element's value for every rank asked, with negatives, both zeros,
// infinities, many equal values and a crowd of nearly equal ones.
TEST(ParallelSelect, GivesTheValueNthElementGives) {
    std::mt19937 rng(7);
    std::normal_distribution<float> crowd(1e-4f, 1e-6f);
    std::normal_distribution<float> wide(0.0f, 3.0f);
    for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{3'000'001}}) {
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            switch (i % 7) {
                case 0: values[i] = wide(rng); break;
                case 1: values[i] = 0.5f; break;
                case 2: values[i] = i % 2 == 0 ? 0.0f : -0.0f; break;
                default: values[i] = crowd(rng); break;
            }
        }
        if (n > 2) {
            values[n / 3] = std::numeric_limits<float>::infinity();
            values[n / 5] = -std::numeric_limits<float>::infinity();
        }
        for (const std::size_t k : {std::size_t{0}, n / 7, n / 2, n - 1}) {
            const float expected = nthElement(values, k);
            EXPECT_EQ(kthSmallest(values, k), expected) << "n " << n << ", k " << k;
        }
    }
}
