/*
 * Asks the outside programs about themselves and gathers the answers as plain values for display.
 * The public probe() locates and queries one program itself, then calls the private overload once
 * for each free program. Failed queries are caught next to the query, so trouble with one program
 * leaves the results of the others intact.
 */
#include "app/pipeline/InstalledTools.hpp"

#include <exception>

namespace velnor::app {

InstalledTools InstalledTools::probe(const PipelineConfiguration& configuration) {
    InstalledTools tools;
    if (const auto program = StarSeparator::locate(configuration.starlessToolPath)) {
        tools.rcAstroPath = program->string();
        try {
            // The query waits at most the tool layer's answer time; a silent program counts as not answering.
            tools.rcAstroLicenses = StarSeparator::licenses(*program);
        } catch (const std::exception&) {
            // The path stays set, so a path without products means the program was found but gave
            // no answer.
            tools.rcAstroLicenses.clear();
        }
    }
    tools.starNet2 = probe(StarNetTool::starNet2, configuration);
    tools.deepSNR = probe(StarNetTool::deepSNR, configuration);
    return tools;
}

InstalledTools::FreeTool InstalledTools::probe(StarNetTool tool, const PipelineConfiguration& configuration) {
    FreeTool free;
    const auto explicitPath = configuration.tools.path(tool);
    try {
        free.status = StarNetTools::status(tool, explicitPath);
    } catch (const std::exception&) {
        free.status = StarNetTools::Status::notInstalled();
    }
    const auto program = StarNetTools::locate(tool, explicitPath, PipelineConfiguration::standardInstaller());
    // The status is already filled in, so the early returns below still report it.
    if (!program) return free;
    free.license = StarNetLicense::find(tool, *program);
    if (!free.license) return free;
    if (configuration.tools.licenseAcceptances)
        free.termsAccepted = configuration.tools.licenseAcceptances->isAccepted(*free.license);
    return free;
}

std::optional<std::string> InstalledTools::rcAstroProblem(std::string_view product) const {
    if (!rcAstroPath) return "not installed";
    // A product missing from the list counts as no problem, so a program that did not answer
    // yields nothing here.
    for (const auto& entry : rcAstroLicenses)
        if (entry.key == product) return entry.valid ? std::nullopt : std::optional<std::string>("not licensed");
    return std::nullopt;
}

std::string InstalledToolAlert::id() const { return std::string(toString(tool)); }

}  // namespace velnor::app
