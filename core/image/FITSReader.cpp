#include "core/util/Utf8.hpp"
#include "core/image/FITSReader.hpp"

#include "core/util/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/image/FITSText.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string messageFor(FITSReadError::Kind kind, const fs::path& url, const std::string& detail) {
    const std::string name = url.filename().string();
    switch (kind) {
        case FITSReadError::Kind::cannotOpen: return "Cannot open FITS file: " + name;
        case FITSReadError::Kind::notFITS: return "Not a FITS file: " + name;
        case FITSReadError::Kind::truncated: return "FITS data shorter than header promises: " + name;
        case FITSReadError::Kind::unsupported: return "Unsupported FITS " + name + ": " + detail;
    }
    return "Cannot open FITS file: " + name;
}

constexpr std::string_view simple = "SIMPLE";

bool startsWithSimple(std::span<const std::byte> bytes) {
    return bytes.size() >= simple.size() && std::memcmp(bytes.data(), simple.data(), simple.size()) == 0;
}

// Parses one 2880-byte block into `cards`; answers true when it holds END.
bool parseBlock(std::span<const std::byte> block, FITSCards& cards) {
    for (std::size_t c = 0; c < FITSText::cardsPerBlock; ++c) {
        const std::u32string card = Utf8::decodeLossy(block.subspan(c * FITSText::cardLength, FITSText::cardLength));
        const std::u32string_view text(card);
        const std::u32string_view keyword = FITSText::trimmed(text.substr(0, 8));
        if (keyword == U"END") return true;
        if (text.size() < 11 || text[8] != U'=') continue;
        std::u32string_view value = text.substr(10);
        if (auto slash = value.find(U'/'); slash != std::u32string_view::npos) value = value.substr(0, slash);
        value = FITSText::trimmed(value);
        if (!value.empty() && value.front() == U'\'') {
            while (!value.empty() && value.front() == U'\'') value.remove_prefix(1);
            while (!value.empty() && value.back() == U'\'') value.remove_suffix(1);
            value = FITSText::trimmed(value);
        }
        cards[Utf8::encode(keyword)] = Utf8::encode(value);
    }
    return false;
}

std::optional<std::int64_t> integerCard(const FITSCards& cards, const char* keyword) {
    auto it = cards.find(keyword);
    if (it == cards.end()) return std::nullopt;
    return FITSText::parseInteger(it->second);
}

double numberCard(const FITSCards& cards, const char* keyword, double fallback) {
    auto it = cards.find(keyword);
    if (it == cards.end()) return fallback;
    return FITSText::parseNumber(it->second).value_or(fallback);
}

template <class T>
T loadBigEndian(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
        if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
    }
    return value;
}

// Samples per parallel chunk: big enough that the thread hand-off is noise.
constexpr std::int64_t samplesPerChunk = 1 << 18;

// Converts `count` samples of `bytesPerSample` bytes starting at `data`, row by
// row in parallel. `convertRange(source, destination, n)` converts n samples.
template <class Convert>
void convertRows(const std::byte* data, std::size_t bytesPerSample, float* out, std::int64_t width,
                 std::int64_t height, Convert&& convertRange) {
    const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, samplesPerChunk / width);
    ParallelRows::forRows(height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              const std::size_t first = static_cast<std::size_t>(begin * width);
                              const std::size_t n = static_cast<std::size_t>((end - begin) * width);
                              convertRange(data + first * bytesPerSample, out + first, n);
                          });
}

// 8- and 16-bit samples take every value through a table built with the
// exact double-precision formula, so the hot loop is a load and a lookup.
std::vector<float> tableFor(int bitpix, double bscale, double bzero) {
    std::vector<float> table;
    if (bitpix == 8) {
        table.resize(256);
        for (int v = 0; v < 256; ++v) table[v] = static_cast<float>((v * bscale + bzero) / 255.0);
    } else {
        table.resize(65536);
        for (int raw = 0; raw < 65536; ++raw) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
            table[raw] = static_cast<float>((static_cast<double>(v) * bscale + bzero) / 65535.0);
        }
    }
    return table;
}

}  // namespace

FITSReadError::FITSReadError(Kind kind, fs::path url, std::string detail)
    : Error(messageFor(kind, url, detail)), kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

ImageBuffer RawMosaic::replicatedRGB() const {
    Samples rgb(pixels.size() * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const float v = pixels[i];
        rgb[3 * i] = v;
        rgb[3 * i + 1] = v;
        rgb[3 * i + 2] = v;
    }
    return ImageBuffer(width, height, std::move(rgb));
}

bool FITSReader::isFITS(const fs::path& url) {
    const int fd = openRegularFileForReading(url);
    if (fd < 0) return false;
    std::byte head[6];
    std::size_t got = 0;
    bool failed = false;
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return !failed && startsWithSimple(std::span<const std::byte>(head, got));
}

FITSReader::ParsedHeader FITSReader::parseHeader(std::span<const std::byte> bytes, const fs::path& url) {
    ParsedHeader result;
    for (std::size_t offset = 0; offset + FITSText::blockLength <= bytes.size(); offset += FITSText::blockLength) {
        if (parseBlock(bytes.subspan(offset, FITSText::blockLength), result.cards)) {
            result.dataOffset = offset + FITSText::blockLength;
            return result;
        }
    }
    throw FITSReadError::truncated(url);
}

FITSCards FITSReader::header(const fs::path& url) {
    // Only the header blocks are read; the data that follows is never needed here.
    const int fd = openRegularFileForReading(url);
    if (fd < 0) throw FITSReadError::cannotOpen(url);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) throw FITSReadError::cannotOpen(url);

    std::array<std::byte, FITSText::blockLength> block;
    auto readBlock = [&](off_t offset) -> std::size_t {
        std::size_t got = 0;
        while (got < block.size()) {
            ssize_t n = ::pread(fd, block.data() + got, block.size() - got, offset + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FITSReadError::cannotOpen(url);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };

    if (readBlock(0) < block.size() || !startsWithSimple(block)) throw FITSReadError::notFITS(url);
    FITSCards cards;
    off_t offset = 0;
    for (;;) {
        if (parseBlock(block, cards)) return cards;
        offset += static_cast<off_t>(block.size());
        if (readBlock(offset) < block.size()) throw FITSReadError::truncated(url);
    }
}

RawMosaic FITSReader::decode(const fs::path& url) {
    FITSText::FileBytes file;
    try {
        file = FITSText::readWholeFile(url);
    } catch (const fs::filesystem_error&) {
        throw FITSReadError::cannotOpen(url);
    } catch (const std::bad_alloc&) {
        throw FITSReadError::cannotOpen(url);
    }
    return decode(file.bytes(), url);
}

RawMosaic FITSReader::decode(std::span<const std::byte> bytes, const fs::path& url) {
    if (bytes.size() < FITSText::blockLength || !startsWithSimple(bytes)) throw FITSReadError::notFITS(url);
    ParsedHeader parsed = parseHeader(bytes, url);
    FITSCards& cards = parsed.cards;

    const auto bitpix = integerCard(cards, "BITPIX");
    if (!bitpix) throw FITSReadError::unsupported(url, "missing BITPIX");

    const auto naxis = integerCard(cards, "NAXIS");
    const auto width = integerCard(cards, "NAXIS1");
    const auto height = integerCard(cards, "NAXIS2");
    if (naxis != 2 || !width || !height || *width < 1 || *height < 1) {
        auto it = cards.find("NAXIS");
        throw FITSReadError::unsupported(
            url, "only 2-axis images are supported (NAXIS=" + (it == cards.end() ? std::string("?") : it->second) + ")");
    }

    const double bzero = numberCard(cards, "BZERO", 0.0);
    const double bscale = numberCard(cards, "BSCALE", 1.0);

    // Every size below comes from the header: a product that does not fit can
    // never be satisfied by a file and is reported as short data.
    const std::int64_t bytesPerSample = *bitpix < 0 ? -(*bitpix / 8) : *bitpix / 8;
    const auto sampleCount = FITSText::checkedMultiply(*width, *height);
    const auto dataLength = sampleCount ? FITSText::checkedMultiply(*sampleCount, bytesPerSample) : std::nullopt;
    const auto needed = dataLength ? FITSText::checkedAdd(static_cast<std::int64_t>(parsed.dataOffset), *dataLength)
                                   : std::nullopt;
    if (!needed || static_cast<std::uint64_t>(*needed) > bytes.size()) throw FITSReadError::truncated(url);

    if (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != -32)
        throw FITSReadError::unsupported(url, "BITPIX=" + std::to_string(*bitpix));

    RawMosaic mosaic;
    mosaic.width = *width;
    mosaic.height = *height;
    mosaic.pixels = zeroedFloats(static_cast<std::size_t>(*sampleCount));
    const std::byte* data = bytes.data() + parsed.dataOffset;
    float* out = mosaic.pixels.data();

    switch (*bitpix) {
        case 8: {
            const std::vector<float> table = tableFor(8, bscale, bzero);
            convertRows(data, 1, out, *width, *height, [&](const std::byte* src, float* dst, std::size_t n) {
                const float* t = table.data();
                for (std::size_t i = 0; i < n; ++i) dst[i] = t[static_cast<unsigned char>(src[i])];
            });
            break;
        }
        case 16: {
            const std::vector<float> table = tableFor(16, bscale, bzero);
            convertRows(data, 2, out, *width, *height, [&](const std::byte* src, float* dst, std::size_t n) {
                const float* t = table.data();
                for (std::size_t i = 0; i < n; ++i) dst[i] = t[loadBigEndian<std::uint16_t>(src + 2 * i)];
            });
            break;
        }
        case 32: {
            convertRows(data, 4, out, *width, *height, [&](const std::byte* src, float* dst, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(src + 4 * i));
                    dst[i] = static_cast<float>((static_cast<double>(v) * bscale + bzero) / 4294967295.0);
                }
            });
            break;
        }
        default: {  // -32
            convertRows(data, 4, out, *width, *height, [&](const std::byte* src, float* dst, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t bits = loadBigEndian<std::uint32_t>(src + 4 * i);
                    float v;
                    std::memcpy(&v, &bits, sizeof v);
                    dst[i] = static_cast<float>(static_cast<double>(v) * bscale + bzero);
                }
            });
            break;
        }
    }
    mosaic.cards = std::move(parsed.cards);
    return mosaic;
}

}  // namespace velnor
