/*
 * Moves already measured stretch statistics to another white-balance trim without reading a pixel.
 * The three overloads take one path: return the input when the trims match, form the ratio of new
 * to old, multiply what is proportional to the gains, and recompute what depends on them in
 * another way. The result carries the new trim, so a later call takes its ratio from there.
 */
#include "core/stretch/BalanceTrim.hpp"

#include <algorithm>
#include <cmath>

#include "core/Error.hpp"

namespace velnor {

namespace Stretch {

namespace {

// Element-wise new / old trim, as long as the shorter of the two.
std::vector<double> trimRatio(const std::vector<double>& from, const std::vector<double>& to) {
    // The stored gains already contain the old trim, so it is divided out: going from 1.25 to 1.5
    // gives 1.2, and a gain of 2.5 becomes 3. Entries of the old trim must not be 0.
    const std::size_t n = std::min(from.size(), to.size());
    std::vector<double> ratio(n);
    for (std::size_t i = 0; i < n; ++i) ratio[i] = to[i] / from[i];
    return ratio;
}

// values[i] × ratio[i] over the shorter of the two.
std::vector<double> scaled(const std::vector<double>& values, const std::vector<double>& ratio) {
    const std::size_t n = std::min(values.size(), ratio.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = values[i] * ratio[i];
    return out;
}

void requireThree(std::size_t count, const char* what) {
    if (count < 3) throw PreconditionError(std::string("Balance-trim rescaling needs three ") + what + ".");
}

}  // namespace

FlatStats rescaled(const FlatStats& stats, const std::vector<double>& toBalanceTrim) {
    if (stats.balanceTrim == toBalanceTrim) return stats;
    const std::vector<double> r = trimRatio(stats.balanceTrim, toBalanceTrim);
    FlatStats out;
    out.gains = scaled(stats.gains, r);
    out.measuredGains = stats.measuredGains;
    const std::size_t channels = std::min(stats.sortedChannels.size(), r.size());
    out.sortedChannels.resize(channels);
    // One positive factor per channel keeps the samples in their ascending order, so they need no
    // new sort.
    for (std::size_t c = 0; c < channels; ++c) {
        const auto& source = stats.sortedChannels[c];
        auto& target = out.sortedChannels[c];
        target.resize(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) target[i] = source[i] * r[c];
    }
    out.skyReference = stats.skyReference;
    // Replaces only the levels; the rest of the sky reference comes from the copy made just
    // before.
    out.skyReference.levels = scaled(stats.skyReference.levels, r);
    out.balanceTrim = toBalanceTrim;
    return out;
}

GHSStats rescaled(const GHSStats& stats, const std::vector<double>& toBalanceTrim) {
    if (stats.balanceTrim == toBalanceTrim) return stats;
    const std::vector<double> r = trimRatio(stats.balanceTrim, toBalanceTrim);
    const auto& L = stats.skyReference.levels;
    requireThree(L.size(), "sky levels");
    requireThree(r.size(), "trim factors");
    const std::vector<double> scaledLevels = scaled(L, r);
    const LuminanceWeights& w = stats.weights;
    const double before = w.r * L[0] + w.g * L[1] + w.b * L[2];
    const double after = w.r * scaledLevels[0] + w.g * scaledLevels[1] + w.b * scaledLevels[2];
    // The anchors share one factor, which keeps their proportions. With three weights of 1/3,
    // levels of 0.1 and a ratio of 1.3, 1, 1, the luminance goes from 0.1 to 0.11 and k is 1.1.
    const double k = before > 0 ? after / before : 1.0;
    const auto scaleAnchors = [k](const GHSAnchors& a) {
        return GHSAnchors{a.sky * k, a.flank * k, a.low * k, a.darkSky * k};
    };

    GHSStats out = stats;
    out.gains = scaled(stats.gains, r);
    out.offsets = neutralOffsets(scaledLevels, w);
    out.anchors = scaleAnchors(stats.anchors);
    if (stats.baseAnchors) out.baseAnchors = scaleAnchors(*stats.baseAnchors);
    out.skyReference.levels = scaledLevels;
    out.balanceTrim = toBalanceTrim;
    return out;
}

ContrastStats rescaled(const ContrastStats& stats, const std::vector<double>& toBalanceTrim) {
    if (stats.balanceTrim == toBalanceTrim) return stats;
    const std::vector<double> r = trimRatio(stats.balanceTrim, toBalanceTrim);
    requireThree(r.size(), "trim factors");
    requireThree(stats.gain.size(), "gains");
    requireThree(stats.median.size(), "medians");
    requireThree(stats.sigma.size(), "noise levels");
    const std::vector<double> g = scaled(stats.gain, r);
    const double s =
        stats.shadowSigma * (0.2126 * g[0] * stats.sigma[0] + 0.7152 * g[1] * stats.sigma[1] + 0.0722 * g[2] * stats.sigma[2]);

    ContrastStats out = stats;
    out.gain = g;
    out.black.assign(3, 0.0);
    for (int c = 0; c < 3; ++c) {
        // s is a luminance distance after the gains, so dividing by the gain brings it back to raw
        // units: s = 0.01 and a gain of 2 put black 0.005 below the median.
        const double black = stats.median[c] - s / g[c];
        out.black[c] = black > 0 ? black : 0.0;  // a result that is not a number becomes 0 too
    }
    // The percentile cannot be read again without pixels, so the span follows the ratio's
    // luminance: 1.5, 1, 1 gives 1.1063. xMed and xDark are fractions of the span and stay as
    // copied.
    out.span = stats.span * (0.2126 * r[0] + 0.7152 * r[1] + 0.0722 * r[2]);
    out.balanceTrim = toBalanceTrim;
    return out;
}

}  // namespace Stretch

}  // namespace velnor
