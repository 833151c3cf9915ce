/*
 * Each delayed call is a single-shot Qt timer sharing a small state with the `PendingCall` handed
 * back. Cancelling only clears the flag there; the timer still fires, finds it cleared and
 * returns.
 */
#include "app/ground/Clock.hpp"

#include <QTimer>

namespace velnor::app {

void PendingCall::cancel() {
    if (state_) state_->pending = false;
}

bool PendingCall::isPending() const { return state_ && state_->pending; }

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }

    PendingCall callAfter(Duration delay, QObject* context, std::function<void()> action) override {
        auto state = std::make_shared<PendingCall::State>();
        const auto milliseconds = delay.count() < 0 ? 0 : delay.count();
        QTimer::singleShot(std::chrono::milliseconds(milliseconds), context, [state, action = std::move(action)] {
            if (!state->pending) return;
            // Cleared before the action runs, so `isPending()` is already false inside it.
            state->pending = false;
            action();
        });
        return PendingCall(state);
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace velnor::app
