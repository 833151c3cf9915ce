/*
 * Turns a raw number into a tier, checking the range before the cast.
 */
#include "core/develop/InvalidationTier.hpp"

namespace velnor {

std::optional<InvalidationTier> InvalidationTiers::fromRawValue(long long rawValue) {
    if (rawValue < 0 || rawValue > 7) return std::nullopt;
    return static_cast<InvalidationTier>(rawValue);
}

}  // namespace velnor
