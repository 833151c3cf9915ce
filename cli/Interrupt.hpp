#pragma once
#include "core/image/Parallel.hpp"

namespace velnor {

/// Ctrl-C (SIGINT), SIGTERM and a closed terminal (SIGHUP) as a cancellation
/// request. After `install()` the first of these signals only sets a flag that `token()` reports, so
/// the running work stops at its next check and unwinds: the frame cache and
/// every temporary file are removed on the way out. The handler is reset
/// after that first signal, so a second one ends the process at once.
namespace Interrupt {

/// Installs the handlers for SIGINT, SIGTERM and SIGHUP. Call once, at start.
void install();

/// The token that reports cancelled once a signal has arrived.
const CancellationToken& token();

/// Whether a signal has arrived.
bool requested();

/// The signal that arrived (SIGINT, SIGTERM or SIGHUP); 0 when none.
int signalNumber();

/// The exit status of a cancelled run: 128 plus the signal number (130 for
/// SIGINT, 143 for SIGTERM, 129 for SIGHUP); 1 when no signal arrived.
int exitStatus();

}  // namespace Interrupt
}  // namespace velnor
