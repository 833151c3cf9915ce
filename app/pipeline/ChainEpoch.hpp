#pragma once
#include <atomic>
#include <cstdint>
#include <limits>

#include "core/Error.hpp"

namespace velnor::app {

/// A counter that makes stale work stop: work remembers the value it started
/// under (a generation) and is stale once the counter has moved on. The value
/// starts at 0 and only ever grows by one; safe from any thread.
class ChainEpoch {
public:
    ChainEpoch() = default;
    ChainEpoch(const ChainEpoch&) = delete;
    ChainEpoch& operator=(const ChainEpoch&) = delete;

    /// Adds one and returns the new value.
    std::int64_t advance() {
        std::int64_t old = value_.load();
        do {
            if (old == std::numeric_limits<std::int64_t>::max())
                throw PreconditionError("The chain epoch cannot advance any further.");
        } while (!value_.compare_exchange_weak(old, old + 1));
        return old + 1;
    }

    /// The value now.
    std::int64_t current() const { return value_.load(); }

private:
    std::atomic<std::int64_t> value_{0};
};

}  // namespace velnor::app
