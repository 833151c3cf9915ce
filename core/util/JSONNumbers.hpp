#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/JSONCodingError.hpp"

namespace velnor {

/// Strict reading of JSON numbers: booleans and strings never count as
/// numbers, and an integer must fit a 64-bit signed integer exactly.
namespace JSONNumbers {

/// An integer, or an integral finite number within the 64-bit signed range; nothing otherwise.
std::optional<std::int64_t> integer(const nlohmann::json& value);
/// Any JSON number as a double; nothing for any other kind of value.
std::optional<double> real(const nlohmann::json& value);

/// The one way the recipe, stack record and project readers take a whole
/// number. `what` names the file's value ("The stack record's \"masterWidth\"
/// value"). Anything that is not a number throws `E` of kind typeMismatch
/// ("… is not a number."); a fraction or a number outside the 64-bit signed
/// range throws `E` of kind dataCorrupted ("… is not a whole number within the
/// 64-bit range."). `E` is `JSONCodingError` or one of its kinds of error.
template <class E = JSONCodingError>
std::int64_t checkedInteger(const nlohmann::json& value, const std::string& what) {
    if (!value.is_number()) throw E(JSONCodingError::Kind::typeMismatch, what + " is not a number.");
    const auto n = integer(value);
    if (!n) throw E(JSONCodingError::Kind::dataCorrupted, what + " is not a whole number within the 64-bit range.");
    return *n;
}

}  // namespace JSONNumbers
}  // namespace velnor
