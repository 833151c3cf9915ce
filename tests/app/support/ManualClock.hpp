#pragma once
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <vector>

#include "app/ground/Clock.hpp"

namespace velnor::app::testing {

/// A clock that stands still until the test moves it. Delayed calls are made
/// only by `advance`, each at its due time, in due order (equal times in the order
/// they were asked for), including calls asked for by a call it made.
class ManualClock final : public Clock {
public:
    /// Starts at 2026-01-01 00:00:00 UTC.
    ManualClock();

    TimePoint now() const override { return now_; }
    PendingCall callAfter(Duration delay, QObject* context, std::function<void()> action) override;

    /// Moves the time forward by `by`, making every call that falls due on the way.
    void advance(Duration by);
    /// Calls still waiting (not made, not cancelled, context alive).
    std::size_t pendingCount() const;

private:
    struct Entry {
        TimePoint due;
        std::uint64_t order;
        QPointer<QObject> context;
        std::function<void()> action;
        std::shared_ptr<PendingCall::State> state;
    };

    TimePoint now_;
    std::uint64_t nextOrder_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace velnor::app::testing
