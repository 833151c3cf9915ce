#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.hpp"

namespace velnor {

/// The one place that finds an outside program and runs it.
namespace ExternalTool {

/// A program ended with a non-zero status. `diagnostic` holds the last three
/// non-empty lines of its log joined by blanks (control characters removed).
class Failure : public Error {
public:
    explicit Failure(std::string diagnostic);
    const std::string& diagnostic() const { return diagnostic_; }

private:
    std::string diagnostic_;
};

/// How often a running program's caller is asked whether to cancel.
inline constexpr std::chrono::milliseconds cancelPollInterval{100};
/// How long a cancelled program may take to end after the termination request before its group is killed.
inline constexpr std::chrono::milliseconds terminationGrace{500};
/// How long `answer` waits for a probe before giving up, and how much it reads.
inline constexpr std::chrono::seconds answerTimeout{20};
inline constexpr std::size_t answerLimit = 4 * 1024 * 1024;

/// With an explicit path: that path when it is an executable regular file, else nothing.
/// Otherwise the first executable regular file among `name` in each absolute
/// entry of PATH, then the standard locations in order.
std::optional<std::filesystem::path> locate(const std::string& name, const std::optional<std::string>& explicitPath,
                                            const std::vector<std::filesystem::path>& standardLocations);

/// Runs the program to its end with standard output and error in `logFile`
/// (replaced afresh). With `shouldCancel`, asks it every 100 ms and on true
/// terminates the program's whole process group and throws `CancellationError`.
/// Whatever the program leaves running in its process group is ended once it
/// exits, whether it succeeded or failed.
/// Throws `std::filesystem::filesystem_error` when the log cannot be opened,
/// `std::system_error` when the program cannot start, `Failure` on a non-zero exit.
void run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
         const std::filesystem::path& logFile, const std::function<bool()>& shouldCancel = nullptr);

/// What the program printed on standard output when it exits with status 0;
/// nothing when it cannot start, fails, runs past the time-out or prints more than the limit.
std::optional<std::string> answer(const std::filesystem::path& program, const std::vector<std::string>& arguments);

/// A probe's outcome: its exit status (the signal number plus 128 when a
/// signal ended it, -1 when it ran past the time-out or the read limit) and
/// what it printed on standard output. Throws `std::system_error` when the
/// program cannot start.
struct ProbeResult {
    int status = -1;
    std::string output;
};
ProbeResult answerWithStatus(const std::filesystem::path& program, const std::vector<std::string>& arguments);

/// The last 16384 bytes of a log as UTF-8 text (invalid bytes become U+FFFD).
/// Throws `std::filesystem::filesystem_error` when it cannot be read.
std::string logTail(const std::filesystem::path& logFile);

/// Whether the path is a regular file the current user may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace ExternalTool
}  // namespace velnor
