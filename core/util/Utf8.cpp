/*
 * Converts between UTF-8 bytes and code points. decode() is strict and gives up on the first
 * malformed sequence, while decodeLossy() puts U+FFFD in its place and goes on. repaired() chains
 * decodeLossy() and encode(), so well-formed text comes back unchanged and broken text comes back
 * valid.
 */
#include "core/util/Utf8.hpp"

namespace velnor::Utf8 {

std::optional<std::u32string> decode(std::string_view text) {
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
        // The smallest value that needs this length; anything lower is an overlong form.
        char32_t minimum = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, c = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, c = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, c = b0 & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const unsigned char b = byte(i + static_cast<std::size_t>(k));
            if ((b & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends
            // as 0x20AC.
            c = (c << 6) | (b & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 gives the surrogate
        // 0xD800; F5 80 80 80 gives 0x140000, past the last code point.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::u32string decodeLossy(std::span<const std::byte> bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = at(i);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        char32_t value = 0;
        // C0 and C1 are left out because they could only start overlong forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            value = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            value = b0 & 0x0F;
            // Narrowing the second byte does the work of the value check in decode(): after E0
            // anything below A0 would be overlong, and after ED anything above 9F a surrogate. F0
            // and F4 below are limited likewise, against overlong forms and values past 0x10FFFF.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            value = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool valid = true;
        for (int k = 0; k < need; ++k, ++j) {
            const unsigned char lower = k == 0 ? lo : 0x80;
            const unsigned char upper = k == 0 ? hi : 0xBF;
            if (j >= n || at(j) < lower || at(j) > upper) {
                valid = false;
                break;
            }
            value = (value << 6) | (at(j) & 0x3F);
        }
        // A broken sequence yields one replacement for its valid prefix and
        // decoding resumes at the offending byte.
        out.push_back(valid ? value : U'\uFFFD');
        // For E2 82 41, `j` stops at 41: one U+FFFD comes out and the next round reads 41 as `A`.
        // `j` is at least i + 1, so the loop always advances.
        i = j;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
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

std::string repaired(std::string_view text) {
    return encode(decodeLossy(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size())));
}

}  // namespace velnor::Utf8
