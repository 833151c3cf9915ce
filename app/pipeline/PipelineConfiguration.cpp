/*
 * Turns the stored settings into a plain configuration value and works out which external tools
 * that value can use. `current` fills in the tool paths and the licence record first, because the
 * engine choices after them look programs up through those same fields. The lookups are repeated
 * on each call and nothing is cached, so an answer can change when a program appears or disappears
 * on disk.
 */
#include "app/pipeline/PipelineConfiguration.hpp"

#include <memory>

#include "core/stars/FrameCacheLocation.hpp"
#include "core/tools/CurlTransport.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"

namespace velnor::app {

std::string_view toString(PreviewRendererSetting setting) {
    return setting == PreviewRendererSetting::cpu ? "cpu" : "metal";
}

StarNetInstaller PipelineConfiguration::standardInstaller() {
    return StarNetInstaller(StarNetInstaller::standardRoot(), std::make_shared<CurlTransport>(),
                            std::string(StarNetFeed::platform));
}

PipelineConfiguration PipelineConfiguration::current(const Settings& defaults,
                                                     const LicenseAcceptances& licenseAcceptances) {
    auto path = [&](const char* key) -> std::optional<std::string> {
        auto value = defaults.string(key);
        // An empty setting becomes no value, so a cleared path field leads to a search instead of
        // an explicit path of "".
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    PipelineConfiguration configuration;
    // Only the exact text "cpu" selects the CPU; a missing or unknown value gives `metal`.
    configuration.previewRenderer =
        defaults.string("previewRenderer") == std::optional<std::string>("cpu") ? PreviewRendererSetting::cpu
                                                                               : PreviewRendererSetting::metal;
    configuration.starlessToolPath = path("starlessToolPath");
    configuration.cacheDirectoryPath = FrameCacheLocation::configuredPath(defaults);
    configuration.tools.starNet2Path = path("starNet2ToolPath");
    configuration.tools.deepSNRPath = path("deepSNRToolPath");
    configuration.tools.licenseAcceptances = licenseAcceptances;

    // One lookup serves both engine fallbacks below, so they agree on whether the program is
    // there.
    const bool rcAstroFound = StarSeparator::locate(configuration.starlessToolPath).has_value();

    const auto removal = defaults.string("starRemovalEngine");
    // A recognised stored name wins even when its program cannot be located;
    // `starRemovalToolFound` reports that case later.
    if (auto engine = removal ? starRemovalEngineFromString(*removal) : std::nullopt) {
        configuration.tools.starRemoval = *engine;
    } else if (rcAstroFound) {
        configuration.tools.starRemoval = StarRemovalEngine::starXTerminator;
    } else {
        configuration.tools.starRemoval = configuration.accepted(StarNetTool::starNet2)
                                              ? StarRemovalEngine::starNet2
                                              : StarRemovalEngine::starXTerminator;
    }

    const auto denoise = defaults.string("denoiseEngine");
    if (auto engine = denoise ? denoiseEngineFromString(*denoise) : std::nullopt) {
        configuration.tools.denoise = *engine;
    } else if (rcAstroFound) {
        configuration.tools.denoise = DenoiseEngine::noiseXTerminator;
    } else {
        // Decided separately from star removal: with no stored engines, no RC-Astro program and
        // only the StarNet2 terms accepted, the result is `starNet2` with `noiseXTerminator`.
        configuration.tools.denoise =
            configuration.accepted(StarNetTool::deepSNR) ? DenoiseEngine::deepSNR : DenoiseEngine::noiseXTerminator;
    }
    return configuration;
}

bool PipelineConfiguration::located(StarNetTool tool) const {
    return StarNetTools::locate(tool, tools.path(tool), standardInstaller()).has_value();
}

bool PipelineConfiguration::accepted(StarNetTool tool) const {
    // The licence is looked up from the located program, so a tool that is not found never counts
    // as accepted.
    const auto program = StarNetTools::locate(tool, tools.path(tool), standardInstaller());
    if (!program) return false;
    const auto license = StarNetLicense::find(tool, *program);
    // Without a licence or an acceptance record the answer is no, which also guards the
    // dereferences below.
    if (!license || !tools.licenseAcceptances) return false;
    return tools.licenseAcceptances->isAccepted(*license);
}

bool PipelineConfiguration::starRemovalToolFound() const {
    if (tools.starRemoval == StarRemovalEngine::starNet2) return located(StarNetTool::starNet2);
    return StarSeparator::locate(starlessToolPath).has_value();
}

bool PipelineConfiguration::denoiseToolFound() const {
    if (tools.denoise == DenoiseEngine::deepSNR) return located(StarNetTool::deepSNR);
    // The same lookup as for star removal, since both RC-Astro engines depend on the one program
    // at `starlessToolPath`.
    return StarSeparator::locate(starlessToolPath).has_value();
}

PostStackPipeline PipelineConfiguration::pipeline(PostStackPipeline::Log log,
                                                  PostStackPipeline::ShouldCancel shouldCancel) const {
    return PostStackPipeline(starlessToolPath, tools, std::move(log), std::move(shouldCancel));
}

}  // namespace velnor::app
