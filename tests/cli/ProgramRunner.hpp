#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test {

/// What one run of the built `velnor-stack` left behind.
struct ProgramOutcome {
    std::string standardOutput;
    std::string standardError;
    /// The exit status; -1 when the program did not exit normally.
    int status = -1;
    /// The most memory the program held at once (its peak resident set), bytes.
    std::int64_t peakResidentBytes = 0;
};

/// A started `velnor-stack` whose streams go to files in its home folder.
class RunningProgram {
public:
    RunningProgram(pid_t pid, std::filesystem::path standardOutput, std::filesystem::path standardError);
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    /// Waits for the program if `wait` was not called.
    ~RunningProgram();

    pid_t pid() const { return pid_; }
    /// What the program has written on standard output so far.
    std::string standardOutputSoFar() const;
    /// Waits for the program to end and collects its streams.
    ProgramOutcome wait();

private:
    pid_t pid_;
    std::filesystem::path out_, err_;
    bool waited_ = false;
};

/// How to start the program.
struct ProgramOptions {
    std::map<std::string, std::string> extraEnvironment;
    /// Run without root's powers (as the user "nobody" through setpriv) when
    /// the tests run as root, so that folder permissions hold for the program.
    bool unprivileged = false;
    /// The most address space the program may take, bytes (through prlimit); none: no limit.
    std::optional<std::uint64_t> addressSpaceLimit;
};

/// Starts the built `velnor-stack` with `arguments` in `workingDirectory`,
/// with a clean environment: HOME, TMPDIR and the XDG folders under `home`,
/// the accepted licences record at home/accepted.json, plus the extra
/// variables. Standard input is the null device; both output streams are
/// captured apart.
std::unique_ptr<RunningProgram> startProgram(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& workingDirectory,
                                             const std::filesystem::path& home, const ProgramOptions& options = {});

/// Runs the built `velnor-stack` to its end; see `startProgram`.
ProgramOutcome runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory,
                          const std::filesystem::path& home,
                          const std::map<std::string, std::string>& extraEnvironment = {});

/// Whether `startProgram` can honour `unprivileged` here (not root, or setpriv present).
bool canRunUnprivileged();

/// The path of the built program.
std::filesystem::path programPath();

}  // namespace velnor::test
