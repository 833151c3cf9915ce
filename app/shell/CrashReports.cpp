/*
 * Writes a small text report when a fatal signal strikes, then lets the signal end the process.
 * The work is split in two: `start` does whatever may allocate or fail, filling fixed buffers with
 * the folder and version, and installs the handler last. The handler then only reads those buffers
 * and builds its path and header on the stack with the small text helpers, since `malloc` or
 * `std::string` could hang or fail in a process that crashed inside the allocator.
 */
#include "app/shell/CrashReports.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "core/util/Paths.hpp"

namespace fs = std::filesystem;

namespace velnor::app::CrashReports {

namespace {

// Everything the handler needs is prepared before it is installed: it may
// only call functions that are safe in a signal handler.
char reportFolder[4096];
char reportVersion[256];
// The handler runs on this memory, as a stack overflow leaves no room on the normal stack for the
// frames it needs.
alignas(16) char alternateStack[1 << 16];
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
    }
}

// Decimal digits of `value` at `out`; returns the end.
char* putNumber(char* out, unsigned long long value) {
    // The digits come out lowest first and are then copied backwards: 305 is stored as 5, 0, 3 and
    // written as "305". A 64-bit value has at most 20 digits, so 24 places are enough.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Copies up to `end`, cutting longer text, and writes no terminating zero. Returning the new end
// lets calls be chained.
char* putText(char* out, const char* end, const char* text) {
    while (*text && out < end) *out++ = *text++;
    return out;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A write interrupted by another signal is tried again; any other failure gives up, as
        // nothing could be done about it here.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void onFatalSignal(int number) {
    const int savedErrno = errno;
    char path[sizeof reportFolder + 64];
    // One byte is kept back for the terminating zero. `putNumber` checks no bound, so the 64 bytes
    // beyond the folder must hold the rest: "/crash-", two numbers of at most 20 digits, "-" and
    // ".txt" make 52.
    char* const pathEnd = path + sizeof path - 1;
    char* p = putText(path, pathEnd, reportFolder);
    p = putText(p, pathEnd, "/crash-");
    p = putNumber(p, static_cast<unsigned long long>(std::time(nullptr)));
    p = putText(p, pathEnd, "-");
    p = putNumber(p, static_cast<unsigned long long>(::getpid()));
    p = putText(p, pathEnd, ".txt");
    *p = '\0';
    // O_EXCL and O_NOFOLLOW make the open fail rather than overwrite a file or follow a link
    // already at that name; the report is then skipped, but the signal is still raised again.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        char header[512];
        char* const headerEnd = header + sizeof header;
        char* h = putText(header, headerEnd, "Velnor crash report\nsignal: ");
        h = putNumber(h, static_cast<unsigned long long>(number));
        h = putText(h, headerEnd, " (");
        h = putText(h, headerEnd, signalName(number));
        h = putText(h, headerEnd, ")\nversion: ");
        h = putText(h, headerEnd, reportVersion);
        h = putText(h, headerEnd, "\nbacktrace:\n");
        writeAll(fd, header, static_cast<std::size_t>(h - header));
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::fsync(fd);
        ::close(fd);
    }
    errno = savedErrno;
    // The handler was reset to the default on entry: raising again ends the
    // process the way the signal would have, once this handler returns.
    ::raise(number);
}

}  // namespace

bool isConfigured(const nlohmann::json& info) {
    if (!info.is_object() || info.empty()) return false;
    const auto configuration = info.find(BuildInfo::crashReportingKey);
    if (configuration == info.end() || !configuration->is_object()) return false;
    const auto key = configuration->find("apiKey");
    if (key == configuration->end() || !key->is_string()) return false;
    return !key->get<std::string>().empty();
}

fs::path folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored like an unset one, so the folder does not depend on the
    // working directory.
    fs::path base = state && *state && fs::path(state).is_absolute() ? fs::path(state)
                                                                       : Paths::homeFolder() / ".local" / "state";
    return base / "velnor" / "crashes";
}

void start(const nlohmann::json& info) {
    if (!isConfigured(info)) return;
    const fs::path where = folder();
    std::error_code error;
    fs::create_directories(where, error);
    // The mode is set even when the folder already existed, since `create_directories` leaves an
    // existing one as it is.
    if (error || ::chmod(where.c_str(), 0700) != 0) return;
    const std::string text = where.string();
    // A path that fills the buffer would leave no place for its zero, so the reporter stays off
    // instead of writing to a cut path.
    if (text.size() >= sizeof reportFolder) return;
    std::memcpy(reportFolder, text.c_str(), text.size() + 1);
    // Gives, for example, "1.4 (27)"; text too long for the buffer is cut, which only shortens the
    // report.
    std::string version = BuildInfo::string(info, BuildInfo::shortVersionKey) + " (" +
                          BuildInfo::string(info, BuildInfo::buildNumberKey) + ")";
    version.resize(std::min(version.size(), sizeof reportVersion - 1));
    std::memcpy(reportVersion, version.c_str(), version.size() + 1);

    // The first backtrace loads the unwinder; that must not happen in the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int number : fatalSignals) ::sigaction(number, &action, nullptr);
}

}  // namespace velnor::app::CrashReports
