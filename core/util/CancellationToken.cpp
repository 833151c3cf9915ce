/*
 * Links a cancel flag to the tokens that poll it: the source sets one shared atomic, and each
 * token it hands out reads that same atomic through a stored check.
 */
#include "core/util/CancellationToken.hpp"

namespace velnor {

CancellationToken::CancellationToken(std::function<bool()> check) : check_(std::move(check)) {}

const CancellationToken CancellationToken::none{std::function<bool()>([] { return false; })};

CancellationSource::CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
void CancellationSource::cancel() { flag_->store(true, std::memory_order_relaxed); }
bool CancellationSource::isCancelled() const { return flag_->load(std::memory_order_relaxed); }
CancellationToken CancellationSource::token() const {
    // The lambda captures its own reference to the flag, so a token keeps working after its source
    // is gone.
    auto flag = flag_;
    return CancellationToken([flag] { return flag->load(std::memory_order_relaxed); });
}

}  // namespace velnor
