#pragma once
#include <string>

namespace velnor::test {

/// A raw FITS header card: keyword padded to 8, "= " and the value text, blanks to 80.
inline std::string card(const std::string& keyword, const std::string& value) {
    std::string text = keyword;
    text.resize(8, ' ');
    text += "= " + value;
    text.resize(80, ' ');
    return text;
}

/// Any text as one card, padded with blanks to 80 characters.
inline std::string rawCard(std::string text) {
    text.resize(80, ' ');
    return text;
}

/// Pads to a whole number of 2880-byte blocks with `fill`.
inline std::string padTo2880(std::string text, char fill) {
    text.resize((text.size() + 2879) / 2880 * 2880, fill);
    return text;
}

}  // namespace velnor::test
