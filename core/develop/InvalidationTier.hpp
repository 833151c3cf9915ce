#pragma once
#include <optional>

namespace velnor {

/// How deep a recipe change reaches into a development; each tier includes
/// everything below it. Ordered by raw value (`<`, `>` compare depths).
enum class InvalidationTier : int {
    /// Nothing to redo.
    none = 0,
    /// Apply the solved stretch, star light, palette and cosmetics to the kept layers again.
    applyOnly = 1,
    /// Solve the stretch from the kept statistics, then apply.
    solve = 2,
    /// Collect the stretch statistics of the kept layers, then solve and apply.
    statistics = 3,
    /// Cut the layers to the new crop when the kept layers cover it; otherwise rebuild them.
    crop = 4,
    /// Build the layers from the tool input again.
    layers = 5,
    /// Redo the recipe's own sky fit and the sky-fit change, then the layers.
    skyFit = 6,
    /// Turn the master and redo the whole sky-frames stage, then everything after.
    background = 7,
};

namespace InvalidationTiers {
/// The tier of a raw value 0...7; nothing for any other value.
std::optional<InvalidationTier> fromRawValue(long long rawValue);
/// The raw value (0...7).
constexpr int rawValue(InvalidationTier tier) { return static_cast<int>(tier); }
}  // namespace InvalidationTiers

}  // namespace velnor
