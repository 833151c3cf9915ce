/*
 * Converts text between UTF-8 and code points, and classifies or upper-cases single code points.
 * Decoding is strict and gives up on the first malformed sequence. The character queries answer
 * ASCII directly and ask a shared C library locale about the rest, so they work the same whatever
 * locale the process has set.
 */
#include "core/develop/UnicodeText.hpp"

#include <locale.h>
#include <wctype.h>

namespace velnor::UnicodeText {

namespace {

/// The built-in UTF-8 character tables of the C library, independent of the
/// process locale; null when the system has none.
locale_t unicodeLocale() {
    // Opened once, on first use, and kept for the life of the process; a failed lookup is
    // remembered as null too. Two spellings are tried because systems differ in the name.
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

std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        // The lead byte gives the length and the first payload bits. For E2 82 AC the length is 3
        // and c goes 0x2, 0x82, 0x20AC, which passes the minimum of 0x800.
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, c = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, c = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, c = b0 & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up ends here.
            return std::nullopt;
        }
        // Checked before the loop so that byte() never reads past the end of a truncated sequence.
        if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const unsigned char b = byte(i + static_cast<std::size_t>(k));
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool isLetterOrNumber(char32_t c) {
    if (c < 0x80) return isAsciiAlnum(c);
    const locale_t locale = unicodeLocale();
    if (!locale) return false;
    return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool isSpaceSeparator(char32_t c) {
    // Tab and newline are control characters, not separators, and give false; so does the
    // zero-width space U+200B, just past the range.
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t upperCased(char32_t c) {
    // One code point in, one out, so a letter whose capital form needs two, such as ß, is not
    // expanded.
    if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 32 : c;
    const locale_t locale = unicodeLocale();
    if (!locale) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

}  // namespace velnor::UnicodeText
