/*
 * Routes a picture to the renderer of whichever stretch family the value holds. The factories move
 * a solved payload into the variant, and `apply` and `neutralSkyDisplayLevel` then probe it in the
 * same order: flat, GHS, contrast. Nothing is cached or changed after construction.
 */
#include "core/stretch/StretchSolution.hpp"

#include <utility>

namespace velnor {

StretchSolution StretchSolution::flat(Stretch::FlatSolution solution) { return StretchSolution(Value(std::move(solution))); }

StretchSolution StretchSolution::ghs(Stretch::GHSSolution solution) { return StretchSolution(Value(std::move(solution))); }

StretchSolution StretchSolution::contrast(Stretch::ContrastStats stats, double skyTarget, double contrast) {
    return StretchSolution(Value(Contrast{std::move(stats), skyTarget, contrast}));
}

std::vector<float> StretchSolution::apply(const ImageBuffer& image, const StretchEvaluation& evaluation,
                                          bool boundHighlights, const CancellationToken& cancellation) const {
    if (const auto* s = flatSolution()) return Stretch::applyFlat(image, *s, evaluation, boundHighlights, cancellation);
    if (const auto* s = ghsSolution()) return Stretch::applyGHS(image, *s, evaluation, boundHighlights, cancellation);
    // Both probes returned null, so the contrast payload is the alternative left.
    const Contrast& c = std::get<Contrast>(value_);
    return Stretch::applyContrast(image, c.stats, c.skyTarget, c.contrast, evaluation, boundHighlights, cancellation);
}

double StretchSolution::neutralSkyDisplayLevel() const {
    if (const auto* s = flatSolution()) return s->neutralSkyDisplayLevel();
    if (const auto* s = ghsSolution()) return s->neutralSkyDisplayLevel();
    const Contrast& c = std::get<Contrast>(value_);
    // Contrast statistics hold no solved sky level, so it is recomputed on each call. At contrast
    // 1 `contrastCurve` returns the midtone sky level unchanged.
    return Stretch::contrastCurve(Stretch::midtoneSkyLevel(c.skyTarget),
                                  Stretch::darkSkyDisplayLevel(c.stats, c.skyTarget), c.contrast);
}

}  // namespace velnor
