#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace velnor::app {

/// The outcome of finished background work: its value, or the error it threw.
/// `get()` hands the value over (once) or rethrows the error.
template <class T>
class TaskOutcome {
public:
    explicit TaskOutcome(std::optional<T> value, std::exception_ptr error)
        : value_(std::move(value)), error_(std::move(error)) {}

    /// The value, moved out; rethrows the work's error instead when it failed.
    T get() {
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }
    /// The error the work threw, or null when it returned a value.
    const std::exception_ptr& error() const { return error_; }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class TaskOutcome<void> {
public:
    explicit TaskOutcome(std::exception_ptr error) : error_(std::move(error)) {}
    void get() const {
        if (error_) std::rethrow_exception(error_);
    }
    const std::exception_ptr& error() const { return error_; }

private:
    std::exception_ptr error_;
};

namespace detail {

/// What a producer (a lane job or a coroutine) and its one waiter share. The
/// producer completes it exactly once; the waiter takes the outcome once, by
/// blocking, by a continuation, or by a coroutine resumption. Either side may
/// be dropped first.
template <class T>
class TaskState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

    void complete(std::optional<Stored> value, std::exception_ptr error) {
        std::function<void()> continuation;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            value_ = std::move(value);
            error_ = std::move(error);
            done_ = true;
            continuation = std::move(continuation_);
            continuation_ = nullptr;
        }
        changed_.notify_all();
        if (continuation) continuation();
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    /// Registers the one continuation, run on the completing thread. Returns
    /// false (and registers nothing) when the state is already complete.
    bool onComplete(std::function<void()> continuation) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        continuation_ = std::move(continuation);
        return true;
    }

    void waitDone() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
    }

    TaskOutcome<T> takeOutcome() {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<T>) {
            return TaskOutcome<void>(error_);
        } else {
            return TaskOutcome<T>(std::move(value_), error_);
        }
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::function<void()> continuation_;
};

/// Runs `work` and completes `state` with what it returned or threw.
template <class T, class Work>
void completeWith(TaskState<T>& state, Work&& work) {
    try {
        if constexpr (std::is_void_v<T>) {
            std::forward<Work>(work)();
            state.complete(true, nullptr);
        } else {
            state.complete(std::forward<Work>(work)(), nullptr);
        }
    } catch (...) {
        state.complete(std::nullopt, std::current_exception());
    }
}

/// Delivers the outcome of `state` to `f` on `context`'s thread, through its
/// event loop; nothing is delivered once `context` is destroyed. For a context
/// of the application's main thread the liveness check itself runs there, so a
/// context deleted while the work finishes is never touched.
template <class T, class F>
void deliverTo(const std::shared_ptr<TaskState<T>>& state, QObject* context, F&& f) {
    auto callback = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    QPointer<QObject> guard(context);
    QCoreApplication* application = QCoreApplication::instance();
    const bool onMainThread = application && context->thread() == application->thread();
    auto post = [state, guard, callback, onMainThread] {
        auto deliver = [state, guard, callback] {
            if (guard) (*callback)(state->takeOutcome());
        };
        if (onMainThread) {
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, deliver, Qt::QueuedConnection);
        } else if (QObject* target = guard.data()) {
            QMetaObject::invokeMethod(target, deliver, Qt::QueuedConnection);
        }
    };
    if (!state->onComplete(post)) post();
}

}  // namespace detail

}  // namespace velnor::app
