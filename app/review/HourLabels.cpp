/*
 * Chooses how far apart the hour labels of a time axis stand and at which moments they fall. The
 * step comes from the span and the width alone; the moments are then counted from local midnight,
 * so labels sit on round local hours wherever the span begins.
 */
#include "app/review/HourLabels.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>

namespace velnor::app::HourLabels {

namespace {
double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }
}  // namespace

int stepHours(DateRange span, double width) {
    const double hours = secondsBetween(span.lowerBound, span.upperBound) / 3600;
    const double labels = std::max(std::floor(width / 40), 1.0);
    // Takes the smallest step that fits: 10 hours over 200 points allow 5 labels, so 1 hour is too
    // fine and 2 hours fit.
    for (int step : stepsWithinDay)
        if (hours / step <= labels) return step;
    return 24 * static_cast<int>(std::max(1.0, std::ceil(hours / 24 / labels)));
}

std::vector<Date> times(DateRange span, double width, const TimeZone& zone) {
    const double duration = secondsBetween(span.lowerBound, span.upperBound);
    if (!(duration > 0) || !(width > 0)) return {};
    using namespace std::chrono;
    const microseconds step = hours(stepHours(span, width));
    // The local start of the day holding the lower bound.
    const std::chrono::seconds offset = zone.offset(span.lowerBound);
    const Date local = span.lowerBound + offset;
    const Date dayStart = Date(floor<days>(local)) - offset;
    const auto into = span.lowerBound - dayStart;
    // Rounds up to the first multiple inside the span: from 21:30 with a 2 hour step, 22:00.
    const auto multiples = (into.count() + step.count() - 1) / step.count();
    const Date first = dayStart + step * multiples;
    // The 29 points as time: 10 hours over 290 points lose their last hour.
    const Date last = span.upperBound - microseconds(static_cast<std::int64_t>(std::llround(duration * 29 / width * 1e6)));
    std::vector<Date> result;
    for (Date t = first; t <= last; t += step) result.push_back(t);
    return result;
}

}  // namespace velnor::app::HourLabels
