#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/image/ParallelSelect.hpp"

namespace velnor {

/// The upper median of `values`: the element at index count / 2 of the values
/// sorted ascending. Non-finite values are no data and are removed first;
/// nothing when no finite value remains. Reorders `values`.
inline std::optional<double> upperMedian(std::vector<double>& values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return std::nullopt;
    return kthSmallestReordering(std::span<double>(values), values.size() / 2);
}

}  // namespace velnor
