#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "core/Error.hpp"

namespace velnor {

/// What long work polls to learn whether it should stop. The check may be
/// called from many threads at once and must be cheap.
class CancellationToken {
public:
    explicit CancellationToken(std::function<bool()> check);

    /// Calls the check once.
    bool isCancelled() const { return check_ ? check_() : false; }
    /// Throws `CancellationError` when the check answers true.
    void checkCancellation() const {
        if (isCancelled()) throw CancellationError();
    }
    /// The shared token that never cancels.
    static const CancellationToken none;

private:
    std::function<bool()> check_;
};

/// A token plus the flag behind it: handy for callers that cancel by hand.
class CancellationSource {
public:
    CancellationSource();
    void cancel();
    bool isCancelled() const;
    CancellationToken token() const;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace velnor
