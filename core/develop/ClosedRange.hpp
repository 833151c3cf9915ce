#pragma once

namespace velnor {

/// A closed interval of doubles, `lowerBound` ≤ `upperBound`.
struct ClosedRange {
    double lowerBound = 0;
    double upperBound = 0;

    bool operator==(const ClosedRange&) const = default;

    /// Whether `value` lies within both ends (a NaN never does).
    constexpr bool contains(double value) const { return value >= lowerBound && value <= upperBound; }
};

}  // namespace velnor
