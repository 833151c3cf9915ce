#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

/// Small, locale-independent Unicode helpers for names and paths held as UTF-8.
namespace UnicodeText {


/// Whether Unicode classes the code point as a letter or a number (digits of any script included).
/// Without the system's Unicode character tables only ASCII letters and digits count.
bool isLetterOrNumber(char32_t c);
/// Whether the code point is a Unicode space separator (general category Zs).
bool isSpaceSeparator(char32_t c);
/// The simple upper-case mapping of the code point (itself when it has none).
char32_t upperCased(char32_t c);

}  // namespace UnicodeText
}  // namespace velnor
