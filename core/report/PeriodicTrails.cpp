/*
 * Looks for a repeating period in capture times by folding them onto trial periods and measuring
 * how tightly the resulting phases cluster. Each phase is treated as a point on a circle, so the
 * length of the mean vector gives the strength and its angle the mean phase. A Fit carries its
 * period and origin along, and later calls use them to place other times on the same cycle.
 */
#include "core/report/PeriodicTrails.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velnor {
namespace {

constexpr double twoPi = 6.283185307179586;

double secondsBetween(Date earlier, Date later) {
    return std::chrono::duration<double>(later - earlier).count();
}

/// Fractional part of a value in cycles, brought into [0, 1).
double cyclePart(double cycles) {
    // fmod keeps the sign of its input, so a time a quarter cycle before the origin gives -0.25
    // and becomes 0.75.
    double part = std::fmod(cycles, 1.0);
    if (part < 0) part += 1.0;
    // A tiny negative part rounds up to exactly 1 when 1 is added.
    if (part >= 1.0) part = 0.0;
    return part;
}

/// atan2(s, c) in cycles, brought into [0, 1).
double phaseOfSums(double sineSum, double cosineSum) {
    double phase = std::atan2(sineSum, cosineSum) / twoPi;
    if (phase < 0) phase += 1.0;
    if (phase >= 1.0) phase = 0.0;
    return phase;
}

/// Nearest whole number, halves away from zero.
double roundHalfAway(double value) { return std::round(value); }

}  // namespace

std::optional<double> PeriodicTrails::cadence(std::span<const Date> times) {
    if (times.size() < 2) return std::nullopt;
    std::vector<Date> sorted(times.begin(), times.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> gaps;
    gaps.reserve(sorted.size() - 1);
    for (std::size_t i = 1; i < sorted.size(); ++i) gaps.push_back(secondsBetween(sorted[i - 1], sorted[i]));
    // The median shrugs off a long pause: times 0, 60, 120 and 600 s have gaps of 60, 60 and 480 s
    // and a cadence of 60 s.
    const std::size_t mid = gaps.size() / 2;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(mid), gaps.end());
    return gaps[mid];
}

std::optional<PeriodicTrails::Fit> PeriodicTrails::fit(std::span<const Date> times,
                                                       std::optional<double> cadenceSeconds) {
    const std::size_t n = times.size();
    if (n < static_cast<std::size_t>(Rules::minimumFrames)) return std::nullopt;
    // The times may come in any order, so the ends are searched for; measuring from the earliest
    // keeps the offsets at or above 0.
    const Date first = *std::min_element(times.begin(), times.end());
    const Date last = *std::max_element(times.begin(), times.end());
    const double span = secondsBetween(first, last);

    std::vector<double> offsets;
    offsets.reserve(n);
    for (Date t : times) offsets.push_back(secondsBetween(first, t));

    std::optional<Fit> best;
    for (double period = Rules::minimumPeriodSeconds; period <= Rules::maximumPeriodSeconds;
         period += Rules::periodStepSeconds) {
        // Trial periods only grow, so once one is too long for the span the rest are too. A span
        // of 900 s allows 240 to 300 s; below 720 s nothing is tried.
        if (Rules::minimumCycles * period > span) break;
        if (cadenceSeconds) {
            const double ratio = *cadenceSeconds / period;
            // Regularly spaced captures fall at one phase of such a period whatever the mount
            // does. The lower bound matters for short cadences: 30 s against 1200 s gives 0.025,
            // which is near the whole number 0 but no alias.
            if (ratio >= 1.0 - Rules::cadenceAliasTolerance &&
                std::fabs(ratio - roundHalfAway(ratio)) <= Rules::cadenceAliasTolerance)
                continue;
        }
        double c = 0, s = 0;
        for (double x : offsets) {
            const double angle = twoPi * std::fmod(x / period, 1.0);
            c += std::cos(angle);
            s += std::sin(angle);
        }
        const double r = std::sqrt(c * c + s * s) / static_cast<double>(n);
        // The strict comparison keeps the earlier, shorter period when two are equally strong.
        if (best ? r > best->concentration : r > 0)
            best = Fit{period, r, first, phaseOfSums(s, c)};
    }
    if (!best) return std::nullopt;
    // R is at most 1, so fewer than 14 times cannot reach the limit of 14, and 20 times need R of
    // about 0.84.
    const double z = static_cast<double>(n) * best->concentration * best->concentration;
    if (!(z >= Rules::minimumRayleighZ)) return std::nullopt;
    return best;
}

std::pair<double, double> PeriodicTrails::circularMean(std::span<const double> phases) {
    // Avoids dividing by zero, and the concentration of 0 makes onCycle mark nothing when no time
    // is present.
    if (phases.empty()) return {0.0, 0.0};
    double c = 0, s = 0;
    for (double phase : phases) {
        c += std::cos(twoPi * phase);
        s += std::sin(twoPi * phase);
    }
    return {std::sqrt(c * c + s * s) / static_cast<double>(phases.size()), phaseOfSums(s, c)};
}

double PeriodicTrails::Fit::phase(Date time) const {
    // The period must not be 0, as it is in a default Fit; fit sets it to at least 240.
    return cyclePart(secondsBetween(origin, time) / periodSeconds);
}

std::vector<bool> PeriodicTrails::Fit::onCycle(std::span<const std::optional<Date>> times) const {
    std::vector<double> phases;
    std::vector<std::optional<double>> phaseOf;
    phaseOf.reserve(times.size());
    for (const auto& time : times) {
        if (time) {
            phases.push_back(phase(*time));
            phaseOf.push_back(phases.back());
        } else {
            // The empty entry keeps indexes aligned with the input, while phases holds only the
            // present times for the mean.
            phaseOf.push_back(std::nullopt);
        }
    }
    std::vector<bool> result(times.size(), false);
    const auto [concentration, mean] = circularMean(phases);
    if (concentration < Rules::minimumJumpConcentration) return result;
    for (std::size_t i = 0; i < phaseOf.size(); ++i) {
        if (!phaseOf[i]) continue;
        // Distance is taken the short way round: phase 0.97 and mean 0.02 differ by 0.95, which is
        // 0.05 across the wrap and so within 0.1.
        const double d = std::fmod(std::fabs(*phaseOf[i] - mean), 1.0);
        result[i] = std::min(d, 1.0 - d) <= Rules::jumpPhaseWindow;
    }
    return result;
}

}  // namespace velnor
