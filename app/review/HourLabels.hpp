#pragma once
#include <array>
#include <vector>

#include "core/report/DateRange.hpp"
#include "core/util/TimeZone.hpp"

namespace velnor::app::HourLabels {

/// Label steps shorter than a day, in hours.
inline constexpr std::array<int, 6> stepsWithinDay{1, 2, 3, 4, 6, 12};

/// The label step in whole hours over `span` for `width` points: at most one
/// label for every 40 points, whole days when no step within a day fits.
int stepHours(DateRange span, double width);

/// The label dates, ascending: multiples of the step from the local start of
/// the first day in `zone`, none in the last 29 points of the width. Empty for
/// a span of no length or a width of 0 or less.
std::vector<Date> times(DateRange span, double width, const TimeZone& zone);

}  // namespace velnor::app::HourLabels
