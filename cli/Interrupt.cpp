#include "cli/Interrupt.hpp"

#include <signal.h>

#include <atomic>

namespace velnor::Interrupt {

namespace {

// Written by the signal handler, read by any thread.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int number) {
    int none = 0;
    received.compare_exchange_strong(none, number);
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls; a second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A run started under nohup keeps ignoring the closed terminal.
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}

const CancellationToken& token() {
    static const CancellationToken cancellation([] { return requested(); });
    return cancellation;
}

bool requested() { return received.load(std::memory_order_relaxed) != 0; }

int signalNumber() { return received.load(std::memory_order_relaxed); }

int exitStatus() {
    const int number = signalNumber();
    return number != 0 ? 128 + number : 1;
}

}  // namespace velnor::Interrupt
