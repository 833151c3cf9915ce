#pragma once
#include <functional>
#include <string_view>

namespace velnor {

/// The program's two streams. Standard output carries the help, the library's
/// log lines and the reports, switched to line buffering so that lines show as
/// they are made even through a pipe. Standard error carries failure messages
/// and, only when it is a terminal, a one-line progress display that is
/// cleared before every printed line; it never reaches a file or a pipe.
/// Every function may be called from any thread.
namespace Console {

/// Switches standard output to line buffering. Call first.
void start();

/// Writes the text and one line feed on standard output.
void printLine(std::string_view line);

/// A log callable that prints each line it receives.
std::function<void(std::string_view)> printingLog();

/// Writes the text and one line feed on standard error.
void errorLine(std::string_view line);

/// Whether standard error is a terminal, so progress is shown.
bool showsProgress();

/// Replaces the progress display with `text` (nothing when standard error is
/// no terminal). Control characters in `text` are dropped.
void progress(std::string_view text);

/// Removes the progress display, if one is shown.
void clearProgress();

}  // namespace Console
}  // namespace velnor
