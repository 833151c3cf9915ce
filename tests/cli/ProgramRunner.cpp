#include "tests/cli/ProgramRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "tests/support/TempDir.hpp"

namespace velnor::test {

namespace fs = std::filesystem;

fs::path programPath() { return fs::path(VELNOR_STACK_PROGRAM); }

ProgramOutcome runProgram(const std::vector<std::string>& arguments, const fs::path& workingDirectory,
                          const fs::path& home, const std::map<std::string, std::string>& extraEnvironment) {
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
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string program = programPath().string();
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::system_error(started, std::generic_category(), "cannot start " + program);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    ProgramOutcome outcome;
    outcome.standardOutput = readFile(out);
    outcome.standardError = readFile(err);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    fs::remove(out);
    fs::remove(err);
    return outcome;
}

}  // namespace velnor::test
