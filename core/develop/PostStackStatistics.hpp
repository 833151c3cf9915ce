#pragma once
#include <optional>
#include <vector>

#include "core/develop/Recipe.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/GHS.hpp"
#include "core/stretch/PostStackError.hpp"
#include "core/stretch/StretchSolution.hpp"

namespace velnor {

/// What the stretch statistics read of the developer's layers: the layer to
/// stretch (`base`: the starless layer when stars are separated, else the whole
/// picture), the picture whose statistics set the stretch, and whether a separate
/// star layer exists. A non-owning view; the images must outlive it.
struct StretchLayers {
    const ImageBuffer& base;
    const ImageBuffer& statsSource;
    bool hasStars = false;
};

/// Whether a recipe needs the flat statistics: in flat mode, and whenever a star
/// layer is present and stars are rendered as a layer (the star layer is then
/// stretched with a flat solution of its own).
bool readsFlatStats(const Recipe& recipe, bool starLayer);

/// The measured statistics of the stretch families a recipe needs, kept once per
/// set of layers. Solving from them is cheap, so previews re-solve on every change
/// without measuring again; `rescaled` follows a new white-balance trim by
/// arithmetic alone. The developer knows this type as `PostStackPipeline::Statistics`.
///
/// Statistics stay valid for the layers they were measured on, for their balance
/// trim (see `rescaled`), for GHS also for the recipe's sensor weighting, and for
/// the set of families the recipe needs.
struct PostStackStatistics {
    /// Shadow distance of the contrast black point, in robust sigmas.
    static constexpr double contrastShadowSigma = 2.8;
    /// Percentile that sets the contrast white.
    static constexpr double contrastHighPercentile = 99.95;

    std::optional<Stretch::FlatStats> flat;
    std::optional<Stretch::GHSStats> ghs;
    std::optional<Stretch::ContrastStats> contrast;

    bool operator==(const PostStackStatistics&) const = default;

    /// Measures what the recipe needs, all with the recipe's balance trim: the flat
    /// family (on `base`, gains from `statsSource`) when `readsFlatStats` holds, then
    /// by stretch mode the contrast family (on `statsSource`) or the GHS family (on
    /// `statsSource`, anchors also from `base`, the sensor's weights). Throws
    /// `PostStackError` (`flatSolveFailed`) when a needed family cannot be measured and
    /// `CancellationError` when cancelled.
    static PostStackStatistics collect(const StretchLayers& layers, const Recipe& recipe,
                                       const CancellationToken& cancellation);

    /// The single families, whatever the recipe's mode; none when the family cannot
    /// be measured. Throw only `CancellationError`.
    static std::optional<Stretch::FlatStats> collectFlat(const StretchLayers& layers, const Recipe& recipe,
                                                         const CancellationToken& cancellation);
    static std::optional<Stretch::GHSStats> collectGHS(const StretchLayers& layers, const Recipe& recipe,
                                                       const CancellationToken& cancellation);
    static std::optional<Stretch::ContrastStats> collectContrast(const StretchLayers& layers, const Recipe& recipe,
                                                                 const CancellationToken& cancellation);

    /// Solves the recipe's stretch mode (input black point 0; the recipe's black
    /// level and contrast act on the output). Throws `PostStackError`
    /// (`statisticsMissing`) when that mode's family is absent.
    StretchSolution solution(const Recipe& recipe) const;

    /// The flat solution that stretches a separate star layer on its own. Throws
    /// `PostStackError` (`statisticsMissing`) without flat statistics.
    Stretch::FlatSolution starLayerSolution(const Recipe& recipe) const;

    /// The statistics for the recipe's balance trim, without measuring. The flat
    /// family is kept only while `readsFlatStats(recipe, true)` holds.
    PostStackStatistics rescaled(const Recipe& recipe) const;
};

}  // namespace velnor
