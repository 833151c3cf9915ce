#pragma once
#include <vector>

#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/GHS.hpp"

namespace velnor {

namespace Stretch {

/// Re-derives statistics measured with one white-balance trim for another
/// trim (red, green, blue factors; green is 1 in practice), by arithmetic on
/// the stored numbers only. A trim equal to the stored one (same length, equal
/// elements) returns the statistics unchanged. Per-channel products run over the
/// shorter of the two arrays involved.

/// Flat statistics: gains, every sorted channel sample and the sky levels scale
/// by the trim ratio; the measured star gains stay as they are.
FlatStats rescaled(const FlatStats& stats, const std::vector<double>& toBalanceTrim);

/// GHS statistics: gains and sky levels scale by the trim ratio, the offsets are
/// re-derived from the new sky levels, and the anchors (and base anchors) scale by
/// the change of the weighted sky luminance (1 when the old one is not above 0).
/// Throws `PreconditionError` when the sky levels or the trims hold fewer than
/// three entries.
GHSStats rescaled(const GHSStats& stats, const std::vector<double>& toBalanceTrim);

/// Contrast statistics: gains scale by the trim ratio, the black points are
/// re-derived from the medians and the shadow distance (never below 0), and the
/// span scales by the Rec. 709 luminance of the ratio. Throws `PreconditionError`
/// when the gains, medians, sigmas or trims hold fewer than three entries.
ContrastStats rescaled(const ContrastStats& stats, const std::vector<double>& toBalanceTrim);

}  // namespace Stretch

}  // namespace velnor
