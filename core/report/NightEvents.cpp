// Events, rows and the small statistics of the night report.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

#include "core/report/StackReport.hpp"

namespace velnor {
namespace {

// NaN would break the ordering that `nth_element` relies on, so the statistics below filter first.
// The result can be empty, which callers must check before asking for a quantile or median.
std::vector<double> finiteValues(std::span<const double> values) {
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) finite.push_back(v);
    return finite;
}

/// The value at index round((n − 1) q) of the values sorted ascending; `values` must not be empty.
double quantileOfFinite(std::vector<double>& values, double q) {
    // Ten values with q = 0.9 give round(8.1) = 8, the ninth smallest. The clamp keeps the index
    // inside the list for a q outside 0 to 1.
    const double n = static_cast<double>(values.size());
    double index = std::round((n - 1) * q);
    index = std::clamp(index, 0.0, n - 1);
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(index);
    // This reorders the caller's vector but keeps its contents, so several quantiles can be taken
    // from the same vector in turn.
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Works on its own copy, so the caller's order survives. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3. `values` must not be empty.
double upperMedianOf(std::vector<double> values) {
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

constexpr double degreesPerRadian = 180.0 / std::numbers::pi;

}  // namespace

std::optional<double> StackReport::quantile(std::span<const double> values, double q) {
    auto finite = finiteValues(values);
    if (finite.empty()) return std::nullopt;
    return quantileOfFinite(finite, q);
}

std::optional<double> StackReport::relativeSpread(std::span<const double> values) {
    auto finite = finiteValues(values);
    if (finite.empty()) return std::nullopt;
    const double median = upperMedianOf(finite);
    // The spread is a fraction of the median, so it has no meaning for a median of zero or less.
    // The lengths 8, 9, 10, 11, 12 give (12 − 8) / 10 = 0.4.
    if (!(median > 0)) return std::nullopt;
    const double high = quantileOfFinite(finite, 0.9);
    const double low = quantileOfFinite(finite, 0.1);
    return (high - low) / median;
}

std::optional<double> StackReport::axialSpread(std::span<const double> degrees) {
    const auto angles = finiteValues(degrees);
    if (angles.empty()) return std::nullopt;
    // An axis at 2° and one at 178° are only 4° apart. Doubling the angles makes directions 180°
    // apart coincide, so the summed vectors give a mean axis that does not depend on which end was
    // measured.
    double sineSum = 0, cosineSum = 0;
    for (double angle : angles) {
        sineSum += std::sin(2 * angle / degreesPerRadian);
        cosineSum += std::cos(2 * angle / degreesPerRadian);
    }
    const double axis = 0.5 * std::atan2(sineSum, cosineSum) * degreesPerRadian;
    std::vector<double> deviations;
    deviations.reserve(angles.size());
    for (double angle : angles) {
        // `fmod` keeps the sign of its argument, so the remainder lies between −180 and 180 and
        // one correction brings it within ±90. With a mean axis of 0°, 178° becomes −2°, and the
        // spread against 2° is 4 rather than 176.
        double deviation = std::fmod(angle - axis, 180.0);
        if (deviation > 90) deviation -= 180;
        if (deviation < -90) deviation += 180;
        deviations.push_back(deviation);
    }
    const double high = quantileOfFinite(deviations, 0.9);
    const double low = quantileOfFinite(deviations, 0.1);
    return high - low;
}

std::optional<double> StackReport::slope(std::span<const RotationPoint> points) {
    if (points.empty()) return std::nullopt;
    // `polarAlignment` passes hours counted from the epoch. Subtracting the means before
    // multiplying keeps those large numbers from swallowing the small differences within a night.
    double meanHours = 0, meanArcmin = 0;
    for (const auto& p : points) {
        meanHours += p.hours;
        meanArcmin += p.arcmin;
    }
    meanHours /= static_cast<double>(points.size());
    meanArcmin /= static_cast<double>(points.size());
    double numerator = 0, denominator = 0;
    for (const auto& p : points) {
        numerator += (p.hours - meanHours) * (p.arcmin - meanArcmin);
        denominator += (p.hours - meanHours) * (p.hours - meanHours);
    }
    // Without any spread in time there is no slope to give; the negated test refuses NaN as well.
    if (!(denominator > 0)) return std::nullopt;
    return numerator / denominator;
}

std::optional<StackReport::TrailPattern> StackReport::trailPattern(std::span<const Frame> frames) {
    std::vector<double> lengths, angles;
    for (const auto& frame : frames) {
        if (!frame.trail) continue;
        lengths.push_back(frame.trail->length);
        angles.push_back(frame.trail->angle);
    }
    // Three trails are the least that give each outer third one value.
    if (lengths.size() < 3) return std::nullopt;
    const auto lengthSpread = relativeSpread(lengths);
    const auto angleSpread = axialSpread(angles);
    if (!lengthSpread || !angleSpread) return std::nullopt;
    if (*lengthSpread < Rules::steadyLengthSpread && *angleSpread < Rules::steadyAngleSpreadDegrees)
        return TrailPattern::steady;
    // Lengths are in frame order, so the thirds stand for the beginning and end of the group.
    // Eight trails give k = 2: the first two are compared with the last two and the middle four
    // are left aside.
    const std::size_t k = lengths.size() / 3;
    auto firstThird = finiteValues(std::span(lengths).first(k));
    auto lastThird = finiteValues(std::span(lengths).last(k));
    // Growth is tested before change because steadily rising lengths also widen the length spread
    // and would otherwise be reported as merely changing.
    if (!firstThird.empty() && !lastThird.empty() &&
        upperMedianOf(firstThird) * (1 + Rules::growingRise) < upperMedianOf(lastThird))
        return TrailPattern::growing;
    if (*angleSpread > Rules::changingAngleSpreadDegrees || *lengthSpread > Rules::changingLengthSpread)
        return TrailPattern::changing;
    // Trails between the steady and changing limits, with no clear growth, get no pattern.
    return std::nullopt;
}

std::optional<StackReport::PeriodicCandidate> StackReport::periodicTrails(std::span<const Frame> frames) {
    std::vector<Frame> trailed;
    std::vector<Date> trailedTimes, allTimes;
    for (const auto& frame : frames) {
        if (frame.time) allTimes.push_back(*frame.time);
        if (!frame.isTrailed()) continue;
        // A trailed frame without a time still belongs to the event, though it cannot take part in
        // the fit.
        trailed.push_back(frame);
        if (frame.time) trailedTimes.push_back(*frame.time);
    }
    // The cadence comes from all timed frames, since the trailed ones alone would show the spacing
    // of the trails instead of that of the exposures.
    const auto cadence = PeriodicTrails::cadence(allTimes);
    const auto fit = PeriodicTrails::fit(trailedTimes, cadence);
    if (!fit) return std::nullopt;
    // Taking the extremes means the frames need not be sorted. Both iterators are dereferenced
    // below, so a fit must not come from an empty list of times.
    const auto [first, last] = std::minmax_element(trailedTimes.begin(), trailedTimes.end());
    return PeriodicCandidate{
        *fit, EventCandidate{Event::PeriodicTrails{fit->periodSeconds, fit->concentration}, std::move(trailed), *first,
                             *last}};
}

std::optional<StackReport::EventCandidate> StackReport::fieldJumps(std::span<const Frame> frames,
                                                                   const std::optional<PeriodicTrails::Fit>& step) {
    // The pointers refer into `frames` and are used only during this call; the event receives
    // copies.
    std::vector<std::pair<const Frame*, double>> jumps;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const Frame& a = frames[i - 1];
        const Frame& b = frames[i];
        // A missing field move drops both pairs the frame belongs to, and the search does not
        // reach past it to an earlier frame. A jump is credited to the later frame of its pair.
        if (a.panel != b.panel || !a.fieldMove || !b.fieldMove) continue;
        const double jump = std::hypot(b.fieldMove->dx - a.fieldMove->dx, b.fieldMove->dy - a.fieldMove->dy);
        if (jump > Rules::fieldJumpPixels) jumps.emplace_back(&b, jump);
    }
    if (step) {
        // Jumps without a time keep an empty entry, so that the answers of `onCycle` line up with
        // `jumps` by index.
        std::vector<std::optional<Date>> times;
        times.reserve(jumps.size());
        for (const auto& jump : jumps) times.push_back(jump.first->time);
        const auto onCycle = step->onCycle(times);
        // Jumps that fall on the cycle of the periodic trails are removed, so one repeating cause
        // is not reported twice.
        std::vector<std::pair<const Frame*, double>> kept;
        for (std::size_t i = 0; i < jumps.size(); ++i)
            if (!onCycle[i]) kept.push_back(jumps[i]);
        jumps = std::move(kept);
    }
    // The minimum applies to what remains after that removal. It must be at least one, because
    // `front` and `back` are read below.
    if (static_cast<std::int64_t>(jumps.size()) < Rules::minimumFieldJumps) return std::nullopt;
    double largest = 0;
    std::vector<Frame> jumpFrames;
    for (const auto& [frame, size] : jumps) {
        largest = std::max(largest, size);
        jumpFrames.push_back(*frame);
    }
    return EventCandidate{Event::FieldJumps{static_cast<std::int64_t>(jumps.size()), largest}, std::move(jumpFrames),
                          jumps.front().first->time, jumps.back().first->time};
}

std::optional<StackReport::EventCandidate> StackReport::polarAlignment(std::span<const Frame> frames,
                                                                       double exposureSeconds,
                                                                       double cornerRadiusPixels) {
    std::vector<RotationPoint> points;
    for (const auto& frame : frames) {
        if (!frame.time || !frame.fieldMove) continue;
        const double seconds = std::chrono::duration<double>(frame.time->time_since_epoch()).count();
        points.push_back(RotationPoint{seconds / 3600.0, frame.fieldMove->turnArcmin});
    }
    if (points.size() < 3) return std::nullopt;
    const auto rate = slope(points);
    if (!rate) return std::nullopt;
    // Only the speed of the turn matters for the smear, not its direction.
    const double arcminPerHour = std::fabs(*rate);
    // Converts arcminutes per hour to radians per hour, multiplies by the exposure in hours and
    // then by the radius, giving the arc a corner travels in one exposure. At 60 arcminutes per
    // hour, 360 seconds and 3000 pixels this is 0.01745 × 0.1 × 3000, about 5.2 pixels.
    const double corner =
        arcminPerHour / 60.0 * std::numbers::pi / 180.0 * exposureSeconds / 3600.0 * cornerRadiusPixels;
    if (!(corner > Rules::polarCornerPixels)) return std::nullopt;
    // The event lists no frames, as the turn concerns the whole series; its span runs from the
    // first to the last frame given, even if those had no field move.
    return EventCandidate{Event::PolarAlignment{corner, arcminPerHour}, {}, frames.front().time, frames.back().time};
}

std::vector<StackReport::Event> StackReport::eventsOf(std::span<const Group> groups, std::span<const Frame> frames,
                                                      const std::optional<Setup>& setup,
                                                      const std::optional<PeriodicCandidate>& periodic,
                                                      double cornerRadiusPixels, bool hasTimeline) {
    std::vector<EventCandidate> candidates;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& group = groups[i];
        // A short group yields no event at all, so a brief run of test shots does not announce a
        // session start either.
        if (static_cast<std::int64_t>(group.frames.size()) < Rules::minimumRowFrames) continue;
        const auto candidate = [&group](Event::Kind kind) {
            return EventCandidate{std::move(kind), group.frames, group.start(), group.end()};
        };
        switch (group.status.kind()) {
            case Status::Kind::leftOut:
                // The flag is dereferenced unchecked, so a left-out status must carry one.
                if (*group.status.flag() == QualityFlag::trailed)
                    candidates.push_back(candidate(Event::Trailed{trailPattern(group.frames)}));
                else
                    candidates.push_back(candidate(Event::LeftOut{*group.status.flag()}));
                break;
            case Status::Kind::skipped: candidates.push_back(candidate(Event::Skipped{})); break;
            case Status::Kind::testShot:
                candidates.push_back(candidate(Event::TestShots{}));
                // The session starts where stacking follows directly on the test shots. The event
                // is a single moment, so start and end are equal, and the following group may be
                // of any size.
                if (setup && i + 1 < groups.size() && groups[i + 1].status.is(Status::Kind::stacked)) {
                    const auto at = groups[i + 1].start();
                    candidates.push_back(EventCandidate{Event::SessionStart{*setup}, {}, at, at});
                }
                break;
            case Status::Kind::stacked:
            case Status::Kind::unchecked: break;
        }
    }
    if (periodic) candidates.push_back(periodic->event);

    // Jumps are measured between neighbours in this list, so two stacked frames are compared even
    // if left-out ones lay between them.
    std::vector<Frame> stacked;
    for (const auto& frame : frames)
        if (frame.status.is(Status::Kind::stacked)) stacked.push_back(frame);
    if (auto jumps = fieldJumps(stacked, periodic ? std::optional(periodic->fit) : std::nullopt))
        candidates.push_back(std::move(*jumps));
    if (hasTimeline && setup && setup->exposureSeconds)
        if (auto polar = polarAlignment(stacked, *setup->exposureSeconds, cornerRadiusPixels))
            candidates.push_back(std::move(*polar));

    const Date distantPast = IsoDate::distantPast();
    // Events without a start sort to the front. The stable sort keeps ties in the order added:
    // groups, periodic trails, field jumps, polar alignment.
    std::stable_sort(candidates.begin(), candidates.end(), [distantPast](const auto& a, const auto& b) {
        return a.start.value_or(distantPast) < b.start.value_or(distantPast);
    });
    std::vector<Event> result;
    result.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& c = candidates[i];
        // Numbers are given after sorting, so they run from 1 in time order.
        result.push_back(Event{static_cast<std::int64_t>(i + 1), std::move(c.kind), c.start, c.end, std::move(c.frames)});
    }
    return result;
}

std::vector<StackReport::Row> StackReport::rowsOf(std::span<const Event> events) {
    std::vector<Row> rows;
    // Shared rows by key: trailed, skipped, and one per left-out flag.
    std::map<int, std::size_t> shared;
    // Negative keys keep these two rows apart from the flag values used as keys below, provided no
    // flag has a negative value.
    constexpr int trailedKey = -1;
    constexpr int skippedKey = -2;
    for (const auto& event : events) {
        std::optional<int> key;
        if (std::holds_alternative<Event::Trailed>(event.kind))
            key = trailedKey;
        else if (std::holds_alternative<Event::Skipped>(event.kind))
            key = skippedKey;
        else if (const auto* leftOut = std::get_if<Event::LeftOut>(&event.kind))
            key = static_cast<int>(leftOut->flag);
        if (key) {
            // A later event of the same key joins the row opened by the first. Trailed, test
            // shots, trailed thus gives two rows, the first holding both trailed events.
            if (const auto found = shared.find(*key); found != shared.end()) {
                rows[found->second].events.push_back(event);
                continue;
            }
            // An index stays valid while `rows` grows, whereas a pointer could dangle after a
            // reallocation.
            shared.emplace(*key, rows.size());
        }
        rows.push_back(Row{{event}});
    }
    // Rows of periodic trails move to the top and the others keep their order. This must come
    // last, since moving rows would invalidate the indexes in `shared`. Checking the front event
    // is enough because periodic trails get no key and so do not share a row.
    std::stable_partition(rows.begin(), rows.end(), [](const Row& row) {
        return !row.events.empty() && std::holds_alternative<Event::PeriodicTrails>(row.events.front().kind);
    });
    return rows;
}

}  // namespace velnor
