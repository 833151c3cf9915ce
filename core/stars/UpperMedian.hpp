#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace velnor {

/// The upper median of `values`: the element at index count / 2 of the values
/// sorted ascending. Non-finite values are no data and are removed first;
/// nothing when no finite value remains. Reorders `values`.
inline std::optional<double> upperMedian(std::vector<double>& values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return std::nullopt;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    return values[mid];
}

}  // namespace velnor
