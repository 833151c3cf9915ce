#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

/// Low-level helpers shared by the FITS readers: file bytes, card text and
/// range-checked numbers. Not meant for use outside the FITS code.
namespace FITSText {

inline constexpr std::size_t blockLength = 2880;
inline constexpr std::size_t cardLength = 80;
inline constexpr std::size_t cardsPerBlock = blockLength / cardLength;

/// A whole file held in memory.
struct FileBytes {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
    std::span<const std::byte> bytes() const { return {data.get(), size}; }
};

/// Reads the whole file. Throws `std::filesystem::filesystem_error` with the
/// system's error when the file cannot be opened or read.
FileBytes readWholeFile(const std::filesystem::path& path);

/// The text without leading and trailing blanks and tabs.
std::u32string_view trimmed(std::u32string_view text);

/// An integer written as an optional sign and decimal digits only, which must
/// fit in a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> parseInteger(std::string_view text);
/// A decimal floating-point number (C locale, whole text); nothing otherwise.
std::optional<double> parseNumber(std::string_view text);

/// a × b and a + b when they fit in a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> checkedMultiply(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b);

}  // namespace FITSText
}  // namespace velnor
