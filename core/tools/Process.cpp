/*
 * Starts a child in its own process group, waits for it, and ends it together with its helpers.
 * The constructor sets up descriptors, signals and group, then spawns; `reap` is the one place
 * that collects the exit status, and `waitFor`, `wait` and the ending methods rely on the `ended_`
 * and `status_` it sets. The group id equals the child's pid, so signals go to `-pid_`.
 * `endLeftovers` acts after the child has been reaped, whereas `terminateGroup` also ends a
 * running one.
 */
#include "core/tools/Process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <dirent.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace velnor {

namespace {

// Marks every descriptor above 2 close-on-exec, so a child sees only what we hand it.
void closeOnExecAll() {
    // The listing has one numeric name per open descriptor. The directory's own is skipped, and if
    // the listing cannot be opened nothing is marked.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd <= 2 || fd == own) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& arguments, const Options& options) {
    static std::mutex spawnMutex;  // one spawn at a time, so no descriptor leaks between children
    std::lock_guard guard(spawnMutex);
    closeOnExecAll();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child leader of a new group numbered like its pid. Without it
    // `kill(-pid_)` would not reach the child and its helpers.
    posix_spawnattr_setpgroup(&attributes, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    // Blocked and ignored signals are inherited across the start of a program. The empty mask and
    // default handling make sure SIGTERM can end the child even if this process blocks or ignores
    // it.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);

    int pipeFds[2] = {-1, -1};
    switch (options.standardOutput) {
        case Output::inherit: break;
        case Output::nullDevice:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            break;
        case Output::pipe:
            // Both ends are close-on-exec, but the copy that `dup2` puts on descriptor 1 is not,
            // so the child keeps just that one.
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
            break;
        case Output::file:
            posix_spawn_file_actions_adddup2(&actions, options.outputDescriptor, 1);
            break;
    }
    // File actions run in the order they were added, so descriptor 1 already points to its new
    // target when it is copied to 2. With inherited output and `errorToOutput` set, descriptor 2
    // is left as it is.
    if (options.errorToOutput && options.standardOutput != Output::inherit)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (!options.errorToOutput)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(program.string());
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `argvStrings`, which must not change or grow before
    // the spawn.
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent holds the write end, a reader would never see end of file.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    // `posix_spawn` returns its error code directly, so `errno` is not consulted.
    if (rc != 0) {
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        pid_ = -1;
        throw std::system_error(rc, std::generic_category(), "Could not start " + program.filename().string());
    }
    pipe_ = pipeFds[0];
}

Process::~Process() {
    if (pipe_ >= 0) ::close(pipe_);
    // A child still running is ended and reaped here, so dropping the object leaves no zombie.
    if (pid_ > 0 && !ended_) terminateGroup(std::chrono::milliseconds(500));
}

bool Process::reap(bool block) {
    // Once reaped, the pid may be given to another process, so it is never waited for again.
    if (ended_) return true;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
        if (r == pid_) {
            ended_ = true;
            status_ = st;
            return true;
        }
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) continue;
        ended_ = true;  // ECHILD: nothing left to wait for
        status_ = -1;
        return true;
    }
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
        // The pause grows 1, 2, 4, 8, 16 ms and then stays at 16: short programs are noticed
        // quickly and long ones cost little polling.
        if (step < std::chrono::milliseconds(10)) step *= 2;
    }
    return true;
}

void Process::wait() { reap(true); }

// The -1 stored when the status was lost is ruled out before the macros look at it.
bool Process::exitedWithZero() const { return ended_ && status_ >= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

void Process::terminateGroup(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // The wait watches just the leader; after the grace period SIGKILL makes the blocking `wait`
    // certain to have something to collect.
    if (!waitFor(grace)) {
        ::kill(-pid_, SIGKILL);
        wait();
    }
    // Grandchildren that outlived the leader still belong to the group.
    ::kill(-pid_, SIGKILL);
}

namespace {

// Whether some member of the group is still there and not merely waiting for its reaper.
bool groupHasLiveMembers(pid_t group) {
    // Signal 0 delivers nothing and just tests whether the group can be signalled. Zombies still
    // count for it, hence the look at each member's state below.
    if (::kill(-group, 0) != 0) return false;
    DIR* dir = ::opendir("/proc");
    // Without /proc the states are unknown, so the group counts as live and the caller's time
    // limit decides.
    if (!dir) return true;
    bool live = false;
    while (!live) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const pid_t member = static_cast<pid_t>(pid);
        if (::getpgid(member) != group) continue;
        // The state follows the command name, which ends with the last ')'.
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0) continue;
        text[got] = '\0';
        const char* close = std::strrchr(text, ')');
        // In "12 (a) b) S 1" the last ')' is followed by " S", so the member is live; Z (zombie)
        // and X (dead) are not. A text without that shape counts as live.
        live = !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
    }
    ::closedir(dir);
    return live;
}

}  // namespace

void Process::endLeftovers(std::chrono::milliseconds grace) {
    // Before the child is reaped, the signal would hit the program itself and not just what it
    // left behind.
    if (pid_ <= 0 || !ended_) return;
    if (::kill(-pid_, SIGTERM) != 0) return;  // no member left
    // Waits until the members have gone, up to `limit`; whether they have.
    const auto awaitEnd = [this](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto step = std::chrono::milliseconds(1);
        while (groupHasLiveMembers(pid_)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(step);
            if (step < std::chrono::milliseconds(10)) step *= 2;
        }
        return true;
    };
    if (awaitEnd(grace)) return;
    ::kill(-pid_, SIGKILL);
    // A killed process ends at once, though not within the kill call itself.
    awaitEnd(std::chrono::seconds(1));
}

std::string withoutControlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep UTF-8 intact, since values from 0x80 pass the range test. An escape byte
    // before "[31m" is dropped, but "[31m" stays.
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace velnor
