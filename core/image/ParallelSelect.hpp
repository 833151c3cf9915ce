#pragma once
#include <cstddef>
#include <span>

namespace velnor {

/// The `k`-th smallest of `values` (0-based, `k < values.size()`): the value
/// `std::nth_element` would place at `k`. An array of fewer than 4096 values
/// is ordered directly. One of up to half a million values is first
/// bracketed from a sample of it and passed over once; a larger one, or one
/// whose sample misleads, is counted (side by side on the row loop's workers
/// when it is very large) by the leading bits in which its values differ, and
/// only the values sharing the answer's go on, until few enough are left to
/// order directly (an array of fewer than 16 384 values whose sample misleads
/// is ordered directly). No value may be NaN.
float kthSmallest(std::span<const float> values, std::size_t k);
double kthSmallest(std::span<const double> values, std::size_t k);

/// As `kthSmallest`, but a small array is ordered where it is (left
/// reordered) instead of in a copy.
float kthSmallestReordering(std::span<float> values, std::size_t k);
double kthSmallestReordering(std::span<double> values, std::size_t k);

/// Puts `values` in ascending order, as `std::sort` does. An array of a
/// quarter million values and more is cut into pieces sorted side by side on
/// the row loop's workers, which are then merged pairwise, also side by side
/// while there are several pairs. No value may be NaN.
void sortSideBySide(std::span<double> values);

}  // namespace velnor
