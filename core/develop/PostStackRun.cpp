// The one-call development of a master into a picture file, and the automatic
// tone that picks the sky target and black level for built layers.
#include "core/develop/ParameterDescriptor.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/stretch/Stretch.hpp"

namespace velnor {

Recipe PostStackPipeline::run(ImageBuffer master, const Recipe& recipe, const std::filesystem::path& outURL,
                              bool autoTone) const {
    const Developed developed = develop(std::move(master), recipe, autoTone);
    checkCancellation();
    (void)write(developed.rendered, outURL);
    return developed.used;
}

PostStackPipeline::Developed PostStackPipeline::develop(ImageBuffer master, const Recipe& recipe,
                                                        bool autoTone) const {
    ImageBuffer turnedMaster = prepare(std::move(master), recipe);
    const auto layers = [&] {
        if (!usesOutsideTools(recipe)) {
            // The layers are the recipe's own sky fit in the tool region: the
            // automatic fit made for the tools' picture would go unused.
            ImageBuffer own = recipe.removeGradient ? backgroundReporting(turnedMaster, recipe, std::nullopt).first
                                                    : std::move(turnedMaster);
            turnedMaster = ImageBuffer();
            auto [input, region] = toolInput(std::move(own), recipe);
            Layers plain = separateLayers(std::move(input), std::nullopt, recipe);
            plain.region = region;
            return plain;
        }
        SkyFrames sky = skyFrames(turnedMaster, recipe, std::nullopt);
        turnedMaster = ImageBuffer();  // the frames hold all that is needed from here on
        auto [input, region] = toolInput(std::move(sky.tools), recipe);
        std::optional<SkyFitChange> change;
        if (sky.own) change.emplace(input, *sky.own, region);
        sky.own.reset();
        Layers built = separateLayers(std::move(input), change, recipe);
        built.region = region;
        return built;
    };
    const Layers cropped = crop(layers(), recipe);
    const Recipe used = autoTone ? this->autoTone(cropped, recipe) : recipe;
    Rendered rendered = render(cropped, used);
    return {std::move(rendered), used};
}

Recipe PostStackPipeline::autoTone(const Layers& layers, const Recipe& recipe) const {
    Recipe probe = recipe;
    probe.skyTarget = ParameterDescriptor::skyTarget(recipe.stretchMode).defaultValue;
    // The colour grip stays: it decides which dark pixels reach black.
    probe.blackLevel = 0;
    probe.floorLift = 0;
    probe.contrast = 1;
    probe.palette = Palette::natural;
    probe.defringe = false;
    probe.dehalo = false;
    const Rendered rendered = render(layers, probe);
    Recipe toned = recipe;
    toned.skyTarget = probe.skyTarget;
    toned.blackLevel = Stretch::visibleAutoBlackLevel(rendered.combined);
    return toned;
}

}  // namespace velnor
