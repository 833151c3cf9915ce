/*
 * Runs the built program as a child process and reports its exit status, both output streams and
 * its peak memory. startProgram builds the environment and command line, sends the streams to two
 * files in the home folder and spawns; the RunningProgram it returns answers for the child until
 * wait() reaps it, reads the files and deletes them. Because those file names are fixed, two
 * programs must not run at once with the same home.
 */
#include "tests/cli/ProgramRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::test {

namespace fs = std::filesystem;

namespace {

// Full paths, because posix_spawn does not search PATH.
const fs::path setpriv = "/usr/bin/setpriv";
const fs::path prlimit = "/usr/bin/prlimit";

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace

fs::path programPath() { return fs::path(velnor::test::stackProgram()); }

bool canRunUnprivileged() { return !runningAsRoot() || ::access(setpriv.c_str(), X_OK) == 0; }

RunningProgram::RunningProgram(pid_t pid, fs::path standardOutput, fs::path standardError)
    : pid_(pid), out_(std::move(standardOutput)), err_(std::move(standardError)) {}

RunningProgram::~RunningProgram() {
    if (waited_) return;
    try {
        // Reaps the child so that no zombie stays behind. This blocks until the program ends, and
        // an exception must not leave a destructor.
        wait();
    } catch (...) {
    }
}

// Ask before wait(), which deletes the file read here.
std::string RunningProgram::standardOutputSoFar() const { return readFile(out_); }

ProgramOutcome RunningProgram::wait() {
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
    }
    // Set before the files are read: should that throw, the destructor must not wait for a process
    // already reaped.
    waited_ = true;
    ProgramOutcome outcome;
    // Linux gives ru_maxrss in KiB, so 51200 becomes 52428800 bytes.
    outcome.peakResidentBytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
    outcome.standardOutput = readFile(out_);
    outcome.standardError = readFile(err_);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::error_code ignored;
    // Removed here so that tests listing the folder afterwards do not find the runner's own files.
    fs::remove(out_, ignored);
    fs::remove(err_, ignored);
    return outcome;
}

std::unique_ptr<RunningProgram> startProgram(const std::vector<std::string>& arguments,
                                             const fs::path& workingDirectory, const fs::path& home,
                                             const ProgramOptions& options) {
    const fs::path out = home / ".velnor-stack.stdout";
    const fs::path err = home / ".velnor-stack.stderr";

    std::map<std::string, std::string> environment{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"VELNOR_ACCEPTED_LICENSES", (home / "accepted.json").string()},
        {"PATH", "/usr/bin:/bin"},
        {"TMPDIR", home.string()},
    };
    // A sanitizer build's options (suppressions, halting on the first fault)
    // hold for the program too; options the test gives are added to them.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && *value) environment[name] = value;
    for (const auto& [name, value] : options.extraEnvironment) {
        // With "a=1" already in ASAN_OPTIONS, an extra "b=0" gives "a=1:b=0"; variables of other
        // names are replaced.
        auto& entry = environment[name];
        entry = name.ends_with("SAN_OPTIONS") && !entry.empty() ? entry + ":" + value : value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
    // These point into envText, so they are taken once it is full: growing it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = programPath().string();
    std::vector<std::string> argText{program};
    if (options.unprivileged && runningAsRoot()) {
        if (!canRunUnprivileged()) throw std::runtime_error("setpriv is needed to run without root's powers");
        // The "--" ends setpriv's own options, so those of the program pass through untouched.
        argText = {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
        program = setpriv.string();
    }
    // Put in front last, which gives "prlimit --as=N -- setpriv ... -- program"; the limit
    // survives each exec on the way.
    if (options.addressSpaceLimit) {
        // prlimit sets the limit on itself and becomes what follows it.
        argText.insert(argText.begin(), {prlimit.string(), "--as=" + std::to_string(*options.addressSpaceLimit), "--"});
        program = prlimit.string();
    }
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these before setpriv drops root and before the change of folder, so an
    // unprivileged program can still write to them, and a relative path means the same as it does
    // to the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    // The signals the program answers start at their default, whatever the
    // test runner ignores (a run under nohup, say).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (started != 0) throw std::system_error(started, std::generic_category(), "cannot start " + program);
    return std::make_unique<RunningProgram>(pid, out, err);
}

ProgramOutcome runProgram(const std::vector<std::string>& arguments, const fs::path& workingDirectory,
                          const fs::path& home, const std::map<std::string, std::string>& extraEnvironment) {
    ProgramOptions options;
    options.extraEnvironment = extraEnvironment;
    return startProgram(arguments, workingDirectory, home, options)->wait();
}

}  // namespace velnor::test
