/*
 * Turns a mosaic folder into one picture in two stages. The session lists the panels and their
 * lights; each panel then goes through the same pipeline, one after another, and leaves a master
 * and a summary line. The masters stay in memory together until the join, which needs all of them.
 */
#include "cli/MosaicStack.hpp"

#include <vector>

#include "cli/CommandLine.hpp"
#include "cli/StackSummary.hpp"
#include "core/mosaic/MosaicPanel.hpp"
#include "core/mosaic/PanelPlacement.hpp"

namespace velnor::MosaicStack {

MosaicSession session(const std::filesystem::path& folder) {
    std::optional<MosaicSession> read;
    try {
        read = MosaicSession::read(folder);
    } catch (const std::exception& error) {
        throw CommandLineError(std::string("Error: ") + error.what());
    }
    // An empty result means the files were read but describe no mosaic, unlike the exception above
    // for files that are malformed.
    if (!read)
        throw CommandLineError(folder.string() +
                               " is not a mosaic session: no shotsInfo.json with a mosaicInfo block");
    return std::move(*read);
}

MosaicJoiner joiner() {
    // Fixed values, independent of the run's --sigma. The panel stacks match over 40 stars, the
    // join over 20.
    const Aligner aligner(2.0, 20, Aligner::ScaleRange{0.9, 1.1}, 100.0);
    const StarDetector detector(8.0, 300, 2, 400, true);
    return MosaicJoiner(MosaicPlacement(aligner, detector));
}

Result run(const MosaicSession& session, const StackingPipeline& pipeline, const Log& log,
           const CancellationToken& cancellation) {
    const auto say = [&log](const std::string& line) {
        // An empty std::function would throw when called, so a run without a log skips the line.
        if (log) log(line);
    };
    std::vector<MosaicPanel> panels;
    std::vector<std::string> lines;
    for (const auto& panel : session.panels) {
        say("\nPanel " + std::to_string(panel.id) + ": " + std::to_string(panel.lights.size()) + " lights");
        auto stacked = pipeline.run(panel.lights, cancellation);
        // The summary reads the master's size, so it must be made before the master is moved into
        // the panel list.
        lines.push_back(StackSummary::panel(panel.id, stacked.report, static_cast<std::int64_t>(panel.lights.size()),
                                            stacked.master));
        panels.emplace_back(panel.id, std::move(stacked.master), stacked.report);
    }
    say("\nJoining " + std::to_string(panels.size()) + " panels");
    auto joined = joiner().join(panels, session.scaleX, session.scaleY, log, cancellation);
    lines.push_back(StackSummary::join(joined.report));

    Result result{std::move(joined.master), {}};
    for (std::size_t i = 0; i < lines.size(); ++i) result.summary += (i == 0 ? "" : "\n") + lines[i];
    return result;
}

}  // namespace velnor::MosaicStack
