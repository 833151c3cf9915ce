/*
 * Turns a night's stacked frames into one drift curve in pixels. `samples` filters and sorts the
 * frames, derives the longest allowed pause from their cadence and cuts them with `split`. It then
 * takes a parabola from `quadraticFit` out of each long enough segment and projects the remainder
 * onto the direction from `principalAxis`. That direction is computed once, from the residuals of
 * all kept segments together, so it has to wait until the last segment is detrended. No state
 * survives a call.
 */
#include "core/report/FieldTrack.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/report/PeriodicTrails.hpp"

namespace velnor {

std::vector<FieldTrack::Sample> FieldTrack::samples(std::span<const StackReportModel::Frame> frames) {
    std::vector<TrackPoint> points;
    for (const auto& frame : frames) {
        if (!frame.status.is(StackReportModel::Status::Kind::stacked) || !frame.time || !frame.fieldMove) continue;
        points.push_back(TrackPoint{*frame.time, *frame.fieldMove, frame.panel});
    }
    // `split` compares a point only with the one before it, so the points must be in time order
    // before the cadence and the segments are worked out.
    std::stable_sort(points.begin(), points.end(),
                     [](const TrackPoint& a, const TrackPoint& b) { return a.time < b.time; });

    std::vector<Date> times;
    times.reserve(points.size());
    for (const auto& point : points) times.push_back(point.time);
    const auto cadence = PeriodicTrails::cadence(times);
    // Without a cadence the limit is infinite, so a pause cannot cut the track and only panel
    // changes and jumps do. A cadence of 60 seconds allows pauses up to 8 × 60 = 480 seconds.
    const double maximumGap = cadence ? Rules::gapCadences * *cadence : std::numeric_limits<double>::infinity();

    struct Residual {
        Date time;
        double x, y;
        std::int64_t segment;
    };
    std::vector<Residual> residuals;
    const auto segments = split(points, maximumGap);
    for (std::size_t number = 0; number < segments.size(); ++number) {
        const auto& segment = segments[number];
        // A parabola passes exactly through three points at different times and would leave zero
        // residuals, so a segment needs clearly more frames than the three coefficients.
        if (static_cast<std::int64_t>(segment.size()) < Rules::minimumSegmentFrames) continue;
        std::vector<double> hours, dx, dy;
        for (const auto& point : segment) {
            // Hours from the segment's start keep the fourth powers in `quadraticFit` small; times
            // counted from the epoch would drown the differences in rounding.
            hours.push_back(std::chrono::duration<double>(point.time - segment.front().time).count() / 3600.0);
            dx.push_back(point.move.dx);
            dy.push_back(point.move.dy);
        }
        const auto detrend = [&hours](std::vector<double>& values) {
            const auto fit = quadraticFit(values, hours);
            // When the fit is refused, for instance because all times are equal, the values stay
            // as they are, offset included.
            if (!fit) return;
            for (std::size_t i = 0; i < values.size(); ++i) {
                const double h = hours[i];
                values[i] -= (*fit)[0] + (*fit)[1] * h + (*fit)[2] * h * h;
            }
        };
        detrend(dx);
        detrend(dy);
        for (std::size_t i = 0; i < segment.size(); ++i)
            residuals.push_back(Residual{segment[i].time, dx[i], dy[i], static_cast<std::int64_t>(number)});
    }

    std::vector<std::pair<double, double>> pairs;
    pairs.reserve(residuals.size());
    for (const auto& r : residuals) pairs.emplace_back(r.x, r.y);
    // A successful fit leaves residuals with mean zero, which is why an axis through the origin
    // suits them.
    const auto [cosTheta, sinTheta] = principalAxis(pairs);

    std::vector<Sample> result;
    result.reserve(residuals.size());
    // The dot product keeps the part along the axis: on the axis (0.6, 0.8) the residual (3, 4)
    // gives 5 and (−4, 3) gives 0.
    for (const auto& r : residuals) result.push_back(Sample{r.time, cosTheta * r.x + sinTheta * r.y, r.segment});
    return result;
}

std::vector<std::vector<FieldTrack::TrackPoint>> FieldTrack::split(std::span<const TrackPoint> points,
                                                                    double maximumGap) {
    std::vector<std::vector<TrackPoint>> segments;
    for (const auto& point : points) {
        if (!segments.empty()) {
            // The comparison is with the latest point, not the segment's first, so a slow drift
            // may add up to far more than the jump limit without a cut.
            const TrackPoint& last = segments.back().back();
            const double moved = std::hypot(point.move.dx - last.move.dx, point.move.dy - last.move.dy);
            const double gap = std::chrono::duration<double>(point.time - last.time).count();
            if (point.panel == last.panel && moved <= Rules::reframingPixels && gap <= maximumGap) {
                segments.back().push_back(point);
                continue;
            }
        }
        segments.push_back({point});
    }
    return segments;
}

std::optional<std::array<double, 3>> FieldTrack::quadraticFit(std::span<const double> y, std::span<const double> t) {
    const std::size_t count = std::min(y.size(), t.size());
    if (count < 3) return std::nullopt;
    // `s[k]` sums t^k and `r[k]` sums y·t^k, the entries of the normal equations.
    double s[5] = {0, 0, 0, 0, 0};
    double r[3] = {0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        double power = 1;
        for (int k = 0; k < 5; ++k) {
            s[k] += power;
            if (k < 3) r[k] += y[i] * power;
            power *= t[i];
        }
    }
    double m[3][4] = {{s[0], s[1], s[2], r[0]}, {s[1], s[2], s[3], r[1]}, {s[2], s[3], s[4], r[2]}};
    for (int column = 0; column < 3; ++column) {
        int pivot = column;
        for (int row = column + 1; row < 3; ++row)
            if (std::fabs(m[row][column]) > std::fabs(m[pivot][column])) pivot = row;
        // Also refuses a NaN pivot.
        if (!(std::fabs(m[pivot][column]) > 1e-12)) return std::nullopt;
        if (pivot != column)
            for (int k = 0; k < 4; ++k) std::swap(m[pivot][k], m[column][k]);
        // Clearing the column above the pivot as well as below leaves a diagonal matrix, so each
        // coefficient is a single division at the end.
        for (int row = 0; row < 3; ++row) {
            if (row == column) continue;
            const double factor = m[row][column] / m[column][column];
            for (int k = column; k < 4; ++k) m[row][k] -= factor * m[column][k];
        }
    }
    return std::array<double, 3>{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
}

std::pair<double, double> FieldTrack::principalAxis(std::span<const std::pair<double, double>> points) {
    double xx = 0, yy = 0, xy = 0;
    for (const auto& [x, y] : points) {
        xx += x * x;
        yy += y * y;
        xy += x * y;
    }
    if (!(xx + yy > 0)) return {1.0, 0.0};
    // Halving the angle turns the double-angle form back into a direction. The points (1, 1) and
    // (−1, −1) give atan2(4, 0) = 90°, hence an axis at 45°.
    const double theta = 0.5 * std::atan2(2 * xy, xx - yy);
    return {std::cos(theta), std::sin(theta)};
}

}  // namespace velnor
