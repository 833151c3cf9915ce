#pragma once
#include <cstdint>

namespace velnor::RecipeFile {

/// The largest recipe file that is read, and the most JSON values it may hold:
/// a recipe takes a few kilobytes and each sky sample about forty bytes, so
/// tens of thousands of samples fit. A file past either bound is refused as
/// too large before it costs much memory or time.
inline constexpr std::uintmax_t byteLimit = std::uintmax_t{4} << 20;
inline constexpr std::uint64_t valueLimit = std::uint64_t{512} << 10;

}  // namespace velnor::RecipeFile
