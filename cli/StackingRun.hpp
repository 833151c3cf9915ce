#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/StackSettings.hpp"

namespace velnor {

/// The road without `--restretch`: calibration masters, the stack (or every
/// panel of a mosaic session and their join), the linear master at `outPath`,
/// the developed preview beside it, and the closing report.
namespace StackingRun {

/// The calibration frames of one kind ("dark", "flat" or "bias") in a folder:
/// its entries that are neither hidden nor folders, sorted by name. No folder
/// gives no frames. Throws `CommandLineError` when the folder cannot be listed
/// or holds no frames.
std::vector<std::filesystem::path> frames(const std::optional<std::filesystem::path>& folder, std::string_view kind);

/// Runs the road. Throws `CommandLineError` for the calibration failures, which
/// carry their own messages, and passes on every error of stacking, writing
/// and developing, which the program reports with "Error: ".
void run(StackSettings& settings);

}  // namespace StackingRun
}  // namespace velnor
