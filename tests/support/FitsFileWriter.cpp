/*
 * Builds a FITS file with one 16-bit image in memory, then writes it in one go. The typed header
 * methods turn a value into text and pass it to one routine that checks the keyword and lays out
 * the card, so the list holds only complete 80-character cards. The header puts the required cards
 * before the caller's and closes with END; the encoder appends the samples. Bad sizes or counts
 * throw before the file is touched.
 */
#include "tests/support/FitsFileWriter.hpp"

#include <cmath>

#include "core/Error.hpp"
#include "core/util/AtomicFile.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor::test {

namespace {

constexpr std::size_t cardLength = 80;
constexpr std::size_t blockLength = 2880;

void checkKeyword(std::string_view keyword) {
    if (keyword.empty() || keyword.size() > 8) throw PreconditionError("FITS keyword must have 1 to 8 characters");
    for (char c : keyword) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) throw PreconditionError("FITS keyword holds a character other than A-Z, 0-9, - and _");
    }
}

// Where char is signed, bytes above 0x7f are negative and fail the first test; elsewhere they fail
// the second.
void checkText(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e) throw PreconditionError("FITS header text must be printable ASCII");
}

// Longer text is cut without an error, so callers must refuse beforehand what may not be cut.
std::string paddedCard(std::string card) {
    if (card.size() > cardLength) card.resize(cardLength);
    card.resize(cardLength, ' ');
    return card;
}

// A length that is already a multiple stays as it is: 2880 remains 2880, while 2881 grows to 5760.
void padTo(std::string& bytes, std::size_t multiple, char fill) {
    const std::size_t rest = bytes.size() % multiple;
    if (rest != 0) bytes.append(multiple - rest, fill);
}

// Twenty characters after the ten of keyword and "= " end in column 30. Longer text is left whole
// and runs past that column.
std::string rightJustified(const std::string& text) {
    return text.size() >= 20 ? text : std::string(20 - text.size(), ' ') + text;
}

}  // namespace

// The value field is taken as already formatted and is not checked for printable characters;
// addString checks its text before calling.
FitsHeader& FitsHeader::addValue(std::string_view keyword, const std::string& valueField, std::string_view comment) {
    checkKeyword(keyword);
    checkText(comment);
    std::string card(keyword);
    card.resize(8, ' ');
    card += "= ";
    card += valueField;
    if (!comment.empty()) {
        card += " / ";
        card += comment;
    }
    // Ten columns go to the keyword and "= ", so a value may have up to 70 characters. A value of
    // 60 leaves room for " / " and 7 characters of comment.
    if (card.size() > cardLength) {
        // A value must never be cut; a long comment may be.
        if (8 + 2 + valueField.size() > cardLength) throw PreconditionError("FITS card value does not fit in 80 characters");
        card.resize(cardLength);
    }
    cards_.push_back(paddedCard(std::move(card)));
    return *this;
}

// Doubled quotes count towards the minimum width: it's becomes 'it''s   ', with three blanks
// before the closing quote.
FitsHeader& FitsHeader::addString(std::string_view keyword, std::string_view value, std::string_view comment) {
    checkText(value);
    std::string quoted = "'";
    for (char c : value) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    // Fixed format: the closing quote stands in column 20 or later.
    while (quoted.size() < 9) quoted += ' ';
    quoted += '\'';
    return addValue(keyword, quoted, comment);
}

FitsHeader& FitsHeader::addInteger(std::string_view keyword, std::int64_t value, std::string_view comment) {
    return addValue(keyword, rightJustified(std::to_string(value)), comment);
}

FitsHeader& FitsHeader::addReal(std::string_view keyword, double value, std::string_view comment) {
    // Must come before formatting: "nan" has no point or exponent and would go out as "nan.0".
    if (!std::isfinite(value)) throw PreconditionError("FITS header numbers must be finite");
    std::string text = NumberFormat::shortest(value);
    bool hasPointOrExponent = false;
    for (char& c : text) {
        if (c == 'e') c = 'E';
        if (c == '.' || c == 'E') hasPointOrExponent = true;
    }
    // Without a point, 3.0 would be written as "3" and read back as an integer.
    if (!hasPointOrExponent) text += ".0";
    return addValue(keyword, rightJustified(text), comment);
}

FitsHeader& FitsHeader::addLogical(std::string_view keyword, bool value, std::string_view comment) {
    return addValue(keyword, rightJustified(value ? "T" : "F"), comment);
}

// Bypasses addValue because the card has no "= ". The prefix takes 8 columns, so text beyond 72
// characters is cut.
FitsHeader& FitsHeader::addComment(std::string_view text) {
    checkText(text);
    cards_.push_back(paddedCard("COMMENT " + std::string(text)));
    return *this;
}

namespace FitsFileWriter {

std::string headerBlocks(std::int64_t width, std::int64_t height, const FitsHeader& extra) {
    if (width < 1 || height < 1) throw PreconditionError("FITS image size must be at least 1 x 1");
    // The standard fixes the order of SIMPLE, BITPIX, NAXIS and the axis lengths at the start. The
    // caller's cards are not compared with these, so a repeated keyword would appear twice.
    FitsHeader mandatory;
    mandatory.addLogical("SIMPLE", true, "file does conform to FITS standard")
        .addInteger("BITPIX", 16, "number of bits per data pixel")
        .addInteger("NAXIS", 2, "number of data axes")
        .addInteger("NAXIS1", width, "length of data axis 1")
        .addInteger("NAXIS2", height, "length of data axis 2")
        .addLogical("EXTEND", true, "FITS dataset may contain extensions")
        .addInteger("BZERO", 32768, "offset data range to that of unsigned short")
        .addInteger("BSCALE", 1, "default scaling factor");
    std::string bytes;
    bytes.reserve(blockLength * 2);
    for (const auto& card : mandatory.cards()) bytes += card;
    for (const auto& card : extra.cards()) bytes += card;
    // A block holds 36 cards and 9 are used here, so up to 27 extra cards fit in one block; the
    // 28th adds a second.
    bytes += paddedCard("END");
    padTo(bytes, blockLength, ' ');
    return bytes;
}

std::string encodeUInt16(std::int64_t width, std::int64_t height, std::span<const std::uint16_t> samples,
                         const FitsHeader& extra) {
    std::string bytes = headerBlocks(width, height, extra);
    if (static_cast<std::int64_t>(samples.size()) != width * height)
        throw PreconditionError("FITS sample count does not match the image size");
    const std::size_t offset = bytes.size();
    // Sized once before the loop, so the output pointer stays valid while the samples are written.
    bytes.resize(offset + samples.size() * 2);
    char* out = bytes.data() + offset;
    // FITS stores the high byte first: sample 1000 is 0x03E8, becomes 0x83E8 (-31768) and is
    // written as 83 E8.
    for (std::uint16_t u : samples) {
        // Stored value = sample − 32768 as a signed 16-bit integer: flipping the
        // top bit of the unsigned sample gives exactly those bits.
        const std::uint16_t stored = static_cast<std::uint16_t>(u ^ 0x8000u);
        *out++ = static_cast<char>(stored >> 8);
        *out++ = static_cast<char>(stored & 0xff);
    }
    // Data is filled with zero bytes, whereas the header is filled with blanks.
    padTo(bytes, blockLength, '\0');
    return bytes;
}

void writeUInt16(const std::filesystem::path& path, std::int64_t width, std::int64_t height,
                 std::span<const std::uint16_t> samples, const FitsHeader& extra) {
    AtomicFile::write(path, encodeUInt16(width, height, samples, extra));
}

}  // namespace FitsFileWriter
}  // namespace velnor::test
