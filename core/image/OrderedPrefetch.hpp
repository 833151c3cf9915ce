#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// A worker thread could not be started while there was memory for its
/// stack: the system has no threads left.
class ThreadStartError : public Error {
public:
    ThreadStartError() : Error("Cannot start a worker thread: the system has no threads or memory left.") {}
};

/// Runs an expensive producer on dedicated threads ahead of a consumer that
/// sees the items strictly in index order. At most `width` items are being
/// produced at once, and unless the caller lets more wait (see `ahead`), at
/// most `width` produced or waiting; items i and i + width share lane
/// i % width and never overlap in time.
///
/// Each lane is one thread for the whole call, which produces the lane's
/// items one after the other, so a call never holds more threads than lanes.
namespace OrderedPrefetch {

/// Lanes for items that each hold `bytesPerItem` bytes while being produced:
/// one per usable core (loading, calibration, detection and warping all run
/// on the CPU here), as many as fit `budgetBytes`, at least 1. A size of 0 or
/// below means unknown and leaves only the core count.
int lanesFor(int processorCount, std::int64_t bytesPerItem, std::int64_t budgetBytes);

/// `lanesFor` with the active processor count and an eighth of the memory
/// this process may use.
int frameLanes(std::int64_t bytesPerItem);

namespace detail {

/// Whether the stack of a new thread (the size threads get by default) could
/// be mapped now.
bool roomForThreadStack();

/// Runs `start`, which starts one thread. A thread that cannot start for want
/// of memory for its stack is memory run out (`std::bad_alloc`); one that
/// cannot start with the memory there is tried again, as the memory may have
/// been freed meanwhile, and then is `ThreadStartError`.
template <class Start>
void startThread(Start&& start) {
    for (int attempt = 1;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::system_error&) {
            if (!roomForThreadStack()) throw std::bad_alloc();
            if (attempt == 3) throw ThreadStartError();
        }
    }
}

template <class T>
struct Lanes {
    explicit Lanes(std::size_t count) : results(count), ready(count, 0) {}
    std::mutex lock;
    std::condition_variable filled;    // a slot was filled
    std::condition_variable released;  // more items may start, or the call stopped
    std::vector<std::optional<std::variant<T, std::exception_ptr>>> results;
    std::vector<char> ready;
    std::int64_t startable = 0;  // items below this index may be started
    std::int64_t narrowings = 0;  // times the window shrank
    std::int64_t window = 0;      // items past those taken that may be started
    bool stopped = false;

    void fill(std::size_t i, std::variant<T, std::exception_ptr> result) {
        {
            std::lock_guard g(lock);
            results[i].emplace(std::move(result));
            ready[i] = 1;
        }
        filled.notify_all();
    }
};
}  // namespace detail

/// `work(index, lane) -> T` runs on a lane thread; `consume(index, T&&)`
/// runs on the calling thread in ascending order. Throws the first error met
/// in index order; returns only after every lane thread has ended. When a
/// lane thread cannot be started, the lanes already started are stopped and
/// the call throws without consuming anything: `std::bad_alloc` when there is
/// no memory for the thread's stack, `ThreadStartError` otherwise.
///
/// `ahead(taken)` runs on the calling thread before the first item and after
/// each item is taken (`taken` items so far, the last one not yet consumed):
/// it says how many items past those taken may be started, between 1 and
/// `count`, so that a consumer whose own memory grows can make the lanes hold
/// fewer items. More than `width` lets a lane go on to its next item while
/// its last one still waits for the items before it: for results that hold
/// little, one slow item then holds back no other lane. An item once allowed
/// stays allowed.
///
/// `idle(lane)` runs on a lane thread that has its next item but may not
/// start it yet, before it waits, and again each time the window narrows
/// while it waits: a lane can give back memory it keeps between items.
template <class T, class Work, class Consume, class Ahead, class Idle>
void forEach(std::int64_t count, int width, const CancellationToken& cancellation, Work work, Consume consume,
             Ahead ahead, Idle idle) {
    if (count < 1) return;
    const std::int64_t W = std::max(1, width);
    const std::int64_t laneCount = std::min(W, count);
    const auto window = [&](std::int64_t taken) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(ahead(taken)), 1, std::max(W, count));
    };
    auto lanes = std::make_shared<detail::Lanes<T>>(static_cast<std::size_t>(count));
    std::int64_t lastWindow = window(0);
    lanes->startable = std::min(lastWindow, count);
    lanes->window = lastWindow;

    auto stop = [&] {
        {
            std::lock_guard g(lanes->lock);
            lanes->stopped = true;
        }
        lanes->released.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(laneCount));
    try {
        for (std::int64_t lane = 0; lane < laneCount; ++lane) {
            detail::startThread([&] {
            threads.emplace_back([lanes, lane, W, laneCount, count, &cancellation, &work, &idle] {
                for (std::int64_t i = lane; i < count; i += W) {
                    bool stopped = false;
                    bool alone = false;
                    {
                        std::unique_lock g(lanes->lock);
                        std::int64_t idledAt = -1;
                        while (!lanes->stopped && i >= lanes->startable) {
                            if (idledAt != lanes->narrowings) {
                                idledAt = lanes->narrowings;
                                g.unlock();
                                idle(static_cast<int>(lane));
                                g.lock();
                                continue;
                            }
                            lanes->released.wait(g);
                        }
                        stopped = lanes->stopped;
                        alone = lanes->window <= 1 && laneCount > 1;
                    }
                    // The consumer has left: nobody takes this item or any later one.
                    if (stopped) break;
                    if (cancellation.isCancelled()) {
                        lanes->fill(static_cast<std::size_t>(i), std::make_exception_ptr(CancellationError()));
                        continue;
                    }
                    // Blocks freed on any item but the last can serve a later
                    // one, whichever lane takes it; a lane the window leaves
                    // to work alone, the others held back for the consumer's
                    // room, keeps none: that room is the consumer's.
                    const bool moreToCome = i + 1 < count && !alone;
                    if (!moreToCome) releaseKeptBlocks();
                    try {
                        const ParallelRows::LaneAtWork atWork(moreToCome);
                        lanes->fill(static_cast<std::size_t>(i),
                                    std::variant<T, std::exception_ptr>(std::in_place_index<0>,
                                                                        work(i, static_cast<int>(lane))));
                    } catch (...) {
                        lanes->fill(static_cast<std::size_t>(i), std::current_exception());
                    }
                }
                // The last lane out leaves no blocks kept.
                releaseKeptBlocks();
            });
            });
        }
    } catch (...) {
        // `ThreadStartError` or memory run out.
        stop();
        for (auto& t : threads) t.join();
        throw;
    }

    std::exception_ptr failure;
    for (std::int64_t j = 0; j < count; ++j) {
        std::variant<T, std::exception_ptr> result = std::exception_ptr();
        {
            std::unique_lock g(lanes->lock);
            lanes->filled.wait(g, [&] { return lanes->ready[static_cast<std::size_t>(j)] != 0; });
            result = std::move(*lanes->results[static_cast<std::size_t>(j)]);
            lanes->results[static_cast<std::size_t>(j)].reset();
        }
        if (result.index() == 1) {
            failure = std::get<1>(result);
            break;
        }
        try {
            const std::int64_t w = window(j + 1);
            const std::int64_t allowed = std::min(count, j + 1 + w);
            bool wake = false;
            {
                std::lock_guard g(lanes->lock);
                if (allowed > lanes->startable) {
                    lanes->startable = allowed;
                    wake = true;
                }
                if (w < lastWindow) {
                    ++lanes->narrowings;
                    wake = true;
                }
                lanes->window = w;
            }
            lastWindow = w;
            if (wake) lanes->released.notify_all();
            consume(j, std::move(std::get<0>(result)));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    stop();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

/// `forEach` without an idle step.
template <class T, class Work, class Consume, class Ahead>
void forEach(std::int64_t count, int width, const CancellationToken& cancellation, Work work, Consume consume,
             Ahead ahead) {
    forEach<T>(count, width, cancellation, std::move(work), std::move(consume), std::move(ahead), [](int) {});
}

/// `forEach` with `width` items started ahead at all times.
template <class T, class Work, class Consume>
void forEach(std::int64_t count, int width, const CancellationToken& cancellation, Work work, Consume consume) {
    forEach<T>(count, width, cancellation, std::move(work), std::move(consume),
               [width](std::int64_t) { return std::max(1, width); });
}

}  // namespace OrderedPrefetch
}  // namespace velnor
