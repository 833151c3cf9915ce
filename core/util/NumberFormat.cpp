/*
 * Turns floating-point numbers into text and back without consulting the locale, through the
 * standard character conversions and fmt.
 */
#include "core/util/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace velnor::NumberFormat {

namespace {
template <class T>
std::string shortestImpl(T value) {
    // Handled first so that a NaN's sign bit never shows in the text.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}
}  // namespace

std::string shortest(double value) { return shortestImpl(value); }
// Stays in single precision: 0.1f gives "0.1", whereas widened to double it would need many more
// digits.
std::string shortest(float value) { return shortestImpl(value); }

std::string fixed(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

bool parseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // One optional sign only: "+-5" is not a number.
    if (*begin == '+' && begin + 1 < end && begin[1] != '-') ++begin;
    // `from_chars` accepts no leading '+', hence the skip above. Requiring the end pointer refuses
    // trailing text such as "1.5x".
    auto result = std::from_chars(begin, end, out);
    return result.ec == std::errc() && result.ptr == end;
}

}  // namespace velnor::NumberFormat
