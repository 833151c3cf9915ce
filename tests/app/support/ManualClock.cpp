/*
 * Keeps delayed calls in an unsorted list and makes them on the caller's stack when `advance`
 * passes their due time.
 */
#include "tests/app/support/ManualClock.hpp"

#include <algorithm>

namespace velnor::app::testing {

ManualClock::ManualClock() : now_(std::chrono::sys_days(std::chrono::year{2026} / 1 / 1)) {}

PendingCall ManualClock::callAfter(Duration delay, QObject* context, std::function<void()> action) {
    auto state = std::make_shared<PendingCall::State>();
    // A negative delay counts as zero, so the call is due now but still waits for `advance`.
    entries_.push_back(Entry{now_ + std::max(delay, Duration::zero()), nextOrder_++, QPointer<QObject>(context),
                             std::move(action), state});
    return PendingCall(state);
}

void ManualClock::advance(Duration by) {
    const TimePoint end = now_ + by;
    for (;;) {
        // Repeated each round, since the call just made may have cancelled others or destroyed
        // their context.
        std::erase_if(entries_, [](const Entry& e) { return !e.state->pending || e.context.isNull(); });
        auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == entries_.end() || next->due > end) break;
        // Taken out before it is made: the action may ask for another call, and the growing list
        // would invalidate `next`.
        Entry entry = std::move(*next);
        entries_.erase(next);
        now_ = std::max(now_, entry.due);
        entry.state->pending = false;
        entry.action();
    }
    now_ = end;
}

std::size_t ManualClock::pendingCount() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.state->pending && !e.context.isNull();
    }));
}

}  // namespace velnor::app::testing
