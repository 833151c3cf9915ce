#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/image/ImageBuffer.hpp"
#include "core/mosaic/MosaicJoiner.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "core/stacking/StackingPipeline.hpp"

namespace velnor {

/// `--mosaic`: reading a smart telescope's mosaic session folder, and stacking
/// every panel with the run's pipeline before joining them into one master.
namespace MosaicStack {

using Log = std::function<void(std::string_view)>;

/// The joined master and the summary lines of the panels and of the join.
struct Result {
    ImageBuffer master;
    std::string summary;
};

/// Reads the session in `folder`. Throws `CommandLineError` with "Error: " and
/// the reader's description when the session files are malformed, and with
/// "<folder> is not a mosaic session: ..." when the folder holds no
/// "shotsInfo.json" with a mosaic block.
MosaicSession session(const std::filesystem::path& folder);

/// The joiner of the command line: stars found at 8 sigma with the robust
/// noise estimate, matched over the 20 brightest.
MosaicJoiner joiner();

/// Stacks each panel in order with `pipeline` (logging "Panel <id>: <n> lights"
/// before each), then joins them with `joiner()`. Throws the first error of a
/// panel's stack or of the join, or `CancellationError` when `cancellation`
/// reports cancelled; nothing partial is returned.
Result run(const MosaicSession& session, const StackingPipeline& pipeline, const Log& log,
           const CancellationToken& cancellation);

}  // namespace MosaicStack
}  // namespace velnor
