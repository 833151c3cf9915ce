#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pipeline/PipelineConfiguration.hpp"
#include "core/tools/Engines.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"

namespace velnor::app {

/// What the settings window's Tools pane shows of the outside programs: where
/// the RC-Astro program is and which of its products are activated, and for
/// each free program its state, its licence text and whether that text was
/// accepted. Only information for the user; the runs check the terms themselves.
struct InstalledTools {
    struct FreeTool {
        /// `ready`, `tooOld`, `notInstalled`, or `termsNotAccepted` (found but
        /// not started, because its terms are not accepted).
        StarNetTools::Status status;
        /// The licence text found with the program; nothing when the program or its text is missing.
        std::optional<StarNetLicense> license;
        /// The user accepted exactly this text.
        bool termsAccepted = false;

        bool operator==(const FreeTool&) const = default;
    };

    /// The located RC-Astro program; nothing when it was not found.
    std::optional<std::string> rcAstroPath;
    /// The products the program reported; empty when it was not found or did not answer.
    std::vector<StarSeparator::ProductLicense> rcAstroLicenses;
    FreeTool starNet2;
    FreeTool deepSNR;

    /// Starts the outside programs to ask them about themselves: RC-Astro
    /// first, then StarNet2, then DeepSNR. Blocks until they answered (or the
    /// product query timed out); call it off the GUI thread. A free program
    /// whose terms are not accepted is never started. Never throws.
    static InstalledTools probe(const PipelineConfiguration& configuration);

    /// "not installed" without the RC-Astro program, "not licensed" when the
    /// first entry for `product` is not valid, otherwise nothing.
    std::optional<std::string> rcAstroProblem(std::string_view product) const;

    bool operator==(const InstalledTools&) const = default;

private:
    static FreeTool probe(StarNetTool tool, const PipelineConfiguration& configuration);
};

/// The alert shown after a free program was downloaded and its terms accepted.
struct InstalledToolAlert {
    StarNetTool tool;
    /// The alert offers to switch the program's role on for the open image.
    bool offersTurnOn = false;

    /// The tool's identifier, "starnet2" or "deepsnr".
    std::string id() const;

    bool operator==(const InstalledToolAlert&) const = default;
};

}  // namespace velnor::app
