/*
 * Reads JSON values as numbers by their stored type, without converting from other kinds, and
 * answers with an empty optional where the value does not fit.
 */
#include "core/util/JSONNumbers.hpp"

#include <cmath>
#include <limits>

namespace velnor::JSONNumbers {

std::optional<std::int64_t> integer(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // A larger unsigned value would turn negative in the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            // 2^63 is exactly representable; the valid range is [-2^63, 2^63).
            constexpr double limit = 9223372036854775808.0;
            // 3.0 passes as 3, while 3.5 gives nothing. The range must be tested before the cast,
            // which is undefined for a double outside it.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -limit || d >= limit) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        default: return std::nullopt;
    }
}

std::optional<double> real(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace velnor::JSONNumbers
