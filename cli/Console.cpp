/*
 * Serializes line output and a one-line progress display across threads. The line printers, the
 * progress writer and the explicit clear take one mutex, and `progressShown` records under it
 * whether a progress text is still on the terminal. A printed line first erases that text, so it
 * starts at column zero instead of being appended to it. The flag is set only after the terminal
 * check in `progress` has passed, so the erase sequence stays out of a redirected standard error.
 * `start` has to come first, because a stream's buffering must be set before anything is written
 * to it.
 */
#include "cli/Console.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace velnor::Console {

namespace {

// A function-local static is built on first use and its construction is thread-safe, so the mutex
// is ready even for a caller that runs during static initialization. It is not recursive: code
// that already holds it must call `clearLocked`, since `clearProgress` or `printLine` would lock
// it a second time.
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// Whether a progress text is on the terminal now; guarded by `lock()`.
bool progressShown = false;

// The caller must hold `lock()`. Returns at once when no progress is shown; otherwise the carriage
// return goes to column zero and the escape sequence erases from there to the end of the line.
// Resetting the flag keeps the next printed line from erasing again.
void clearLocked() {
    if (!progressShown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progressShown = false;
}

// Writes by length because a `string_view` need not end in a null byte. The caller holds the lock,
// which keeps the text and its line feed together when several threads print.
void writeLine(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
}

}  // namespace

// With line buffering a finished line leaves the buffer at its line feed, which is why `printLine`
// needs no flush of its own.
void start() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

void printLine(std::string_view line) {
    std::lock_guard guard(lock());
    clearLocked();
    writeLine(stdout, line);
}

std::function<void(std::string_view)> printingLog() {
    return [](std::string_view line) { printLine(line); };
}

// Standard output is flushed before the error is written, so that lines printed earlier also
// appear earlier when both streams go to the same place.
void errorLine(std::string_view line) {
    std::lock_guard guard(lock());
    clearLocked();
    std::fflush(stdout);
    writeLine(stderr, line);
    std::fflush(stderr);
}

// The terminal is asked once and the answer is kept for the rest of the process, so redirecting
// standard error later does not change it.
bool showsProgress() {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void progress(std::string_view text) {
    if (!showsProgress()) return;
    std::string shown;
    shown.reserve(text.size());
    // Dropping control characters keeps the display on one line: a line feed in a file name would
    // move the cursor down, and the erase would then miss the row above. The cast matters where
    // `char` is signed, because UTF-8 bytes from 0x80 up would otherwise be negative, compare
    // below 0x20 and be lost.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) shown.push_back(c);
    std::lock_guard guard(lock());
    std::fflush(stdout);
    // Erases without consulting `progressShown`, as clearing an empty line does no harm. This also
    // removes the tail of a longer previous text: "Loading the master" followed by "Developing"
    // leaves no leftover letters.
    std::fputs("\r\033[K", stderr);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    progressShown = true;
}

void clearProgress() {
    std::lock_guard guard(lock());
    clearLocked();
}

}  // namespace velnor::Console
