#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/util/IsoDate.hpp"

namespace velnor {

/// Whether a set of capture times recurs with a fixed period (a mount's worm
/// period trailing frames in bursts), and the typical interval between captures.
/// Works on times only; nothing here fails: where there is no answer the result
/// is absent. Phases are in cycles, in [0, 1).
struct PeriodicTrails {
    struct Rules {
        /// Fewer times than this give no fit.
        static constexpr std::int64_t minimumFrames = 8;
        /// First and last trial period, and the step between trials, in seconds.
        static constexpr double minimumPeriodSeconds = 240;
        static constexpr double maximumPeriodSeconds = 1200;
        static constexpr double periodStepSeconds = 1;
        /// A trial period is tried only when the times span at least this many periods.
        static constexpr double minimumCycles = 3;
        /// The best period is kept only when n x R^2 reaches this value.
        static constexpr double minimumRayleighZ = 14;
        /// How close to a whole number cadence / period must be for the period to
        /// be skipped as an alias of the cadence.
        static constexpr double cadenceAliasTolerance = 0.05;
        /// `onCycle` marks nothing unless the given times cluster at least this strongly.
        static constexpr double minimumJumpConcentration = 0.5;
        /// Largest circular phase distance, in cycles, from the cluster's mean still on the cycle.
        static constexpr double jumpPhaseWindow = 0.1;
        /// Most repeat instants drawn over a night: a whole day at the shortest
        /// period has 360, so only a capture time far off the others (a clock
        /// years wrong) reaches it; the instants then stop after this many.
        static constexpr std::int64_t maximumTicks = 10000;
    };

    /// The period found in a set of times.
    struct Fit {
        /// Whole seconds from 240 to 1200.
        double periodSeconds = 0;
        /// Mean resultant length R of the phases: 0 spread evenly, 1 all at one phase.
        double concentration = 0;
        /// Phase reference: the earliest fitted time.
        Date origin{};
        /// Circular mean phase of the fitted times, in cycles, in [0, 1).
        double meanPhase = 0;

        bool operator==(const Fit&) const = default;

        /// Phase of `time` within the period, in cycles, in [0, 1); times before
        /// `origin` included.
        double phase(Date time) const;

        /// For each time (absent: an event without a capture time), whether it lies
        /// on the cycle of the given times themselves: their own circular mean phase
        /// must have a concentration of at least 0.5, and a time is on the cycle
        /// within 0.1 cycles of that mean. Missing times are never on it. Same
        /// length and order as `times`.
        std::vector<bool> onCycle(std::span<const std::optional<Date>> times) const;
    };

    /// The upper median of the intervals, in seconds, between neighbouring times
    /// (sorted first; equal times give intervals of 0). Absent for fewer than two times.
    static std::optional<double> cadence(std::span<const Date> times);

    /// The period from 240 to 1200 s, in whole seconds, at which the times cluster
    /// most strongly in phase (the shorter period on ties), skipping periods the
    /// times span fewer than three times and aliases of `cadenceSeconds`; absent
    /// for fewer than eight times or when the Rayleigh statistic n R^2 of the best
    /// period is below 14.
    static std::optional<Fit> fit(std::span<const Date> times, std::optional<double> cadenceSeconds);

private:
    /// (concentration, phase) of phases in cycles; (0, 0) for none.
    static std::pair<double, double> circularMean(std::span<const double> phases);
};

}  // namespace velnor
