#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::test {

/// Header cards in the order they are added, each already laid out as one
/// 80-character card in the fixed format: keyword in columns 1-8, "= " in 9-10,
/// numbers and logicals right-justified to column 30, strings in single quotes
/// (at least 8 characters inside, quotes doubled), then " / " and the comment.
/// Keywords are 1-8 upper-case letters, digits, "-" or "_"; texts are printable
/// ASCII. Anything else is a `PreconditionError`, as is a non-finite number.
class FitsHeader {
public:
    FitsHeader& addString(std::string_view keyword, std::string_view value, std::string_view comment = {});
    FitsHeader& addInteger(std::string_view keyword, std::int64_t value, std::string_view comment = {});
    /// The shortest text that reads back to the same double, always with a
    /// decimal point or an exponent ("120.0", "4.63", "1E-07").
    FitsHeader& addReal(std::string_view keyword, double value, std::string_view comment = {});
    FitsHeader& addLogical(std::string_view keyword, bool value, std::string_view comment = {});
    /// A COMMENT card (no value indicator).
    FitsHeader& addComment(std::string_view text);

    const std::vector<std::string>& cards() const { return cards_; }

private:
    FitsHeader& addValue(std::string_view keyword, const std::string& valueField, std::string_view comment);
    std::vector<std::string> cards_;
};

/// A small writer of primary-array FITS files for tests, benchmarks and the
/// sample night: 16-bit unsigned data stored as BITPIX 16 with BZERO 32768.
namespace FitsFileWriter {

/// The header blocks: SIMPLE, BITPIX 16, NAXIS 2, NAXIS1, NAXIS2, BZERO 32768
/// and BSCALE 1, then `extra`'s cards, then END, blank-padded to a multiple of
/// 2880 bytes. Precondition: width and height at least 1.
std::string headerBlocks(std::int64_t width, std::int64_t height, const FitsHeader& extra);

/// The whole file in memory: header blocks, then the samples (row 0 first) as
/// big-endian signed 16-bit values (sample − 32768), zero-padded to a multiple
/// of 2880 bytes. Precondition: `samples.size() == width * height`.
std::string encodeUInt16(std::int64_t width, std::int64_t height, std::span<const std::uint16_t> samples,
                         const FitsHeader& extra);

/// Writes `encodeUInt16` to `path` through a temporary file renamed into place.
/// Throws `std::filesystem::filesystem_error` when the file cannot be written.
void writeUInt16(const std::filesystem::path& path, std::int64_t width, std::int64_t height,
                 std::span<const std::uint16_t> samples, const FitsHeader& extra);

}  // namespace FitsFileWriter
}  // namespace velnor::test
