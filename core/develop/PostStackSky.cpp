// The sky-frames stage: the automatic sky fit that gives the outside tools
// their picture, and the recipe's own sky fit beside it.
#include "core/develop/PostStackPipeline.hpp"

namespace velnor {

GradientRemover PostStackPipeline::skyRemover(bool masksStructure) {
    GradientRemover remover(96, 1.5, 4, 2, GradientRemover::ColorFreedom::perChannel());
    remover.levelsColorCast = true;
    remover.correctsBoundary = true;
    remover.masksStructure = masksStructure;
    remover.surface = GradientRemover::Surface::polynomial();
    return remover;
}

std::pair<ImageBuffer, std::optional<GradientRemover::SampleReport>> PostStackPipeline::backgroundReporting(
    const ImageBuffer& image, const Recipe& recipe, const std::optional<SkyBoxGrid>& boxes,
    std::span<const float> luminance) const {
    checkCancellation();
    if (!recipe.removeGradient) return {image, std::nullopt};
    std::vector<float> measured;
    if (luminance.empty()) {
        measured = image.luminance();
        luminance = measured;
    }
    const GradientRemover remover = skyRemover(!recipe.skyMaskByHand);
    GradientRemover::Removal removal = remover.remove(image, luminance, recipe.skySamples, GradientRemover::Origin{0, 0},
                                                      boxes, log, cancellationToken());
    return {std::move(removal.image), std::move(removal.report)};
}

ImageBuffer PostStackPipeline::background(const ImageBuffer& image, const Recipe& recipe) const {
    return backgroundReporting(image, recipe, std::nullopt).first;
}

SkyFrames PostStackPipeline::skyFrames(const ImageBuffer& image, const Recipe& recipe,
                                       const std::optional<SkyFrames>& kept) const {
    checkCancellation();
    // One luminance serves the box grid and both fits.
    std::vector<float> luminance;
    if (!kept || recipe.removeGradient) luminance = image.luminance();
    SkyBoxGrid boxes = kept ? kept->boxes : skyRemover(true).skyBoxes(image, luminance, cancellationToken());

    auto [ownImage, report] = backgroundReporting(image, recipe, boxes, luminance);

    if (recipe.fitsSkyAutomatically()) {
        ImageBuffer tools = kept ? kept->tools : std::move(ownImage);
        return SkyFrames(std::move(tools), std::move(boxes), std::nullopt, std::move(report));
    }

    ImageBuffer tools;
    if (kept) {
        tools = kept->tools;
    } else {
        // The automatic fit for the tool picture keeps quiet: what it would say
        // belongs to no choice of the user's.
        Recipe automatic = recipe;
        automatic.removeGradient = true;
        automatic.skySamples.clear();
        automatic.skyMaskByHand = false;
        PostStackPipeline quiet = *this;
        quiet.log = Log();
        tools = quiet.backgroundReporting(image, automatic, boxes, luminance).first;
    }
    return SkyFrames(std::move(tools), std::move(boxes), std::move(ownImage), std::move(report));
}

}  // namespace velnor
