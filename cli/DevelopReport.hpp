#pragma once
#include <filesystem>
#include <string>

#include "cli/StackSettings.hpp"

namespace velnor {

/// The report texts about a development that both roads print.
namespace DevelopReport {

/// ", denoise 0.90" when a denoise strength is set; empty otherwise.
std::string denoiseNote(const StackSettings& settings);

/// The starless summary for the developed picture at `out`: the layered PSD,
/// or the combined picture with the starless and stars TIFFs beside it.
std::string starlessSummary(const std::filesystem::path& out, const StackSettings& settings);

/// "Re-stretched preview: <out> (<mode> stretch, sky target <t><denoise note>)".
std::string restretched(const std::filesystem::path& out, const StackSettings& settings);

/// "Auto tone: --sky-target %.2f --black-level %.5f".
std::string autoTone(double skyTarget, double blackLevel);

}  // namespace DevelopReport
}  // namespace velnor
