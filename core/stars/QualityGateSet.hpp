#pragma once
#include <optional>
#include <span>
#include <vector>

#include "core/stars/QualityGate.hpp"

namespace velnor::QualityGate {

/// One light put before the gate.
struct Candidate {
    /// Its measurement; a light without one counts as staying and is never flagged.
    const FrameQuality* quality = nullptr;
    /// Exempt from the gate: flagged, but never left out.
    bool exempt = false;
};

/// What the gate makes of one set of lights.
struct SetVerdicts {
    /// The medians of the measured lights; nothing when none was measured.
    std::optional<SetMedians> medians;
    /// Each light's flags against the medians, in the candidates' order.
    std::vector<std::vector<QualityFlag>> flags;
    /// Whether each light is left out: flagged, not exempt, and the set not too small.
    std::vector<bool> leftOut;
    /// True when fewer than two lights would stay if the flagged ones were left
    /// out, so that none is.
    bool tooSmallToDrop = false;

    /// How many lights are left out.
    std::size_t leftOutCount() const;
};

/// Judges the lights against the medians of their own measurements, as a
/// stacking run does with the lights it is given: every flagged light that is
/// not exempt is left out, unless fewer than two lights would stay, in which
/// case none is.
SetVerdicts judgeSet(std::span<const Candidate> lights, const Thresholds& thresholds);

}  // namespace velnor::QualityGate
