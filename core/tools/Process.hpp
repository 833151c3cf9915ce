#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velnor {

/// A child process started from an argument vector (never through a shell),
/// in its own process group, with every descriptor of ours closed in it.
class Process {
public:
    /// Where a child's standard output and error go.
    enum class Output { inherit, nullDevice, pipe, file };

    struct Options {
        Output standardOutput = Output::inherit;
        /// With `Output::file`: an open descriptor that both streams share.
        int outputDescriptor = -1;
        /// When true, standard error goes where standard output goes; else to the null device.
        bool errorToOutput = false;
    };

    /// Starts `program` with `arguments` (argv[1...]). Throws `std::system_error` when it cannot start.
    Process(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    /// The read end of the output pipe (with `Output::pipe`), else -1.
    int outputPipe() const { return pipe_; }

    /// Waits up to `timeout` for the end; true when it has ended.
    bool waitFor(std::chrono::milliseconds timeout);
    /// Waits without limit.
    void wait();
    /// The raw wait status once ended.
    int status() const { return status_; }
    bool exitedWithZero() const;

    /// SIGTERM to the whole group; SIGKILL to the group when it has not ended after `grace`. Waits for the end.
    void terminateGroup(std::chrono::milliseconds grace = std::chrono::seconds(5));

    /// Once the program has ended: ends whatever it left running in its process
    /// group (helpers it started), with SIGTERM and, for members still there
    /// after `grace`, SIGKILL. Does nothing while the program itself runs.
    void endLeftovers(std::chrono::milliseconds grace);

private:
    bool reap(bool block);
    pid_t pid_ = -1;
    int pipe_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

/// Removes control characters other than tab and line feed from text a program wrote.
std::string withoutControlCharacters(const std::string& text);

}  // namespace velnor
