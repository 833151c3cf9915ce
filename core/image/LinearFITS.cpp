/*
 * Stores an image as a FITS file of 32-bit floats in three planes and reads such files back with
 * every sample's bits unchanged. Encoding builds a padded text header, then splits the interleaved
 * samples into big-endian planes; writing passes those bytes on to be saved as one file. Reading
 * gathers the header cards into a map, checks kind, shape and length against them, and only then
 * allocates and interleaves the samples. Both directions share the byte swap and the parallel
 * range helper, and a file that does not fit ends in a `LinearFITSError`.
 */
#include "core/util/Utf8.hpp"
#include "core/image/LinearFITS.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "core/image/FITSText.hpp"
#include "core/image/Parallel.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string messageFor(LinearFITSError::Kind kind, const fs::path& url, const std::string& reason) {
    const std::string name = url.filename().string();
    if (kind == LinearFITSError::Kind::truncated) return "FITS data shorter than its header promises: " + name;
    return "Unsupported FITS file " + name + ": " + reason;
}

// Swapping twice gives the value back, so `read` uses the same function to turn big-endian bits
// into native ones.
std::uint32_t toBigEndian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

// One header card: keyword padded to 8, "= ", the value right-aligned in 20
// characters (so it ends in column 30), blanks to 80.
std::string card(const std::string& keyword, const std::string& value) {
    std::string text = keyword;
    text.resize(8, ' ');
    text += "= ";
    // "-32" gets 17 blanks in front, so its last character lands in column 30. A value longer than
    // 20 characters gets none and runs on to the right.
    if (value.size() < 20) text.append(20 - value.size(), ' ');
    text += value;
    text.resize(FITSText::cardLength, ' ');
    return text;
}

// Samples per parallel chunk: big enough that the thread hand-off is noise.
constexpr std::int64_t samplesPerChunk = 1 << 18;

// Runs `body(first, count)` over [0, total) in parallel pieces.
template <class Body>
void forSampleRanges(std::int64_t total, Body&& body) {
    // Rounds up so the last, shorter piece is not lost: 600000 samples give 3 pieces, the last one
    // covering 524288 to 600000. A total of 0 gives no pieces. Bodies run at the same time, so
    // each may write only what belongs to its own range.
    const std::int64_t pieces = (total + samplesPerChunk - 1) / samplesPerChunk;
    ParallelRows::forRows(pieces, 1, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              const std::int64_t first = begin * samplesPerChunk;
                              const std::int64_t last = std::min(total, end * samplesPerChunk);
                              body(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
                          });
}

}  // namespace

// The base is initialised before the members, so the message is built from `url` and `reason`
// while they still hold their values; the moves come after.
LinearFITSError::LinearFITSError(Kind kind, fs::path url, std::string reason)
    : Error(messageFor(kind, url, reason)), kind_(kind), url_(std::move(url)), reason_(std::move(reason)) {}

namespace LinearFITS {

std::vector<std::byte> encode(const ImageBuffer& image) {
    std::string header = card("SIMPLE", "T") + card("BITPIX", "-32") + card("NAXIS", "3") +
                         card("NAXIS1", std::to_string(image.width)) + card("NAXIS2", std::to_string(image.height)) +
                         card("NAXIS3", "3");
    header += "END";
    // "END" already takes 3 characters of its card, so the rest of the card is added as blanks.
    // The seven cards make 560 characters, which the next step fills with blanks to one block of
    // 2880, so the data starts on a block boundary.
    header.resize(header.size() + FITSText::cardLength - 3, ' ');
    header.resize((header.size() + FITSText::blockLength - 1) / FITSText::blockLength * FITSText::blockLength, ' ');

    const std::size_t planeSamples = static_cast<std::size_t>(image.width * image.height);
    const std::size_t dataLength = planeSamples * 3 * 4;
    // The data also ends on a whole block: a 100 × 50 image has 60000 bytes of samples, padded to
    // 60480. An image without pixels adds nothing after the header.
    const std::size_t padded = (dataLength + FITSText::blockLength - 1) / FITSText::blockLength * FITSText::blockLength;

    std::vector<std::byte> file(header.size() + padded);  // zero-filled, which is the padding
    std::memcpy(file.data(), header.data(), header.size());
    std::byte* data = file.data() + header.size();
    const float* pixels = image.pixels.data();
    forSampleRanges(static_cast<std::int64_t>(planeSamples), [&](std::size_t first, std::size_t count) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Planes follow one another in the order red, green, blue. With 5000 samples a plane,
            // the green of pixel 2 comes from float 3 * 2 + 1 = 7 and goes to byte 20000 + 8 of
            // the data.
            std::byte* plane = data + c * 4 * planeSamples;
            for (std::size_t i = first; i < first + count; ++i) {
                std::uint32_t bits;
                // Swapped samples are handled as integers and copied bytewise: as floats, some bit
                // patterns could be altered, and a byte array promises no float alignment.
                std::memcpy(&bits, pixels + 3 * i + c, 4);
                bits = toBigEndian(bits);
                std::memcpy(plane + 4 * i, &bits, 4);
            }
        }
    });
    return file;
}

void write(const ImageBuffer& image, const fs::path& url) {
    const std::vector<std::byte> file = encode(image);
    AtomicFile::write(url, std::span<const std::byte>(file));
}

ImageBuffer read(const fs::path& url) {
    // `file` must stay alive while the span over it is decoded. The returned image owns its
    // samples, so the bytes can go afterwards.
    const FITSText::FileBytes file = FITSText::readWholeFile(url);
    return read(file.bytes(), url);
}

ImageBuffer read(std::span<const std::byte> bytes, const fs::path& url) {
    // Header: whole 2880-byte blocks up to the END card.
    std::map<std::string, std::string> cards;
    std::optional<std::size_t> dataOffset;
    // Only whole blocks are looked at, and the search stops at the block holding END. Without an
    // END card `dataOffset` stays unset and the file counts as truncated.
    for (std::size_t offset = 0; !dataOffset && offset + FITSText::blockLength <= bytes.size();
         offset += FITSText::blockLength) {
        for (std::size_t c = 0; c < FITSText::cardsPerBlock; ++c) {
            // Decoding can leave fewer than 80 characters when bytes combine into one, hence the
            // length checks below before a position is used.
            const std::u32string text =
                Utf8::decodeLossy(bytes.subspan(offset + c * FITSText::cardLength, FITSText::cardLength));
            const std::u32string_view view(text);
            const std::u32string_view keyword = FITSText::trimmed(view.substr(0, 8));
            if (keyword == U"END") {
                // Data starts at the next block, wherever in this one END stands: END in the first
                // block gives offset 2880.
                dataOffset = offset + FITSText::blockLength;
                break;
            }
            if (view.size() < 9 || view[8] != U'=') continue;
            // The value is the first non-empty piece between slashes.
            std::u32string_view field = view.size() > 10 ? view.substr(10) : std::u32string_view();
            std::u32string_view value;
            while (!field.empty()) {
                const std::size_t slash = field.find(U'/');
                const std::u32string_view piece = field.substr(0, slash);
                if (!piece.empty()) {
                    value = piece;
                    break;
                }
                if (slash == std::u32string_view::npos) break;
                field.remove_prefix(slash + 1);
            }
            // A keyword that appears again replaces the earlier value, so the last card counts.
            cards[Utf8::encode(keyword)] = Utf8::encode(FITSText::trimmed(value));
        }
    }
    if (!dataOffset) throw LinearFITSError::truncated(url);

    auto text = [&](const char* keyword) -> std::optional<std::string> {
        auto it = cards.find(keyword);
        if (it == cards.end()) return std::nullopt;
        return it->second;
    };
    auto integer = [&](const char* keyword) -> std::optional<std::int64_t> {
        auto t = text(keyword);
        return t ? FITSText::parseInteger(*t) : std::nullopt;
    };
    auto number = [&](const char* keyword) -> std::optional<double> {
        auto t = text(keyword);
        return t ? FITSText::parseNumber(*t) : std::nullopt;
    };

    // A missing or unreadable BITPIX compares unequal to -32 too, so it is refused here as well.
    if (integer("BITPIX") != -32)
        throw LinearFITSError::unsupported(url, "BITPIX=" + text("BITPIX").value_or("?") + ", expected 32-bit float");

    const auto width = integer("NAXIS1");
    const auto height = integer("NAXIS2");
    if (integer("NAXIS") != 3 || integer("NAXIS3") != 3 || !width || !height || *width < 1 || *height < 1)
        throw LinearFITSError::unsupported(url, "expected three planes of an image");

    const auto bscale = number("BSCALE");
    const auto bzero = number("BZERO");
    // Samples are copied without scaling, so only the values that change nothing, 1 and 0, are
    // accepted; absent cards mean the same.
    if ((bscale && *bscale != 1.0) || (bzero && *bzero != 0.0))
        throw LinearFITSError::unsupported(url, "scaled samples (BSCALE, BZERO)");

    // Sizes come from the header: a product that does not fit can never be
    // satisfied by a file and counts as short data.
    const auto planeSamples = FITSText::checkedMultiply(*width, *height);
    // Three planes of 4-byte samples make 12 bytes a pixel.
    const auto dataLength = planeSamples ? FITSText::checkedMultiply(*planeSamples, 12) : std::nullopt;
    const auto needed =
        dataLength ? FITSText::checkedAdd(static_cast<std::int64_t>(*dataOffset), *dataLength) : std::nullopt;
    // Must come before the allocation below: it ties the header's sizes to bytes that are really
    // there, which bounds the memory asked for and keeps every plane read inside `bytes`. Extra
    // bytes, such as the block padding, are allowed, and missing padding is no error.
    if (!needed || static_cast<std::uint64_t>(*needed) > bytes.size()) throw LinearFITSError::truncated(url);

    const std::size_t n = static_cast<std::size_t>(*planeSamples);
    Samples pixels(n * 3);
    const std::byte* data = bytes.data() + *dataOffset;
    float* out = pixels.data();
    forSampleRanges(*planeSamples, [&](std::size_t first, std::size_t count) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::byte* plane = data + c * 4 * n;
            for (std::size_t i = first; i < first + count; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, plane + 4 * i, 4);
                bits = toBigEndian(bits);
                // The reverse of the step in `encode`: sample i of plane c returns to place 3 * i
                // + c. Ranges of different pieces never share an element, so the workers need no
                // lock.
                std::memcpy(out + 3 * i + c, &bits, 4);
            }
        }
    });
    return ImageBuffer(*width, *height, std::move(pixels));
}

}  // namespace LinearFITS
}  // namespace velnor
