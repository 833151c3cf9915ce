#include "core/image/Parallel.hpp"

#include "core/image/ResourceLimits.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace velnor {

int activeProcessorCount() {
    // The CPUs of the affinity mask within the cgroup's quota, read once.
    static const int count = ResourceLimits::detectProcessorCount();
    return count;
}

namespace ParallelRows {

int workerCount(Parallelism parallelism, std::int64_t chunks, int processorCount) {
    std::int64_t workers = 1;
    switch (parallelism) {
        case Parallelism::full: workers = processorCount; break;
        case Parallelism::half: workers = processorCount < 2 ? 1 : processorCount / 2; break;
        case Parallelism::single: workers = 1; break;
    }
    return static_cast<int>(std::max<std::int64_t>(1, std::min(workers, chunks)));
}

namespace {

/// Lanes at work in the process, and how many lane scopes this thread is in.
std::atomic<int> lanesAtWork{0};
std::atomic<int> lanesWithMoreToCome{0};
thread_local int laneScopes = 0;
thread_local bool laneMoreToCome = false;

}  // namespace

LaneAtWork::LaneAtWork(bool moreToCome) : moreBefore_(laneMoreToCome), moreToCome_(moreToCome) {
    ++laneScopes;
    laneMoreToCome = moreToCome;
    lanesAtWork.fetch_add(1, std::memory_order_relaxed);
    if (moreToCome) lanesWithMoreToCome.fetch_add(1, std::memory_order_relaxed);
}

LaneAtWork::~LaneAtWork() {
    if (moreToCome_) lanesWithMoreToCome.fetch_sub(1, std::memory_order_relaxed);
    lanesAtWork.fetch_sub(1, std::memory_order_relaxed);
    laneMoreToCome = moreBefore_;
    --laneScopes;
}

bool LaneAtWork::onThisThread() noexcept { return laneScopes > 0; }

bool LaneAtWork::moreToComeOnThisThread() noexcept { return laneScopes > 0 && laneMoreToCome; }

int LaneAtWork::withMoreToCome() noexcept { return lanesWithMoreToCome.load(std::memory_order_relaxed); }

int laneWorkerCount(int workers, std::int64_t chunks, int lanes, int processorCount) {
    const int cores = std::max(1, processorCount);
    return lanes >= cores && chunks <= 2 * static_cast<std::int64_t>(cores) ? 1 : workers;
}

namespace {

// A small fixed pool of worker threads for fork-join loops. Workers are kept
// across calls; a call offers W-1 helpers to the pool and works itself. The
// work is shared out by the tasks themselves (each takes the next piece until
// none is left), so once the caller's own task returns nothing is left to
// start: helpers still queued then are dropped, and only helpers already at
// work are waited for.
class Pool {
public:
    static Pool& shared() {
        static Pool pool(std::max(1, activeProcessorCount() - 1));
        return pool;
    }

    void run(int workers, const std::function<void(int)>& task) {
        // The calling thread is worker 0; the others go to the pool. The join
        // state is shared with every queued helper, so it outlives whichever
        // side finishes last, whatever thread the caller is.
        struct Join {
            int running = 0;
            bool closed = false;  // the caller is done: helpers not yet started stay out
            std::mutex mutex;
            std::condition_variable cv;
            std::exception_ptr failure;  // the first exception a chunk body threw
        };
        auto join = std::make_shared<Join>();
        const std::function<void(int)>* body = &task;
        {
            std::lock_guard lock(mutex_);
            for (int w = 1; w < workers; ++w) {
                queue_.push_back([join, body, w] {
                    {
                        std::lock_guard l(join->mutex);
                        if (join->closed) return;
                        ++join->running;
                    }
                    std::exception_ptr thrown;
                    try {
                        (*body)(w);
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    std::lock_guard l(join->mutex);
                    if (thrown && !join->failure) join->failure = thrown;
                    if (--join->running == 0 && join->closed) join->cv.notify_all();
                });
            }
        }
        // As many workers are woken as there are helpers: a loop of a few
        // chunks leaves the rest of the pool asleep.
        if (workers - 1 >= static_cast<int>(threads_.size()))
            cv_.notify_all();
        else
            for (int w = 1; w < workers; ++w) cv_.notify_one();
        std::exception_ptr failure;
        try {
            task(0);
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock l(join->mutex);
        join->closed = true;
        join->cv.wait(l, [&] { return join->running == 0; });
        if (!failure) failure = join->failure;
        l.unlock();
        if (failure) std::rethrow_exception(failure);
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    // A worker that cannot be started (no threads or address space left) is
    // simply missing: callers help with queued work, so every loop still
    // finishes, on fewer threads.
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) {
            try {
                startWorker();
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    void startWorker() {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                    if (stopping_ && queue_.empty()) return;
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                job();
            }
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace

bool chunkedPerform(std::int64_t rows, std::int64_t minimumRowsPerChunk, const CancellationToken& cancellation,
                    Parallelism parallelism, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (rows <= 0) return true;
    const std::int64_t c = std::max<std::int64_t>(1, minimumRowsPerChunk);
    const std::int64_t n = (rows + c - 1) / c;
    int workers = workerCount(parallelism, n, activeProcessorCount());
    if (laneScopes > 0 && workers >= 2)
        workers = laneWorkerCount(workers, n, lanesAtWork.load(std::memory_order_relaxed), activeProcessorCount());
    auto runChunk = [&](std::int64_t k) {
        if (cancellation.isCancelled()) return;
        body(k * c, std::min(k * c + c, rows));
    };
    if (workers >= 2) {
        // Each worker takes the next chunk not yet taken, so a worker that
        // starts late, or is held up, leaves its share to the others.
        std::atomic<std::int64_t> next{0};
        Pool::shared().run(workers, [&](int) {
            for (std::int64_t k = next.fetch_add(1, std::memory_order_relaxed); k < n;
                 k = next.fetch_add(1, std::memory_order_relaxed))
                runChunk(k);
        });
    } else {
        for (std::int64_t k = 0; k < n; ++k) runChunk(k);
    }
    return !cancellation.isCancelled();
}

void forRows(std::int64_t rows, std::int64_t minimumRowsPerChunk, const CancellationToken& cancellation,
             Parallelism parallelism, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (!chunkedPerform(rows, minimumRowsPerChunk, cancellation, parallelism, body)) throw CancellationError();
}

}  // namespace ParallelRows
}  // namespace velnor
