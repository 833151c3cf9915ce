/*
 * Measures the statistics a recipe's stretch needs and solves stretches from them. `collect` runs
 * the measuring passes over the layers, `solution` and `starLayerSolution` turn the stored
 * families into solved curves without reading pixels again, and `rescaled` carries the families to
 * another balance trim. Measuring and solving both switch on the stretch mode, so a recipe that
 * changes its mode may need a new `collect` before it can be solved.
 */
#include "core/develop/PostStackStatistics.hpp"

#include "core/stretch/BalanceTrim.hpp"

namespace velnor {

namespace {

// Copies the trim into the vector form that the collectors and `Stretch::rescaled` take, so
// measuring and rescaling read it from the recipe in the same way.
std::vector<double> trimOf(const Recipe& recipe) {
    const auto trim = recipe.balanceTrim();
    return {trim.begin(), trim.end()};
}

}  // namespace

// The star case does not depend on the mode: a ghs recipe with layer rendering gives true when a
// star layer exists and false when there is none.
bool readsFlatStats(const Recipe& recipe, bool starLayer) {
    return recipe.stretchMode == StretchMode::flat || (starLayer && recipe.starRendering == StarRendering::layer);
}

std::optional<Stretch::FlatStats> PostStackStatistics::collectFlat(const StretchLayers& layers, const Recipe& recipe,
                                                                   const CancellationToken& cancellation) {
    return Stretch::collectFlatStats(layers.base, &layers.statsSource, trimOf(recipe), cancellation);
}

std::optional<Stretch::GHSStats> PostStackStatistics::collectGHS(const StretchLayers& layers, const Recipe& recipe,
                                                                 const CancellationToken& cancellation) {
    // The pictures change places compared with `collectFlat`: here `statsSource` is the main input
    // and `base` the additional one.
    return Stretch::collectGHSStats(layers.statsSource, &layers.base, recipe.weights(), trimOf(recipe), cancellation);
}

std::optional<Stretch::ContrastStats> PostStackStatistics::collectContrast(const StretchLayers& layers,
                                                                           const Recipe& recipe,
                                                                           const CancellationToken& cancellation) {
    return Stretch::collectContrastStats(layers.statsSource, contrastShadowSigma, contrastHighPercentile,
                                         trimOf(recipe), cancellation);
}

PostStackStatistics PostStackStatistics::collect(const StretchLayers& layers, const Recipe& recipe,
                                                 const CancellationToken& cancellation) {
    PostStackStatistics stats;
    if (readsFlatStats(recipe, layers.hasStars)) {
        stats.flat = collectFlat(layers, recipe, cancellation);
        if (!stats.flat) throw PostStackError(PostStackError::Kind::flatSolveFailed);
    }
    // Flat mode has nothing left to do here, because `readsFlatStats` is true for it and the block
    // above has already measured the family.
    switch (recipe.stretchMode) {
        case StretchMode::contrast:
            stats.contrast = collectContrast(layers, recipe, cancellation);
            if (!stats.contrast) throw PostStackError(PostStackError::Kind::flatSolveFailed);
            break;
        case StretchMode::flat:
            break;
        case StretchMode::ghs:
            stats.ghs = collectGHS(layers, recipe, cancellation);
            if (!stats.ghs) throw PostStackError(PostStackError::Kind::flatSolveFailed);
            break;
    }
    return stats;
}

StretchSolution PostStackStatistics::solution(const Recipe& recipe) const {
    // A mode whose family is absent breaks out of the switch and lands on the throw at the end.
    switch (recipe.stretchMode) {
        case StretchMode::contrast:
            if (!contrast) break;
            return StretchSolution::contrast(*contrast, recipe.skyTarget, recipe.contrast);
        case StretchMode::flat: {
            if (!flat) break;
            // Black level and contrast are set after solving, so changing them does not move the
            // solved curve.
            Stretch::FlatSolution s = Stretch::solveFlat(*flat, recipe.skyTarget, recipe.colorGrip, 0, recipe.weights());
            s.blackLevel = recipe.blackLevel;
            s.contrast = recipe.contrast;
            return StretchSolution::flat(std::move(s));
        }
        case StretchMode::ghs: {
            if (!ghs) break;
            Stretch::GHSSolution s =
                Stretch::solveGHS(*ghs, recipe.skyTarget, recipe.colorGrip, 0, recipe.dustContrast);
            s.blackLevel = recipe.blackLevel;
            s.contrast = recipe.contrast;
            return StretchSolution::ghs(std::move(s));
        }
    }
    throw PostStackError(PostStackError::Kind::statisticsMissing);
}

Stretch::FlatSolution PostStackStatistics::starLayerSolution(const Recipe& recipe) const {
    if (!flat) throw PostStackError(PostStackError::Kind::statisticsMissing);
    // The recipe's black level and contrast are not copied here, unlike in `solution`.
    return Stretch::solveFlat(*flat, recipe.skyTarget, recipe.colorGrip, 0, recipe.weights())
        .forStarLayer(recipe.starStretch);
}

PostStackStatistics PostStackStatistics::rescaled(const Recipe& recipe) const {
    const std::vector<double> trim = trimOf(recipe);
    PostStackStatistics out;
    // This object does not know whether a star layer exists, so it asks with true. Otherwise a
    // contrast recipe that renders stars as a layer would lose the family `starLayerSolution`
    // needs.
    if (flat && readsFlatStats(recipe, true)) out.flat = Stretch::rescaled(*flat, trim);
    if (ghs) out.ghs = Stretch::rescaled(*ghs, trim);
    if (contrast) out.contrast = Stretch::rescaled(*contrast, trim);
    return out;
}

}  // namespace velnor
