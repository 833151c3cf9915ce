#pragma once
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace velnor {

/// Strict reading of JSON numbers: booleans and strings never count as
/// numbers, and an integer must fit a 64-bit signed integer exactly.
namespace JSONNumbers {

/// An integer, or an integral finite number within the 64-bit signed range; nothing otherwise.
std::optional<std::int64_t> integer(const nlohmann::json& value);
/// Any JSON number as a double; nothing for any other kind of value.
std::optional<double> real(const nlohmann::json& value);

}  // namespace JSONNumbers
}  // namespace velnor
