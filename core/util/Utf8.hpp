#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

/// UTF-8 coding shared by every reader of outside text.
namespace Utf8 {

/// The code points of well-formed UTF-8 (no surrogates, no overlong forms); nothing for anything else.
std::optional<std::u32string> decode(std::string_view text);
/// Decodes bytes as UTF-8; every maximal invalid sequence becomes U+FFFD.
std::u32string decodeLossy(std::span<const std::byte> bytes);
/// The UTF-8 form of the code points.
std::string encode(std::u32string_view text);
/// The text with every invalid sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace Utf8
}  // namespace velnor
