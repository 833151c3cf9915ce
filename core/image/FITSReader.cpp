#include "core/util/Utf8.hpp"
#include "core/image/FITSReader.hpp"

#include "core/image/PictureBudget.hpp"

#include "core/util/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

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

// Whether a card neither ends the header nor has a value, told from its raw
// bytes when its first nine are ASCII (its keyword and value indicator then
// lie where its decoded text has them): such a card adds nothing, so it is
// never decoded. Blank and commentary cards, and the blocks of a header that
// runs on into a file's hole, cost a glance.
bool addsNothing(std::span<const std::byte> card) {
    char head[9];
    std::memcpy(head, card.data(), sizeof head);
    for (const char c : head)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (head[8] == '=') return false;
    // The keyword with the blanks `FITSText::trimmed` takes off around it.
    const std::string_view keyword(head, 8);
    const std::size_t first = keyword.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    return keyword.substr(first, keyword.find_last_not_of(" \t") + 1 - first) != "END";
}

// Parses one 2880-byte block into `cards`; answers true when it holds END.
bool parseBlock(std::span<const std::byte> block, FITSCards& cards) {
    for (std::size_t c = 0; c < FITSText::cardsPerBlock; ++c) {
        const auto raw = block.subspan(c * FITSText::cardLength, FITSText::cardLength);
        if (addsNothing(raw)) continue;
        const std::u32string card = Utf8::decodeLossy(raw);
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

// Samples converted per slice: big enough that the thread hand-off is noise,
// small enough that a slice's bytes stay in cache between reading and converting.
constexpr std::size_t samplesPerSlice = std::size_t{1} << 18;

// What a header promises: checked against the file and the pixel cap, and
// turning the stored samples into floats.
struct DataLayout {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t sampleCount = 0;
    std::size_t dataOffset = 0;
    std::size_t bytesPerSample = 0;
    int bitpix = 0;
    double bzero = 0;
    double bscale = 1;

    std::size_t slices() const { return (sampleCount + samplesPerSlice - 1) / samplesPerSlice; }
    std::size_t samplesIn(std::size_t slice) const {
        return std::min(samplesPerSlice, sampleCount - slice * samplesPerSlice);
    }
};

std::string tooLargeDetail(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels is more than the " +
           std::to_string(FITSReader::maxPixels) + " a frame may have";
}

std::string noEndDetail() {
    return "no END card in the first " + std::to_string(FITSReader::maxHeaderBlocks) + " header blocks";
}

// Whether NAXIS1 × NAXIS2 is more than a frame may have (also when it overflows).
bool tooManyPixels(std::int64_t width, std::int64_t height) {
    const auto count = FITSText::checkedMultiply(width, height);
    return !count || static_cast<std::uint64_t>(*count) > FITSReader::maxPixels;
}

// Whether a header block opens a tile-compressed image: a binary table
// extension whose ZIMAGE card is true.
bool opensCompressedImage(std::span<const std::byte> block) {
    FITSCards cards;
    parseBlock(block, cards);
    const auto extension = cards.find("XTENSION"), compressed = cards.find("ZIMAGE");
    return extension != cards.end() && extension->second == "BINTABLE" && compressed != cards.end() &&
           compressed->second == "T";
}

// Why a primary array without axes is refused: a tile-compressed image (the
// block after the header opens one) is named as such.
constexpr const char* compressedDetail = "compressed FITS images are not read; decompress the file first";

// The decoding steps that need only the header and the file's length, in the
// order their failures are reported: BITPIX present, two axes, the data
// within the file, a BITPIX this reader converts, and the pixel cap.
// `compressedFollows` tells, for a primary array without axes, whether a
// tile-compressed image follows it.
DataLayout dataLayout(const FITSCards& cards, std::size_t dataOffset, std::uint64_t fileLength, const fs::path& url,
                      const std::function<bool()>& compressedFollows = {}) {
    const auto bitpix = integerCard(cards, "BITPIX");
    if (!bitpix) throw FITSReadError::unsupported(url, "missing BITPIX");

    const auto naxis = integerCard(cards, "NAXIS");
    const auto width = integerCard(cards, "NAXIS1");
    const auto height = integerCard(cards, "NAXIS2");
    if (naxis == 0 && compressedFollows && compressedFollows()) throw FITSReadError::unsupported(url, compressedDetail);
    if (naxis != 2) {
        auto it = cards.find("NAXIS");
        throw FITSReadError::unsupported(
            url, "only 2-axis images are supported (NAXIS=" + (it == cards.end() ? std::string("?") : it->second) + ")");
    }
    // Two axes, but a side that is no count of pixels: say which and what it holds.
    for (const auto& [keyword, side] : {std::pair{"NAXIS1", width}, std::pair{"NAXIS2", height}}) {
        if (side && *side >= 1) continue;
        const auto it = cards.find(keyword);
        throw FITSReadError::unsupported(url, it == cards.end() ? std::string("missing ") + keyword
                                                                : std::string(keyword) + "=" + it->second +
                                                                      " is not a whole number of pixels of at least 1");
    }

    // Every size below comes from the header: a product that does not fit can
    // never be satisfied by a file and is reported as short data.
    const std::int64_t bytesPerSample = *bitpix < 0 ? -(*bitpix / 8) : *bitpix / 8;
    const auto sampleCount = FITSText::checkedMultiply(*width, *height);
    const auto dataLength = sampleCount ? FITSText::checkedMultiply(*sampleCount, bytesPerSample) : std::nullopt;
    const auto needed =
        dataLength ? FITSText::checkedAdd(static_cast<std::int64_t>(dataOffset), *dataLength) : std::nullopt;
    if (!needed || static_cast<std::uint64_t>(*needed) > fileLength) throw FITSReadError::truncated(url);

    if (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != -32)
        throw FITSReadError::unsupported(url, "BITPIX=" + std::to_string(*bitpix));
    if (tooManyPixels(*width, *height)) throw FITSReadError::unsupported(url, tooLargeDetail(*width, *height));
    // The samples, the mosaic and the colour frame made from it must fit the
    // memory at hand, whatever the file's own length.
    if (!PictureBudget::fits(static_cast<std::uint64_t>(*width), static_cast<std::uint64_t>(*height)))
        throw FITSReadError::unsupported(url, PictureBudget::tooLarge(static_cast<std::uint64_t>(*width),
                                                                      static_cast<std::uint64_t>(*height)));

    DataLayout layout;
    layout.width = *width;
    layout.height = *height;
    layout.sampleCount = static_cast<std::size_t>(*sampleCount);
    layout.dataOffset = dataOffset;
    layout.bytesPerSample = static_cast<std::size_t>(bytesPerSample);
    layout.bitpix = static_cast<int>(*bitpix);
    layout.bzero = numberCard(cards, "BZERO", 0.0);
    layout.bscale = numberCard(cards, "BSCALE", 1.0);
    return layout;
}

// Turns big-endian samples into floats. 8- and 16-bit samples take every
// value through a table built with the exact double-precision formula, so the
// hot loop is a load and a lookup.
class SampleConverter {
public:
    explicit SampleConverter(const DataLayout& layout)
        : bitpix_(layout.bitpix), bzero_(layout.bzero), bscale_(layout.bscale) {
        if (bitpix_ == 8) {
            auto table = std::make_shared<std::vector<float>>(256);
            for (int v = 0; v < 256; ++v) (*table)[v] = static_cast<float>((v * bscale_ + bzero_) / 255.0);
            table_ = std::move(table);
        } else if (bitpix_ == 16) {
            table_ = sixteenBitTable(bzero_, bscale_);
        }
    }

    // Converts n samples starting at `src` into `dst`.
    void operator()(const std::byte* src, float* dst, std::size_t n) const {
        const float* t = table_ ? table_->data() : nullptr;
        switch (bitpix_) {
            case 8:
                for (std::size_t i = 0; i < n; ++i) dst[i] = t[static_cast<unsigned char>(src[i])];
                break;
            case 16:
                for (std::size_t i = 0; i < n; ++i) dst[i] = t[loadBigEndian<std::uint16_t>(src + 2 * i)];
                break;
            case 32:
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(src + 4 * i));
                    dst[i] = static_cast<float>((static_cast<double>(v) * bscale_ + bzero_) / 4294967295.0);
                }
                break;
            default:  // -32
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t bits = loadBigEndian<std::uint32_t>(src + 4 * i);
                    float v;
                    std::memcpy(&v, &bits, sizeof v);
                    dst[i] = static_cast<float>(static_cast<double>(v) * bscale_ + bzero_);
                }
                break;
        }
    }

private:
    // The values of every 16-bit sample for a BZERO and BSCALE. A night's
    // frames share theirs, and a small frame has few more samples than the
    // table has entries, so the last table made is kept for the next frame.
    static std::shared_ptr<const std::vector<float>> sixteenBitTable(double bzero, double bscale) {
        static std::mutex lock;
        static std::shared_ptr<const std::vector<float>> last;
        static double lastZero = 0, lastScale = 0;
        {
            const std::lock_guard g(lock);
            if (last && std::bit_cast<std::uint64_t>(lastZero) == std::bit_cast<std::uint64_t>(bzero) &&
                std::bit_cast<std::uint64_t>(lastScale) == std::bit_cast<std::uint64_t>(bscale))
                return last;
        }
        auto table = std::make_shared<std::vector<float>>(65536);
        for (int raw = 0; raw < 65536; ++raw) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
            (*table)[static_cast<std::size_t>(raw)] =
                static_cast<float>((static_cast<double>(v) * bscale + bzero) / 65535.0);
        }
        const std::lock_guard g(lock);
        last = table;
        lastZero = bzero;
        lastScale = bscale;
        return table;
    }

    int bitpix_;
    double bzero_, bscale_;
    std::shared_ptr<const std::vector<float>> table_;
};

// The mosaic of the layout's size with every sample still 0. Too little
// memory for it is `std::bad_alloc`: the file is not at fault.
RawMosaic emptyMosaic(const DataLayout& layout) {
    RawMosaic mosaic;
    mosaic.width = layout.width;
    mosaic.height = layout.height;
    try {
        mosaic.pixels = zeroedFloats(layout.sampleCount);
    } catch (const std::length_error&) {
        throw std::bad_alloc();
    }
    return mosaic;
}

// Each slice of samples in turn, side by side: `body(first, end)` handles slices first..end-1.
void forSlices(const DataLayout& layout, const std::function<void(std::size_t, std::size_t)>& body) {
    ParallelRows::forRows(static_cast<std::int64_t>(layout.slices()), 1, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t first, std::int64_t end) {
                              body(static_cast<std::size_t>(first), static_cast<std::size_t>(end));
                          });
}

// An open regular file, or `cannotOpen`. Opening never blocks (a FIFO or
// device named like a frame is refused on the opened descriptor).
class OpenFile {
public:
    explicit OpenFile(const fs::path& url) : url_(url) {
        fd_ = openRegularFileForReading(url);
        if (fd_ < 0) throw FITSReadError::cannotOpen(url);
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd_);
            throw FITSReadError::cannotOpen(url);
        }
        length_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::uint64_t length() const { return length_; }

    // Reads up to `count` bytes at `offset`; fewer only where the file ends.
    // A failing read is `cannotOpen`.
    std::size_t read(std::byte* into, std::size_t count, std::uint64_t offset) const {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(fd_, into + got, count - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FITSReadError::cannotOpen(url_);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    // The header blocks up to the one holding END, parsed as they come in.
    FITSReader::ParsedHeader header() const {
        std::array<std::byte, FITSText::blockLength> block;
        if (read(block.data(), block.size(), 0) < block.size() || !startsWithSimple(block))
            throw FITSReadError::notFITS(url_);
        FITSReader::ParsedHeader parsed;
        std::uint64_t offset = 0;
        for (std::size_t blocks = 1;; ++blocks) {
            offset += block.size();
            if (parseBlock(block, parsed.cards)) {
                parsed.dataOffset = static_cast<std::size_t>(offset);
                return parsed;
            }
            if (blocks == FITSReader::maxHeaderBlocks) throw FITSReadError::unsupported(url_, noEndDetail());
            if (read(block.data(), block.size(), offset) < block.size()) throw FITSReadError::truncated(url_);
        }
    }

private:
    fs::path url_;
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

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
    std::size_t blocks = 0;
    for (std::size_t offset = 0; offset + FITSText::blockLength <= bytes.size(); offset += FITSText::blockLength) {
        if (parseBlock(bytes.subspan(offset, FITSText::blockLength), result.cards)) {
            result.dataOffset = offset + FITSText::blockLength;
            return result;
        }
        if (++blocks == maxHeaderBlocks) throw FITSReadError::unsupported(url, noEndDetail());
    }
    throw FITSReadError::truncated(url);
}

FITSCards FITSReader::header(const fs::path& url) {
    // Only the header blocks are read; the data that follows is never needed here.
    FITSCards cards = OpenFile(url).header().cards;
    // A frame no read would accept is refused here already, so that a header
    // read is enough to know it.
    const auto naxis = integerCard(cards, "NAXIS");
    const auto width = integerCard(cards, "NAXIS1");
    const auto height = integerCard(cards, "NAXIS2");
    if (naxis == 2 && width && height && *width >= 1 && *height >= 1 && tooManyPixels(*width, *height))
        throw FITSReadError::unsupported(url, tooLargeDetail(*width, *height));
    return cards;
}

FITSCards FITSReader::checkedHeader(const fs::path& url) {
    const OpenFile file(url);
    ParsedHeader parsed = file.header();
    if (integerCard(parsed.cards, "NAXIS") != 2) return header(url);
    dataLayout(parsed.cards, parsed.dataOffset, file.length(), url);
    return std::move(parsed.cards);
}

RawMosaic FITSReader::decode(const fs::path& url) {
    const OpenFile file(url);
    ParsedHeader parsed = file.header();
    const DataLayout layout = dataLayout(parsed.cards, parsed.dataOffset, file.length(), url, [&] {
        std::array<std::byte, FITSText::blockLength> block;
        return file.read(block.data(), block.size(), parsed.dataOffset) == block.size() && opensCompressedImage(block);
    });
    RawMosaic mosaic = emptyMosaic(layout);

    // Each slice's bytes are read into a small buffer of its worker and
    // converted there, so the file's bytes are never held whole.
    const SampleConverter convert(layout);
    std::atomic<int> failure{0};  // 1: a read failed, 2: the file ended early, 3: no memory for a slice
    float* out = mosaic.pixels.data();
    forSlices(layout, [&](std::size_t first, std::size_t end) {
        std::unique_ptr<std::byte[]> buffer;
        try {
            buffer.reset(new std::byte[samplesPerSlice * layout.bytesPerSample]);
        } catch (const std::bad_alloc&) {
            failure.store(3);
            return;
        }
        for (std::size_t k = first; k < end && failure.load(std::memory_order_relaxed) == 0; ++k) {
            const std::size_t n = layout.samplesIn(k);
            const std::size_t bytes = n * layout.bytesPerSample;
            const std::uint64_t offset = layout.dataOffset + k * samplesPerSlice * layout.bytesPerSample;
            try {
                if (file.read(buffer.get(), bytes, offset) < bytes) {
                    failure.store(2);
                    return;
                }
            } catch (const FITSReadError&) {
                failure.store(1);
                return;
            }
            convert(buffer.get(), out + k * samplesPerSlice, n);
        }
    });
    if (failure.load() == 1) throw FITSReadError::cannotOpen(url);
    if (failure.load() == 2) throw FITSReadError::truncated(url);
    if (failure.load() == 3) throw std::bad_alloc();
    mosaic.cards = std::move(parsed.cards);
    return mosaic;
}

RawMosaic FITSReader::decode(std::span<const std::byte> bytes, const fs::path& url) {
    if (bytes.size() < FITSText::blockLength || !startsWithSimple(bytes)) throw FITSReadError::notFITS(url);
    ParsedHeader parsed = parseHeader(bytes, url);
    const DataLayout layout = dataLayout(parsed.cards, parsed.dataOffset, bytes.size(), url, [&] {
        return parsed.dataOffset + FITSText::blockLength <= bytes.size() &&
               opensCompressedImage(bytes.subspan(parsed.dataOffset, FITSText::blockLength));
    });
    RawMosaic mosaic = emptyMosaic(layout);
    const SampleConverter convert(layout);
    const std::byte* data = bytes.data() + layout.dataOffset;
    float* out = mosaic.pixels.data();
    forSlices(layout, [&](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k)
            convert(data + k * samplesPerSlice * layout.bytesPerSample, out + k * samplesPerSlice, layout.samplesIn(k));
    });
    mosaic.cards = std::move(parsed.cards);
    return mosaic;
}

}  // namespace velnor
