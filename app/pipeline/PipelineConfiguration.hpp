#pragma once
#include <optional>
#include <string>

#include "core/develop/PostStackPipeline.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/ToolSelection.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// How fit previews are rendered: on the graphics processor (OpenGL here; the
/// stored value "metal", the default) or on the CPU ("cpu").
enum class PreviewRendererSetting { metal, cpu };

/// "metal" or "cpu".
std::string_view toString(PreviewRendererSetting setting);

/// The user's processing preferences, read afresh from the settings wherever
/// work starts; a plain value that does not follow later changes.
struct PipelineConfiguration {
    /// Explicit path of the RC-Astro program; nothing: it is searched for.
    std::optional<std::string> starlessToolPath;
    /// Engines, explicit free-program paths and the licence record to check.
    ToolSelection tools{StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator, std::nullopt,
                        std::nullopt, std::nullopt};
    PreviewRendererSetting previewRenderer = PreviewRendererSetting::metal;
    /// The frame cache folder the user chose; nothing: the default location.
    std::optional<std::string> cacheDirectoryPath;

    /// The settings key of the frame cache folder, "cacheDirectory".
    static constexpr const char* cacheDirectoryKey = "cacheDirectory";

    /// Reads "previewRenderer", "starlessToolPath", "starNet2ToolPath",
    /// "deepSNRToolPath", "starRemovalEngine", "denoiseEngine" and
    /// "cacheDirectory". Empty paths count as missing. An unknown or missing
    /// engine falls to StarXTerminator / NoiseXTerminator when the RC-Astro
    /// program is found, else to the free program whose licence terms are
    /// accepted, else to the RC-Astro engine. Checks the file system only; never fails.
    static PipelineConfiguration current(const Settings& defaults, const LicenseAcceptances& licenseAcceptances);

    /// Whether the chosen star-removal engine's program can be located.
    bool starRemovalToolFound() const;
    /// Whether the chosen denoise engine's program can be located.
    bool denoiseToolFound() const;

    /// The developer for these tools, with the given log sink and cancellation check.
    PostStackPipeline pipeline(PostStackPipeline::Log log = {}, PostStackPipeline::ShouldCancel shouldCancel = {}) const;

    /// The installer whose root folder the free programs are located in: the
    /// standard root, the system transport, this build's platform key.
    static StarNetInstaller standardInstaller();

    bool operator==(const PipelineConfiguration&) const = default;

private:
    bool accepted(StarNetTool tool) const;
    bool located(StarNetTool tool) const;
};

}  // namespace velnor::app
