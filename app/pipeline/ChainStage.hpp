#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "core/develop/PostStackPipeline.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor::app {

/// The named stages of a development run, in the order a run goes through them.
enum class ChainStage {
    preparing,
    removingGradient,
    sharpening,
    separatingStars,
    separatingStarsStarNet2,
    denoising,
    denoisingDeepSNR,
    repairingStarSites,
    definingStars,
    solvingStretch,
    buildingPreview,
};

inline constexpr std::array<ChainStage, 11> allChainStages = {
    ChainStage::preparing,          ChainStage::removingGradient, ChainStage::sharpening,
    ChainStage::separatingStars,    ChainStage::separatingStarsStarNet2, ChainStage::denoising,
    ChainStage::denoisingDeepSNR,   ChainStage::repairingStarSites, ChainStage::definingStars,
    ChainStage::solvingStretch,     ChainStage::buildingPreview};

/// The stage's key word ("prepare", "gradient", "sharpen", "separate",
/// "separate-starnet2", "denoise", "denoise-deepsnr", "ring-repair",
/// "star-definition", "solve", "preview"), used for learned timings.
std::string_view toString(ChainStage stage);
/// The stage of an exact key word; nothing for any other text.
std::optional<ChainStage> chainStageFromString(std::string_view text);
/// The progress text shown while the stage runs, such as "Separating stars (StarNet2)".
std::string_view displayName(ChainStage stage);
/// Seconds the stage takes on a 5.5-megapixel picture when nothing is learned.
double defaultSeconds(ChainStage stage);
/// Whether the stage works on the whole master (preparing, gradient removal)
/// rather than on the chain's (cropped) area.
bool usesFrameMegapixels(ChainStage stage);

/// The stage that reports a layer step of the developer, by the run's engines.
ChainStage chainStage(PostStackPipeline::LayerStep step, const ToolSelection& tools);

}  // namespace velnor::app
