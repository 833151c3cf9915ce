#pragma once
#include <span>

#include "core/util/IsoDate.hpp"

namespace velnor {

/// A closed span of time, `lowerBound` ≤ `upperBound`.
struct DateRange {
    Date lowerBound{};
    Date upperBound{};

    bool operator==(const DateRange&) const = default;

    constexpr bool contains(Date date) const { return date >= lowerBound && date <= upperBound; }
};

}  // namespace velnor
