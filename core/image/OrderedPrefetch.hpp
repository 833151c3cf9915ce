#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/image/Parallel.hpp"

namespace velnor {

/// Runs an expensive producer on dedicated threads ahead of a consumer that
/// sees the items strictly in index order. At most `width` items are being
/// produced or waiting at once; items i and i + width share lane i % width and
/// never overlap in time.
namespace OrderedPrefetch {

/// `min(4, max(1, activeProcessorCount / 3))`.
int frameWidth();
/// The same rule for a given core count.
int frameWidthFor(int processorCount);

namespace detail {
template <class T>
struct Slots {
    explicit Slots(std::size_t count) : results(count), ready(count, false) {}
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::optional<std::variant<T, std::exception_ptr>>> results;
    std::vector<bool> ready;
    bool stopped = false;
    int running = 0;

    void fill(std::size_t i, std::variant<T, std::exception_ptr> result) {
        std::lock_guard g(lock);
        results[i].emplace(std::move(result));
        ready[i] = true;
        cv.notify_all();
    }
};
}  // namespace detail

/// `work(index, lane) -> T` runs on a producer thread; `consume(index, T&&)`
/// runs on the calling thread in ascending order. Throws the first error met
/// in index order; returns only after every started producer has finished.
template <class T, class Work, class Consume>
void forEach(std::int64_t count, int width, const CancellationToken& cancellation, Work work, Consume consume) {
    if (count < 1) return;
    const int W = std::max(1, width);
    auto slots = std::make_shared<detail::Slots<T>>(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));

    auto start = [&](std::int64_t i) {
        {
            std::lock_guard g(slots->lock);
            ++slots->running;
        }
        threads.emplace_back([slots, i, W, &cancellation, &work] {
            bool stopped;
            {
                std::lock_guard g(slots->lock);
                stopped = slots->stopped;
            }
            if (stopped || cancellation.isCancelled()) {
                slots->fill(static_cast<std::size_t>(i), std::make_exception_ptr(CancellationError()));
            } else {
                try {
                    slots->fill(static_cast<std::size_t>(i), std::variant<T, std::exception_ptr>(
                                                                 std::in_place_index<0>, work(i, static_cast<int>(i % W))));
                } catch (...) {
                    slots->fill(static_cast<std::size_t>(i), std::current_exception());
                }
            }
            std::lock_guard g(slots->lock);
            --slots->running;
            slots->cv.notify_all();
        });
    };

    std::exception_ptr failure;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(W, count); ++i) start(i);
    for (std::int64_t j = 0; j < count; ++j) {
        std::variant<T, std::exception_ptr> result = std::exception_ptr();
        {
            std::unique_lock g(slots->lock);
            slots->cv.wait(g, [&] { return slots->ready[j]; });
            result = std::move(*slots->results[j]);
            slots->results[j].reset();
        }
        if (result.index() == 1) {
            failure = std::get<1>(result);
            break;
        }
        if (j + W < count) start(j + W);
        try {
            consume(j, std::move(std::get<0>(result)));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    {
        std::lock_guard g(slots->lock);
        slots->stopped = true;
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace OrderedPrefetch
}  // namespace velnor
