/*
 * Keeps the fixed facts about each stage in one table, which the lookup functions read through
 * row(). It also maps a layer step to its stage, where the selected engine decides between the two
 * star separation stages and between the two denoising stages, so that their timings are learned
 * separately.
 */
#include "app/pipeline/ChainStage.hpp"

namespace velnor::app {

namespace {

struct StageRow {
    // Part of the settings key for learned timings, so changing a word makes the values stored
    // under the old one unreachable.
    std::string_view key;
    std::string_view displayName;
    double seconds;
    bool frame;
};

const StageRow& row(ChainStage stage) {
    // Indexed by the enum's numeric value without a bounds check, so the rows must stay in the
    // order of ChainStage and a new stage needs its row at the same position.
    static const std::array<StageRow, 11> rows = {{
        {"prepare", "Preparing image", 1, true},
        {"gradient", "Removing gradient", 2, true},
        {"sharpen", "Sharpening", 5, false},
        {"separate", "Separating stars (StarXTerminator)", 10, false},
        {"separate-starnet2", "Separating stars (StarNet2)", 40, false},
        {"denoise", "Denoising (NoiseXTerminator)", 10, false},
        {"denoise-deepsnr", "Denoising (DeepSNR)", 20, false},
        {"ring-repair", "Removing color rings", 3, false},
        {"star-definition", "Defining stars", 3, false},
        {"solve", "Solving stretch", 2, false},
        {"preview", "Building preview", 1, false},
    }};
    return rows[static_cast<std::size_t>(stage)];
}

}  // namespace

std::string_view toString(ChainStage stage) { return row(stage).key; }

std::optional<ChainStage> chainStageFromString(std::string_view text) {
    for (ChainStage stage : allChainStages)
        if (row(stage).key == text) return stage;
    return std::nullopt;
}

std::string_view displayName(ChainStage stage) { return row(stage).displayName; }

double defaultSeconds(ChainStage stage) { return row(stage).seconds; }

bool usesFrameMegapixels(ChainStage stage) { return row(stage).frame; }

ChainStage chainStage(PostStackPipeline::LayerStep step, const ToolSelection& tools) {
    switch (step) {
        case PostStackPipeline::LayerStep::sharpening: return ChainStage::sharpening;
        case PostStackPipeline::LayerStep::separatingStars:
            // Any engine other than starNet2 is reported as the plain separating stage; denoising
            // below treats engines other than deepSNR the same way.
            return tools.starRemoval == StarRemovalEngine::starNet2 ? ChainStage::separatingStarsStarNet2
                                                                    : ChainStage::separatingStars;
        case PostStackPipeline::LayerStep::denoising:
            return tools.denoise == DenoiseEngine::deepSNR ? ChainStage::denoisingDeepSNR : ChainStage::denoising;
        case PostStackPipeline::LayerStep::repairingStarSites: return ChainStage::repairingStarSites;
        case PostStackPipeline::LayerStep::definingStars: return ChainStage::definingStars;
    }
    // Reached only by a value outside the cases above, as each of them returns.
    return ChainStage::sharpening;
}

}  // namespace velnor::app
