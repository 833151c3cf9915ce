#pragma once
#include <optional>
#include <string>

#include "core/tools/Engines.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace velnor {

/// Which outside engines a development run uses, where the free programs
/// are when the user named their paths, and the record their licence terms
/// are checked against (none: not checked). Always made from all five values.
struct ToolSelection {
    StarRemovalEngine starRemoval;
    DenoiseEngine denoise;
    /// An explicit path of the StarNet2 program; none means it is searched for.
    std::optional<std::string> starNet2Path;
    /// An explicit path of the DeepSNR program; none means it is searched for.
    std::optional<std::string> deepSNRPath;
    std::optional<LicenseAcceptances> licenseAcceptances;

    ToolSelection(StarRemovalEngine starRemoval, DenoiseEngine denoise, std::optional<std::string> starNet2Path,
                  std::optional<std::string> deepSNRPath, std::optional<LicenseAcceptances> licenseAcceptances);

    /// The explicit path of the free program: `starNet2Path` or `deepSNRPath`.
    const std::optional<std::string>& path(StarNetTool of) const;
    /// Whether the free program is the chosen engine of its role.
    bool runs(StarNetTool tool) const;

    /// All five fields equal (paths as text; none equals only none).
    bool operator==(const ToolSelection&) const = default;
};

}  // namespace velnor
