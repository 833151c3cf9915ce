#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// The red, green and blue levels of an image's empty sky background, taken
/// from its darkest covered 32 × 32 blocks when those are trustworthy (enough
/// of them, spread over at least two quadrants, of consistent colour), and
/// otherwise the caller's fallback levels (the frame's median).
struct SkyReference {
    enum class Source { darkRegions, frameMedian };

    /// Neutral sky level per channel (red, green, blue), after the caller's gains.
    std::vector<double> levels;
    Source source = Source::frameMedian;
    /// Dark blocks that passed the colour test.
    std::int64_t blocksUsed = 0;
    /// Dark blocks examined (the darkest 5 %), or 0 when there were too few blocks.
    std::int64_t blocksConsidered = 0;
    /// The larger relative robust spread of the red/green and blue/green ratios
    /// among the dark blocks; NaN when there were too few blocks.
    double colorSpread = 0;
    /// How many image quadrants the passing blocks lie in (0 to 4).
    std::int64_t quadrantsCovered = 0;

    bool operator==(const SkyReference&) const = default;

    /// Measures `image`. `gains` holds one gain per channel (applied to every
    /// sample before anything else); `weights` make a block's luminance;
    /// `frameMedian` is returned as the levels whenever the dark blocks are not
    /// trusted. A pixel whose three values are all <= 0, or that holds a
    /// non-finite value, carries no data: any block containing one is ignored.
    /// Never fails.
    static SkyReference measure(const ImageBuffer& image, const std::vector<double>& gains, const LuminanceWeights& weights,
                                const std::vector<double>& frameMedian, Parallelism parallelism = Parallelism::full);

    /// 1.4826 × the upper median of |v − center|; NaN for an empty list. NaN
    /// deviations count as no data.
    static double robustSigma(const std::vector<double>& values, double center);

    /// The raw text of a source: "darkRegions" or "frameMedian".
    static std::string_view toString(Source source);
    /// The source of a raw text; absent for anything but the two raw texts.
    static std::optional<Source> sourceFromString(std::string_view text);
};

}  // namespace velnor
