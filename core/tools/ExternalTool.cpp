/*
 * Finds outside programs and runs them as child processes, either with their output in a log file
 * or captured through a pipe. `run` reports trouble by throwing and takes the text of a failure
 * from the log's tail, whereas `answerWithStatus` reports a status and `answer` reduces every
 * problem to an empty result. Both ways of running first see the program itself end and then clear
 * its process group, so helpers are gone before the caller goes on.
 */
#include "core/tools/ExternalTool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/tools/Process.hpp"
#include "core/util/Utf8.hpp"

namespace velnor::ExternalTool {

namespace fs = std::filesystem;

// An empty diagnostic gets a general message for the base class, while `diagnostic()` still
// returns the empty text. The base is initialised first, so the parameter is moved from after its
// last use.
Failure::Failure(std::string diagnostic)
    : Error(diagnostic.empty() ? "The outside program failed." : diagnostic), diagnostic_(std::move(diagnostic)) {}

// `stat` follows links, so a link to an executable counts. The regular-file test is needed because
// folders usually carry the execute bit too.
bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> locate(const std::string& name, const std::optional<std::string>& explicitPath,
                               const std::vector<fs::path>& standardLocations) {
    // An explicit path that does not qualify ends the search; falling back to PATH could run a
    // different program from the one asked for.
    if (explicitPath) {
        if (isExecutableFile(*explicitPath)) return fs::path(*explicitPath);
        return std::nullopt;
    }
    // A name with a folder in it would escape the search folders.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::vector<fs::path> candidates;
    const char* pathVariable = std::getenv("PATH");
    std::string text = pathVariable ? pathVariable : "";
    std::size_t start = 0;
    // `<=` lets the last entry through and still ends: for "/a:/b" (size 5) `start` goes 0, 3, 6.
    // An unset PATH gives one empty entry, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        // Only absolute entries: a relative one would depend on the current folder.
        if (!entry.empty() && entry.front() == '/') candidates.push_back(fs::path(entry) / name);
        start = end + 1;
    }
    candidates.insert(candidates.end(), standardLocations.begin(), standardLocations.end());
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

namespace {

// An unreadable log gives an empty diagnostic instead of an exception, so `run` still throws
// `Failure` and not a file error that would hide it.
std::string diagnosticOf(const fs::path& logFile) {
    std::string tail;
    try {
        tail = logTail(logFile);
    } catch (...) {
        tail.clear();
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < tail.size()) {
        std::size_t end = tail.find('\n', start);
        if (end == std::string::npos) end = tail.size();
        if (end > start) lines.push_back(tail.substr(start, end - start));
        start = end + 1;
    }
    std::string out;
    const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += ' ';
        out += lines[i];
    }
    return withoutControlCharacters(out);
}

}  // namespace

std::string logTail(const fs::path& logFile) {
    int fd = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open log", logFile, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // `close` may overwrite `errno`, so it is saved first.
        int e = errno;
        ::close(fd);
        throw fs::filesystem_error("cannot read log", logFile, std::error_code(e, std::generic_category()));
    }
    // A log of 20000 bytes is read from offset 3616. The cut can fall inside a multi-byte
    // character, which is why the text is repaired before it is returned.
    const off_t start = st.st_size >= 16384 ? st.st_size - 16384 : 0;
    if (::lseek(fd, start, SEEK_SET) < 0) {
        int e = errno;
        ::close(fd);
        throw fs::filesystem_error("cannot seek log", logFile, std::error_code(e, std::generic_category()));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot read log", logFile, std::error_code(e, std::generic_category()));
        }
        if (r == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return Utf8::repaired(bytes);
}

void run(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& logFile,
         const std::function<bool()>& shouldCancel) {
    // O_NOFOLLOW: a link planted at the log's name is never written through.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw fs::filesystem_error("cannot open log", logFile, std::error_code(errno, std::generic_category()));
    // Closes the log on every way out, including a failed start and a cancellation.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Process::Options options;
    options.standardOutput = Process::Output::file;
    options.outputDescriptor = fd;
    options.errorToOutput = true;
    Process child(program, arguments, options);

    if (shouldCancel) {
        // `waitFor` doubles as the pause between questions, so a program that ends within the
        // first interval is never asked about. On cancellation the group is ended before the
        // throw, so nothing is still writing to the log when the caller sees the exception.
        while (!child.waitFor(cancelPollInterval)) {
            if (shouldCancel()) {
                child.terminateGroup(terminationGrace);
                throw CancellationError();
            }
        }
    } else {
        child.wait();
    }
    // Helpers the program started must not outlive it: they could still be
    // writing into a work folder that the caller is about to read or delete.
    child.endLeftovers(terminationGrace);
    // The log is read after the leftovers have been dealt with, so their last lines can be part of
    // the diagnostic.
    if (!child.exitedWithZero()) throw Failure(diagnosticOf(logFile));
}

// The pipe is drained to its end before the exit is awaited: a child blocked on a full pipe would
// never exit. One deadline covers both phases.
ProbeResult answerWithStatus(const fs::path& program, const std::vector<std::string>& arguments) {
    Process::Options options;
    options.standardOutput = Process::Output::pipe;
    options.errorToOutput = false;
    Process child(program, arguments, options);
    const int fd = child.outputPipe();
    ProbeResult result;
    const auto deadline = std::chrono::steady_clock::now() + answerTimeout;
    bool failed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) { failed = true; break; }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        // Nothing arrived in this slice of at most a second; the loop goes back to check the
        // deadline.
        if (r == 0) continue;
        char buffer[8192];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed = true;
            break;
        }
        // End of file comes once every holder of the write end has closed it, so a helper that
        // keeps standard output open can hold this loop until the deadline.
        if (n == 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
        // Exactly `answerLimit` bytes still pass; one more fails the probe.
        if (result.output.size() > answerLimit) { failed = true; break; }
    }
    if (!failed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamping to zero still allows one check, so a child that has already exited is reaped
        // even when the time is used up.
        failed = !child.waitFor(std::max(left, std::chrono::milliseconds(0)));
    }
    if (failed) {
        child.terminateGroup(std::chrono::seconds(1));
        // Partial output is dropped, so a failed probe cannot be taken for a short answer.
        result.status = -1;
        result.output.clear();
        return result;
    }
    child.endLeftovers(terminationGrace);
    const int st = child.status();
    // A normal exit keeps its code; a program ended by SIGKILL (9) reports 137.
    if (WIFEXITED(st)) result.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) result.status = 128 + WTERMSIG(st);
    else result.status = -1;
    return result;
}

std::optional<std::string> answer(const fs::path& program, const std::vector<std::string>& arguments) {
    try {
        auto result = answerWithStatus(program, arguments);
        if (result.status != 0) return std::nullopt;
        return std::move(result.output);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velnor::ExternalTool
