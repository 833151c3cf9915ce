/*
 * Maps the engine and tool enums to their raw identifiers and back, and answers fixed questions
 * about each. Parsing walks the `all...` arrays and compares with `toString`, so each spelling is
 * written once. The conditionals name just the first enumerator: a third would silently get the
 * second one's answer until they are extended.
 */
#include "core/tools/Engines.hpp"

namespace velnor {

std::string_view toString(StarRemovalEngine engine) {
    return engine == StarRemovalEngine::starXTerminator ? "sxt" : "starnet2";
}

std::string_view toString(DenoiseEngine engine) { return engine == DenoiseEngine::noiseXTerminator ? "nxt" : "deepsnr"; }

std::string_view toString(StarNetTool tool) { return tool == StarNetTool::starNet2 ? "starnet2" : "deepsnr"; }

std::optional<StarRemovalEngine> starRemovalEngineFromString(std::string_view text) {
    for (auto engine : allStarRemovalEngines)
        if (toString(engine) == text) return engine;
    return std::nullopt;
}

std::optional<DenoiseEngine> denoiseEngineFromString(std::string_view text) {
    // "deepsnr" fails against "nxt", then matches the second entry; "DeepSNR" matches neither.
    for (auto engine : allDenoiseEngines)
        if (toString(engine) == text) return engine;
    return std::nullopt;
}

std::optional<StarNetTool> starNetToolFromString(std::string_view text) {
    for (auto tool : allStarNetTools)
        if (toString(tool) == text) return tool;
    return std::nullopt;
}

bool leavesRepairableSites(StarRemovalEngine engine) { return engine == StarRemovalEngine::starXTerminator; }

std::string_view displayName(StarNetTool tool) { return tool == StarNetTool::starNet2 ? "StarNet2" : "DeepSNR"; }

std::string_view minimumVersion(StarNetTool tool) { return tool == StarNetTool::starNet2 ? "2.6" : "1.3"; }

}  // namespace velnor
