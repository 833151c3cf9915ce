/*
 * Holds one run's engine choices and answers, for either free program, which path was named and
 * whether it is in use.
 */
#include "core/tools/ToolSelection.hpp"

#include <utility>

namespace velnor {

// Inside the initialisers the names mean the parameters, so the moves empty those and not the
// members.
ToolSelection::ToolSelection(StarRemovalEngine starRemoval, DenoiseEngine denoise,
                             std::optional<std::string> starNet2Path, std::optional<std::string> deepSNRPath,
                             std::optional<LicenseAcceptances> licenseAcceptances)
    : starRemoval(starRemoval),
      denoise(denoise),
      starNet2Path(std::move(starNet2Path)),
      deepSNRPath(std::move(deepSNRPath)),
      licenseAcceptances(std::move(licenseAcceptances)) {}

// The reference points into this object and must not outlive it.
const std::optional<std::string>& ToolSelection::path(StarNetTool of) const {
    return of == StarNetTool::starNet2 ? starNet2Path : deepSNRPath;
}

bool ToolSelection::runs(StarNetTool tool) const {
    return tool == StarNetTool::starNet2 ? starRemoval == StarRemovalEngine::starNet2
                                         : denoise == DenoiseEngine::deepSNR;
}

}  // namespace velnor
