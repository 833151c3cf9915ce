/*
 * Gives UTC offsets for a fixed or the local zone, and lets a replaceable provider, guarded by a
 * mutex, decide which zone counts as current.
 */
#include "core/util/TimeZone.hpp"

#include <mutex>

namespace velnor {
namespace {

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<TimeZone()>& provider() {
    static std::function<TimeZone()> current;
    return current;
}

}  // namespace

std::optional<TimeZone> TimeZone::fixed(std::chrono::seconds offset) {
    // Both ends are allowed: 18 hours passes, one second more does not.
    if (offset > maximumOffset || offset < -maximumOffset) return std::nullopt;
    return TimeZone(offset);
}

TimeZone TimeZone::local() { return TimeZone(std::nullopt); }

TimeZone TimeZone::current() {
    std::function<TimeZone()> installed;
    {
        // Only the copy is made under the lock; the provider runs outside it, so it may itself
        // call setCurrentProvider() without deadlock.
        std::lock_guard lock(providerMutex());
        installed = provider();
    }
    return installed ? installed() : local();
}

void TimeZone::setCurrentProvider(std::function<TimeZone()> replacement) {
    std::lock_guard lock(providerMutex());
    provider() = std::move(replacement);
}

std::chrono::seconds TimeZone::offset(Date at) const {
    if (fixedOffset_) return *fixedOffset_;
    return IsoDate::localOffset(at);
}

}  // namespace velnor
