#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velnor::test {

/// What one run of the built `velnor-stack` left behind.
struct ProgramOutcome {
    std::string standardOutput;
    std::string standardError;
    /// The exit status; -1 when the program did not exit normally.
    int status = -1;
};

/// Runs the built `velnor-stack` with `arguments` in `workingDirectory`, with
/// a clean environment: HOME and the XDG folders under `home`, the accepted
/// licences record at home/accepted.json, plus `extraEnvironment`. Standard
/// input is the null device; both output streams are captured apart.
ProgramOutcome runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory,
                          const std::filesystem::path& home,
                          const std::map<std::string, std::string>& extraEnvironment = {});

/// The path of the built program.
std::filesystem::path programPath();

}  // namespace velnor::test
