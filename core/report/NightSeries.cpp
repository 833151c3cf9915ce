/*
 * Turns one measurement per frame into a smoothed chart line split at pauses. Usable points are
 * filtered and sorted by time first, because both the cadence estimate and the splitting read gaps
 * between neighbours. Each segment then passes through the rolling median on its own, and the axis
 * range comes last, from the smoothed values, unless the caller supplies one.
 */
#include "core/report/NightSeries.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/report/PeriodicTrails.hpp"
#include "core/report/StackReport.hpp"

namespace velnor {

std::optional<NightSeries> NightSeries::of(std::span<const StackReportModel::Frame> frames, const Selector& value,
                                           std::optional<ClosedRange> domain) {
    struct Point {
        Date time;
        double value;
    };
    std::vector<Point> points;
    for (const auto& frame : frames) {
        if (!frame.time) continue;
        const auto selected = value(frame);
        // A non-finite measurement is no data.
        if (!selected || !std::isfinite(*selected)) continue;
        points.push_back(Point{*frame.time, *selected});
    }
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.time < b.time; });
    if (static_cast<std::int64_t>(points.size()) < Rules::minimumSamples) return std::nullopt;

    std::vector<Date> times;
    times.reserve(points.size());
    for (const auto& point : points) times.push_back(point.time);
    // At a 60 s cadence a gap must exceed 480 s to split the line. A cadence of 0, when more than
    // half the gaps lie between equal times, makes any positive gap split it.
    const double threshold = Rules::gapCadences * PeriodicTrails::cadence(times).value_or(0);

    NightSeries series;
    series.samples.reserve(points.size());
    std::size_t begin = 0;
    std::int64_t segment = 0;
    while (begin < points.size()) {
        std::size_t end = begin + 1;
        while (end < points.size() &&
               std::chrono::duration<double>(points[end].time - points[end - 1].time).count() <= threshold)
            ++end;
        // Only this segment's values are copied out, so no median mixes readings from both sides
        // of a pause.
        std::vector<double> values;
        values.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) values.push_back(points[i].value);
        const auto smoothed = rollingMedian(values, Rules::smoothingFrames);
        for (std::size_t i = begin; i < end; ++i)
            series.samples.push_back(Sample{points[i].time, smoothed[i - begin], segment});
        begin = end;
        ++segment;
    }

    if (domain) {
        series.domain = *domain;
        return series;
    }
    std::vector<double> smoothedValues;
    smoothedValues.reserve(series.samples.size());
    for (const auto& sample : series.samples) smoothedValues.push_back(sample.value);
    const double lo = *StackReport::quantile(smoothedValues, Rules::lowQuantile);
    const double hi = *StackReport::quantile(smoothedValues, Rules::highQuantile);
    double pad = (hi - lo) * Rules::padding;
    // A nearly level line still gets room: with lo 2 and hi 2.1 the spread gives 0.015, so 5 % of
    // hi, 0.105, wins and the domain is 1.895 to 2.205.
    if (!(pad > std::fabs(hi) * Rules::flatPadding)) pad = std::fabs(hi) * Rules::flatPadding;
    // If the smoothed values are all 0, both margins vanish; this floor keeps the range from
    // having zero width.
    if (!(pad > 1e-9)) pad = 1e-9;
    series.domain = ClosedRange{lo - pad, hi + pad};
    return series;
}

std::vector<double> NightSeries::rollingMedian(std::span<const double> values, std::int64_t window) {
    std::vector<double> result;
    result.reserve(values.size());
    const auto n = static_cast<std::int64_t>(values.size());
    const std::int64_t half = window / 2;
    std::vector<double> scratch;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t from = std::max<std::int64_t>(0, i - half);
        // With window 5 and six values, index 0 sees indexes 0 to 2, and index 1 sees 0 to 3,
        // where size / 2 picks the higher of the two middle values.
        const std::int64_t to = std::min(n - 1, i + half);
        scratch.assign(values.begin() + from, values.begin() + to + 1);
        const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        std::nth_element(scratch.begin(), mid, scratch.end());
        result.push_back(*mid);
    }
    return result;
}

}  // namespace velnor
