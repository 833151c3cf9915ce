#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/Error.hpp"
#include "core/util/CancellationToken.hpp"

namespace velnor {

/// How many cores a row loop uses.
enum class Parallelism { full, half, single };

/// The platform's active processor count (at least 1).
int activeProcessorCount();

/// The one row-parallel loop of the library. Rows are cut into chunks of
/// `max(1, minimumRowsPerChunk)` rows; each worker takes the next chunk not
/// yet taken, in ascending order, until none is left; the token is polled
/// before each chunk and once after the loop.
namespace ParallelRows {

/// Core loop: returns true when it completed, false when it was cancelled.
/// `body(begin, end)` handles the half-open row range.
bool chunkedPerform(std::int64_t rows, std::int64_t minimumRowsPerChunk, const CancellationToken& cancellation,
                    Parallelism parallelism, const std::function<void(std::int64_t, std::int64_t)>& body);

/// Worker count the loop would use for `chunks` chunks at the given level and core count.
int workerCount(Parallelism parallelism, std::int64_t chunks, int processorCount);

/// Marks the calling thread as a frame lane at work (a thread preparing a
/// whole frame side by side with others) for as long as the scope lives.
/// While lanes at work fill every core, a small row loop called on one of
/// them runs on the lane's own thread: handing a few chunks to workers that
/// are all busy with other lanes' frames costs more than it gains. Large
/// loops, and every loop once some lanes have finished or wait, spread as
/// usual. The chunks, and what each computes, are the same either way.
///
/// A lane on an item with more to come keeps the large blocks it frees for
/// the items lanes have yet to start (see `ZeroedMemory`); on the last item
/// there is nothing to keep them for.
class LaneAtWork {
public:
    explicit LaneAtWork(bool moreToCome = true);
    ~LaneAtWork();
    LaneAtWork(const LaneAtWork&) = delete;
    LaneAtWork& operator=(const LaneAtWork&) = delete;

    /// Whether the calling thread is a lane at work.
    static bool onThisThread() noexcept;
    /// Whether the calling thread is a lane at work with more items to come.
    static bool moreToComeOnThisThread() noexcept;
    /// Lanes at work in the process with more items to come.
    static int withMoreToCome() noexcept;

private:
    bool moreBefore_;
    bool moreToCome_;
};

/// Workers for a loop of `chunks` chunks that would use `workers`, called on
/// a lane while `lanes` lanes are at work: 1 when the lanes fill all
/// `processorCount` cores and the loop has at most two chunks a core,
/// otherwise `workers`.
int laneWorkerCount(int workers, std::int64_t chunks, int lanes, int processorCount);

/// Row loop over the whole of `source` (read only) and `destination` (written
/// by row). Throws `CancellationError` when cancelled.
template <class S, class D, class Body>
void map(std::span<const S> source, std::span<D> destination, std::int64_t rows, const CancellationToken& cancellation,
         std::int64_t minimumRowsPerChunk, Parallelism parallelism, Body&& body) {
    bool done = chunkedPerform(rows, minimumRowsPerChunk, cancellation, parallelism,
                               [&](std::int64_t b, std::int64_t e) { body(source, destination, b, e); });
    if (!done) throw CancellationError();
}

/// As `map`, never cancelled.
template <class S, class D, class Body>
void map(std::span<const S> source, std::span<D> destination, std::int64_t rows, std::int64_t minimumRowsPerChunk,
         Parallelism parallelism, Body&& body) {
    chunkedPerform(rows, minimumRowsPerChunk, CancellationToken::none, parallelism,
                   [&](std::int64_t b, std::int64_t e) { body(source, destination, b, e); });
}

/// Two writable arrays, always at full parallelism. Throws `CancellationError` when cancelled.
template <class A, class B, class Body>
void map2(std::span<A> destination, std::span<B> and_, std::int64_t rows, const CancellationToken& cancellation,
          std::int64_t minimumRowsPerChunk, Body&& body) {
    bool done = chunkedPerform(rows, minimumRowsPerChunk, cancellation, Parallelism::full,
                               [&](std::int64_t b, std::int64_t e) { body(destination, and_, b, e); });
    if (!done) throw CancellationError();
}

template <class A, class B, class Body>
void map2(std::span<A> destination, std::span<B> and_, std::int64_t rows, std::int64_t minimumRowsPerChunk, Body&& body) {
    chunkedPerform(rows, minimumRowsPerChunk, CancellationToken::none, Parallelism::full,
                   [&](std::int64_t b, std::int64_t e) { body(destination, and_, b, e); });
}

/// Read-only source, raw byte destination, never cancelled.
template <class S, class Body>
void mapRaw(std::span<const S> source, void* destination, std::int64_t rows, std::int64_t minimumRowsPerChunk,
            Parallelism parallelism, Body&& body) {
    chunkedPerform(rows, minimumRowsPerChunk, CancellationToken::none, parallelism,
                   [&](std::int64_t b, std::int64_t e) { body(source, destination, b, e); });
}

/// Convenience: a plain range loop for code that captures its own views.
/// Throws `CancellationError` when cancelled.
void forRows(std::int64_t rows, std::int64_t minimumRowsPerChunk, const CancellationToken& cancellation,
             Parallelism parallelism, const std::function<void(std::int64_t, std::int64_t)>& body);

}  // namespace ParallelRows
}  // namespace velnor
