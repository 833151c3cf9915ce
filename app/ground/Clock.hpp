#pragma once
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace velnor::app {

/// A call a `Clock` will make later, unless it is cancelled first. Copies share
/// the one call; dropping every copy does not cancel it.
class PendingCall {
public:
    PendingCall() = default;

    /// The call will not be made. Harmless when it was made already or never set.
    void cancel();
    /// Neither made nor cancelled yet.
    bool isPending() const;

    /// The state a clock keeps for one call: whether it is still wanted.
    struct State {
        bool pending = true;
    };
    explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

/// Wall-clock time and delayed calls on the GUI thread, the one seam through which
/// models read the time and wait, so tests can run them on a clock of their own.
class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Duration = std::chrono::milliseconds;

    virtual ~Clock() = default;

    /// The current time.
    virtual TimePoint now() const = 0;
    /// Calls `action` once on `context`'s thread after `delay` (at once for no or a
    /// negative delay, but never inside this call). Nothing is called once `context`
    /// is destroyed or the returned call is cancelled.
    virtual PendingCall callAfter(Duration delay, QObject* context, std::function<void()> action) = 0;

    /// The system's wall clock with Qt timers.
    static Clock& system();
};

}  // namespace velnor::app
