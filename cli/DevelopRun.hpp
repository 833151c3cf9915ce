#pragma once
#include "cli/StackSettings.hpp"

namespace velnor {

/// The `--restretch` road: develops the one master of `inputs` with the
/// command line's recipe into `outPath`, reports the development and, with
/// `--save-recipe`, stores the recipe used in the master's project version or
/// in the recipe file beside a loose master.
namespace DevelopRun {

/// Runs the road. Throws `CommandLineError` when there is not exactly one
/// input; passes on the errors of loading, developing and saving, which the
/// program reports with "Error: ". With auto tone, the solved sky target and
/// black level are written back into `settings`.
void run(StackSettings& settings);

}  // namespace DevelopRun
}  // namespace velnor
