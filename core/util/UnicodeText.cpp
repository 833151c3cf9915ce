/*
 * Classifies and upper-cases single code points: spaces by a fixed list, ASCII by plain
 * comparisons, and other characters through the C library's tables in a UTF-8 locale of its own,
 * so setlocale() has no influence.
 */
#include "core/util/UnicodeText.hpp"

#include <locale.h>
#include <wctype.h>

namespace velnor::UnicodeText {

namespace {

/// The built-in UTF-8 character tables of the C library, independent of the
/// process locale; null when the system has none.
locale_t unicodeLocale() {
    // Created once on first use and never freed; the second spelling is tried only when the first
    // is not found.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

constexpr bool isAsciiAlnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

}  // namespace

bool isLetterOrNumber(char32_t c) {
    if (c < 0x80) return isAsciiAlnum(c);
    const locale_t locale = unicodeLocale();
    if (!locale) return false;
    return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool isSpaceSeparator(char32_t c) {
    // Tab and newline are not in this category, while the no-break space 0xA0 is.
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t upperCased(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 32 : c;
    const locale_t locale = unicodeLocale();
    if (!locale) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

}  // namespace velnor::UnicodeText
