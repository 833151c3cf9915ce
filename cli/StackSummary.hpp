#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/mosaic/MosaicJoiner.hpp"
#include "core/stacking/StackingPipeline.hpp"

namespace velnor {

/// The summary lines that end a stacking run, made from the run's reports.
/// Counts print in plain decimal; sizes read "W×H" with the multiplication sign.
namespace StackSummary {

/// Three lines: frames aligned of the inputs, the frames the quality gate left
/// out (sorted by path; the line says when the gate was off) and the frames
/// alignment skipped (in report order, with what finds more stars to match).
std::string single(const StackingPipeline::Report& report, std::int64_t inputCount, bool qualityGate);

/// One line for a mosaic panel: aligned, excluded, skipped and the master's size.
std::string panel(std::int64_t id, const StackingPipeline::Report& report, std::int64_t inputCount,
                  const ImageBuffer& master);

/// The canvas line (with the trimmed size when the join cut the canvas), then
/// one line per panel placed against another.
std::string join(const MosaicJoiner::Report& report);

/// `text` with every control character written out as an escape ("\n",
/// "\r", "\t", "\x1b", "\u0085"), so a file name cannot start new lines or
/// steer the terminal.
std::string printable(std::string_view text);

/// "none" for no paths; otherwise each path's last component (`printable`),
/// in order, joined with ", ".
std::string names(const std::vector<std::string>& paths);

}  // namespace StackSummary
}  // namespace velnor
