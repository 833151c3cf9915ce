#pragma once
#include <cstddef>
#include <span>

namespace velnor {

/// The `k`-th smallest of `values` (0-based, `k < values.size()`): the value
/// `std::nth_element` would place at `k`. A large array is counted side by
/// side on the row loop's workers, by the leading bits of each value, and only
/// the values sharing the answer's leading bits are ordered. No value may be NaN.
float kthSmallest(std::span<const float> values, std::size_t k);

}  // namespace velnor
