#pragma once
#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "app/pipeline/SerialExecutor.hpp"
#include "app/pipeline/TaskState.hpp"

namespace velnor::app {

/// A coroutine that can await lane work and other serial tasks: its promise
/// names the executor it resumes on.
template <class P>
concept SerialPromise = requires(P& promise) {
    { promise.executorCore() } -> std::convertible_to<std::weak_ptr<SerialExecutor::Core>>;
};

/// The waiting side of background work that yields a `T`: the one waiter takes
/// the outcome by exactly one of `wait()`, `then()` or `co_await`. Move-only;
/// dropping the handle before the work ends is safe (the work still runs and
/// its outcome is discarded).
template <class T>
class TaskHandle {
public:
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    /// Whether the work has returned or thrown.
    bool isDone() const { return state_->isDone(); }

    /// Blocks the calling thread until the work ends; returns its value or
    /// rethrows its error. Never call it on the thread the work needs.
    T wait() {
        state_->waitDone();
        return state_->takeOutcome().get();
    }

    /// Calls `f(TaskOutcome<T>)` on `context`'s thread once the work ends; not
    /// at all when `context` is destroyed first. Never blocks.
    template <class F>
    void then(QObject* context, F&& f) {
        detail::deliverTo(state_, context, std::forward<F>(f));
    }

    /// `co_await` from a `SerialTask` coroutine: the coroutine resumes on its
    /// own executor with the value, or the error is thrown there.
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
        bool await_ready() const { return state_->isDone(); }
        template <SerialPromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            std::weak_ptr<SerialExecutor::Core> core = handle.promise().executorCore();
            return state_->onComplete(
                [core, handle] { SerialExecutor::postOrRun(core, [handle] { handle.resume(); }); });
        }
        T await_resume() { return state_->takeOutcome().get(); }

    private:
        std::shared_ptr<detail::TaskState<T>> state_;
    };
    Awaiter operator co_await() && { return Awaiter(state_); }

protected:
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

class ComputeScheduler;

/// The handle of one run on a compute lane (`ComputeScheduler::run`).
template <class T>
class LaneTask : public TaskHandle<T> {
public:
    /// Turns the run's token true (for good). The work is not interrupted: it
    /// sees the token at its next check, and its outcome, value or error, is
    /// still delivered.
    void cancel() { flag_->store(true); }

    /// A run that already ended with `value` (no lane work).
    template <class V = T>
        requires(!std::is_void_v<V>)
    static LaneTask ready(V value) {
        auto state = std::make_shared<detail::TaskState<T>>();
        state->complete(std::move(value), nullptr);
        return LaneTask(std::move(state), std::make_shared<std::atomic<bool>>(false));
    }
    /// A run that already ended with `error` (no lane work).
    static LaneTask failed(std::exception_ptr error) {
        auto state = std::make_shared<detail::TaskState<T>>();
        state->complete(std::nullopt, std::move(error));
        return LaneTask(std::move(state), std::make_shared<std::atomic<bool>>(false));
    }

private:
    friend class ComputeScheduler;
    LaneTask(std::shared_ptr<detail::TaskState<T>> state, std::shared_ptr<std::atomic<bool>> flag)
        : TaskHandle<T>(std::move(state)), flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

namespace detail {

template <class T>
class SerialPromiseBase {
public:
    void return_value(T value) { value_.emplace(std::move(value)); }

protected:
    std::optional<T> value_;
};

template <>
class SerialPromiseBase<void> {
public:
    void return_void() { value_.emplace(true); }

protected:
    std::optional<bool> value_;
};

/// Objects whose coroutines run on their own executor expose it this way.
template <class S>
concept HasSerialExecutor = requires(S& s) {
    { s.serialExecutor() } -> std::same_as<SerialExecutor&>;
};

}  // namespace detail

/// A coroutine that runs on a `SerialExecutor`: a free function whose first
/// parameter is the `SerialExecutor&`, or a member function of an object with
/// `SerialExecutor& serialExecutor()`. It is queued on the executor when
/// called, runs there between its awaits, and is awaited like lane work
/// (`wait()`, `then()`, or `co_await` from another serial task).
template <class T>
class SerialTask : public TaskHandle<T> {
public:
    class promise_type : public detail::SerialPromiseBase<T> {
    public:
        template <class... A>
        explicit promise_type(SerialExecutor& executor, A&&...) : core_(executor.core()) {}
        template <detail::HasSerialExecutor S, class... A>
        explicit promise_type(S& self, A&&...) : core_(self.serialExecutor().core()) {}

        SerialTask get_return_object() { return SerialTask(state_); }

        auto initial_suspend() noexcept {
            struct Hop {
                std::weak_ptr<SerialExecutor::Core> core;
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<> handle) const {
                    SerialExecutor::postOrRun(core, [handle] { handle.resume(); });
                }
                void await_resume() const noexcept {}
            };
            return Hop{core_};
        }

        auto final_suspend() noexcept {
            struct Finish {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
                    promise_type& promise = handle.promise();
                    auto state = promise.state_;
#if defined(__GNUC__) && !defined(__clang__)
// GCC cannot see through the coroutine frame that an empty optional is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
                    auto value = std::move(promise.value_);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
                    auto error = promise.error_;
                    handle.destroy();
                    state->complete(std::move(value), std::move(error));
                }
                void await_resume() const noexcept {}
            };
            return Finish{};
        }

        void unhandled_exception() { error_ = std::current_exception(); }

        std::weak_ptr<SerialExecutor::Core> executorCore() const { return core_; }

    private:
        std::weak_ptr<SerialExecutor::Core> core_;
        std::shared_ptr<detail::TaskState<T>> state_ = std::make_shared<detail::TaskState<T>>();
        std::exception_ptr error_;
    };

private:
    explicit SerialTask(std::shared_ptr<detail::TaskState<T>> state) : TaskHandle<T>(std::move(state)) {}
};

}  // namespace velnor::app
