#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

/// Small, locale-independent Unicode helpers for names and paths held as UTF-8.
namespace UnicodeText {

/// The code points of well-formed UTF-8 (no surrogates, no overlong forms); nothing for anything else.
std::optional<std::u32string> decodeUtf8(std::string_view text);
/// The UTF-8 form of the code points.
std::string encodeUtf8(std::u32string_view text);

/// Whether Unicode classes the code point as a letter or a number (digits of any script included).
/// Without the system's Unicode character tables only ASCII letters and digits count.
bool isLetterOrNumber(char32_t c);
/// Whether the code point is a Unicode space separator (general category Zs).
bool isSpaceSeparator(char32_t c);
/// The simple upper-case mapping of the code point (itself when it has none).
char32_t upperCased(char32_t c);

}  // namespace UnicodeText
}  // namespace velnor
