#pragma once
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include "app/pipeline/ChainEpoch.hpp"
#include "app/pipeline/LaneTask.hpp"

namespace velnor::app {

/// A value asked of the consumer's thread, awaited like lane work. It ends with
/// `CancellationError` when the consumer is gone before answering.
template <class T>
class ConsumerAnswer : public TaskHandle<T> {
public:
    explicit ConsumerAnswer(std::shared_ptr<detail::TaskState<T>> state) : TaskHandle<T>(std::move(state)) {}
};

/// What the producer of a run and the consumer's handle share. Events are
/// yielded from any thread and delivered in order on the thread the stream was
/// made on, through its event loop; the buffer is unbounded, so the producer
/// never waits. Exactly one ending event passes; anything yielded after it is
/// dropped.
template <class E>
class EventChannel : public std::enable_shared_from_this<EventChannel<E>> {
public:
    /// Must be made on the consumer's thread.
    EventChannel() : receiver_(new QObject) {}

    ~EventChannel() {
        // Normally the consumer's handle released the receiver already.
        if (QObject* receiver = receiver_.data()) receiver->deleteLater();
    }

    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    /// Queues the event for the consumer. Safe from any thread.
    void yield(E event) {
        const bool ending = event.isEnding();
        if (ending) {
            if (ended_.exchange(true)) return;
        } else if (ended_.load()) {
            return;
        }
        std::lock_guard lock(mutex_);
        QObject* receiver = receiver_.data();
        if (!receiver) return;
        QMetaObject::invokeMethod(
            receiver,
            [self = this->shared_from_this(), event = std::move(event)] { self->deliver(event); },
            Qt::QueuedConnection);
    }

    /// Whether an ending event was yielded.
    bool hasEnded() const { return ended_.load(); }

    /// The epoch that moves on once the consumer stops listening.
    const std::shared_ptr<ChainEpoch>& consumerGoneEpoch() const { return gone_; }
    /// Whether the consumer stopped listening.
    bool consumerGone() const { return gone_->current() > 0; }

    /// Calls `ask` on the consumer's thread and hands its value back; never
    /// blocks. Ends with `CancellationError` when the consumer is gone first.
    template <class T>
    ConsumerAnswer<T> askConsumer(std::function<T()> ask) {
        auto state = std::make_shared<detail::TaskState<T>>();
        // Completes the answer with the cancellation error unless the question
        // was answered before the call is dropped (a consumer gone meanwhile).
        struct Unanswered {
            explicit Unanswered(std::shared_ptr<detail::TaskState<T>> state) : state(std::move(state)) {}
            Unanswered(const Unanswered&) = delete;
            Unanswered& operator=(const Unanswered&) = delete;
            ~Unanswered() { state->complete(std::nullopt, std::make_exception_ptr(CancellationError())); }
            std::shared_ptr<detail::TaskState<T>> state;
        };
        auto unanswered = std::make_shared<Unanswered>(state);
        std::lock_guard lock(mutex_);
        QObject* receiver = receiver_.data();
        if (receiver) {
            QMetaObject::invokeMethod(
                receiver,
                [self = this->shared_from_this(), unanswered, ask = std::move(ask)] {
                    if (self->closed_) return;
                    ++self->delivering_;
                    detail::completeWith(*unanswered->state, ask);
                    --self->delivering_;
                },
                Qt::QueuedConnection);
        }
        unanswered.reset();
        return ConsumerAnswer<T>(std::move(state));
    }

    // ---- Consumer side (its own thread only) ----

    void setHandler(std::function<void(const E&)> handler) {
        handler_ = std::move(handler);
        while (handler_ && !pending_.empty() && !closed_) {
            E event = std::move(pending_.front());
            pending_.pop_front();
            auto handler = handler_;
            ++delivering_;
            handler(event);
            --delivering_;
        }
    }

    /// The consumer stops listening: nothing more is delivered and the run behind it stops.
    void close() {
        closed_ = true;
        handler_ = nullptr;
        pending_.clear();
        gone_->advance();
        QObject* receiver = nullptr;
        {
            std::lock_guard lock(mutex_);
            receiver = receiver_.data();
            receiver_.clear();
        }
        if (!receiver) return;
        // Later when a delivery of this very receiver is on the stack (or on another thread).
        if (delivering_ == 0 && receiver->thread() == QThread::currentThread()) {
            delete receiver;
        } else {
            receiver->deleteLater();
        }
    }

private:
    void deliver(const E& event) {
        if (closed_) return;
        if (!handler_) {
            pending_.push_back(event);
            return;
        }
        auto handler = handler_;
        ++delivering_;
        handler(event);
        --delivering_;
    }

    std::mutex mutex_;
    QPointer<QObject> receiver_;
    std::atomic<bool> ended_{false};
    std::shared_ptr<ChainEpoch> gone_ = std::make_shared<ChainEpoch>();
    // Consumer thread only.
    bool closed_ = false;
    int delivering_ = 0;
    std::function<void(const E&)> handler_;
    std::deque<E> pending_;
};

/// The consumer's handle of a run's events. Move-only; destroying it (or
/// `stop()`) tells the run nobody listens any more, which stops it at its next
/// check. Use it on the thread it was made on.
template <class E>
class EventStream {
public:
    explicit EventStream(std::shared_ptr<EventChannel<E>> channel) : channel_(std::move(channel)) {}
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&& other) noexcept {
        if (this != &other) {
            stop();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    ~EventStream() { stop(); }

    /// Calls `handler` for every event, in order, through the thread's event
    /// loop; events that arrived before are handed over at once.
    void onEvent(std::function<void(const E&)> handler) {
        if (channel_) channel_->setHandler(std::move(handler));
    }

    /// Stops listening (also done by the destructor).
    void stop() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }

private:
    std::shared_ptr<EventChannel<E>> channel_;
};

}  // namespace velnor::app
