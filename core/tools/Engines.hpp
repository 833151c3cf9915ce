#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace velnor {

/// The engine that separates stars. Raw values: "sxt", "starnet2".
enum class StarRemovalEngine {
    /// StarXTerminator, through the RC-Astro command-line tool.
    starXTerminator,
    /// The free program StarNet2.
    starNet2,
};

/// The engine that denoises. Raw values: "nxt", "deepsnr".
enum class DenoiseEngine {
    /// NoiseXTerminator, through the RC-Astro command-line tool.
    noiseXTerminator,
    /// The free program DeepSNR.
    deepSNR,
};

/// The two free programs. Raw values (the tool identifiers): "starnet2", "deepsnr".
enum class StarNetTool { starNet2, deepSNR };

inline constexpr std::array<StarRemovalEngine, 2> allStarRemovalEngines = {StarRemovalEngine::starXTerminator,
                                                                          StarRemovalEngine::starNet2};
inline constexpr std::array<DenoiseEngine, 2> allDenoiseEngines = {DenoiseEngine::noiseXTerminator,
                                                                  DenoiseEngine::deepSNR};
inline constexpr std::array<StarNetTool, 2> allStarNetTools = {StarNetTool::starNet2, StarNetTool::deepSNR};

/// The raw value: "sxt" or "starnet2".
std::string_view toString(StarRemovalEngine engine);
/// The raw value: "nxt" or "deepsnr".
std::string_view toString(DenoiseEngine engine);
/// The tool identifier: "starnet2" or "deepsnr".
std::string_view toString(StarNetTool tool);

/// Exact, case-sensitive raw value; any other text gives nothing.
std::optional<StarRemovalEngine> starRemovalEngineFromString(std::string_view text);
std::optional<DenoiseEngine> denoiseEngineFromString(std::string_view text);
std::optional<StarNetTool> starNetToolFromString(std::string_view text);

/// Whether the engine's starless layer leaves star-removal sites for the
/// starless-layer repairs (StarXTerminator yes, StarNet2 no).
bool leavesRepairableSites(StarRemovalEngine engine);

/// "StarNet2" or "DeepSNR": the name used in every message about the program.
std::string_view displayName(StarNetTool tool);
/// The oldest version that processes linear images: "2.6" or "1.3". Shown, never parsed.
std::string_view minimumVersion(StarNetTool tool);

namespace StarNetTools {
/// The bare host name (no scheme, no path) of the web site the free programs come from.
inline constexpr std::string_view downloadSite = "www.starnetastro.com";
}  // namespace StarNetTools

}  // namespace velnor
