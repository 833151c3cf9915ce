#include "core/image/FrameSizeProbe.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <libraw/libraw.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/FITSText.hpp"
#include "core/image/LibTIFFQuiet.hpp"
#include "core/util/RegularFile.hpp"

namespace velnor::FrameSizeProbe {

namespace fs = std::filesystem;

namespace {

// The longest side a probe believes; larger claims are left to the load.
constexpr std::int64_t maxSide = std::int64_t{1} << 20;
// The most bytes read in search of a JPEG's frame header (markers and EXIF come first).
constexpr std::size_t jpegHeadBytes = 1u << 20;

std::optional<PixelSize> believable(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return std::nullopt;
    return PixelSize{width, height};
}

class File {
public:
    explicit File(const fs::path& url) : fd_(openRegularFileForReading(url)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool isOpen() const { return fd_ >= 0; }

    // Up to `count` bytes from the start; fewer when the file is shorter.
    std::vector<std::uint8_t> head(std::size_t count) const {
        std::vector<std::uint8_t> bytes(count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    int fd_;
};

std::uint32_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | p[k];
    return v;
}

std::optional<PixelSize> fitsSize(const fs::path& url) {
    try {
        const FITSCards cards = FITSFrameReader::headerOfRegularFile(url);
        const auto naxis = cards.find("NAXIS"), width = cards.find("NAXIS1"), height = cards.find("NAXIS2");
        if (naxis == cards.end() || width == cards.end() || height == cards.end()) return std::nullopt;
        if (FITSText::parseInteger(naxis->second) != 2) return std::nullopt;
        const auto w = FITSText::parseInteger(width->second), h = FITSText::parseInteger(height->second);
        if (!w || !h) return std::nullopt;
        return believable(*w, *h);
    } catch (const Error&) {
        return std::nullopt;
    }
}


std::optional<PixelSize> pngSize(const std::vector<std::uint8_t>& head) {
    // Signature, then the IHDR chunk: length, type, width, height.
    if (head.size() < 24 || std::string_view(reinterpret_cast<const char*>(head.data()) + 12, 4) != "IHDR")
        return std::nullopt;
    return believable(bigEndian(head.data() + 16, 4), bigEndian(head.data() + 20, 4));
}

std::optional<PixelSize> jpegSize(const std::vector<std::uint8_t>& head) {
    std::size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= head.size()) {
        if (head[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = head[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            at += 2;
            continue;
        }
        const std::size_t length = bigEndian(head.data() + at + 2, 2);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 9 > head.size()) return std::nullopt;
            return believable(bigEndian(head.data() + at + 7, 2), bigEndian(head.data() + at + 5, 2));
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any frame header
        at += 2 + length;
    }
    return std::nullopt;
}

// The developed frame of a camera RAW, as the RAW decoder gives it: full
// size, stored pixel order. Sensors whose pixels are not square, or whose
// frame is turned by 45°, are developed to another size: nothing then.
std::optional<PixelSize> rawSize(const fs::path& url) {
    try {
        auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
        if (raw->open_file(url.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
        const auto& sizes = raw->imgdata.sizes;
        if (sizes.pixel_aspect != 1.0 || raw->is_fuji_rotated()) return std::nullopt;
        return believable(sizes.width, sizes.height);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

TIFFHeader tiffHeader(const fs::path& url) {
    silenceLibtiff();
    TIFFHeader header;
    TIFF* tif = TIFFOpen(url.c_str(), "r");
    if (!tif) return header;
    void* dngVersion = nullptr;
    std::uint16_t photometric = 0, bits = 0, format = SAMPLEFORMAT_UINT, spp = 1;
    const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    header.cameraRaw = TIFFGetField(tif, TIFFTAG_DNGVERSION, &dngVersion) ||
                       (hasPhotometric && (photometric == 32803 /* CFA */ || photometric == 34892 /* linear raw */));
    header.linearFloat = !header.cameraRaw && hasPhotometric && photometric == PHOTOMETRIC_RGB && bits == 32 &&
                         format == SAMPLEFORMAT_IEEEFP && spp >= 3;
    std::uint32_t width = 0, height = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        header.size = believable(width, height);
    TIFFClose(tif);
    return header;
}

std::optional<PixelSize> size(const fs::path& url) {
    // The kinds are tried in the loader's order: FITS, our float masters, a
    // camera RAW, then PNG, JPEG and other TIFF pictures.
    std::vector<std::uint8_t> head;
    std::optional<PixelSize> jpeg;
    {
        const File file(url);
        if (!file.isOpen()) return std::nullopt;
        head = file.head(32);
        // A JPEG's frame header usually comes within its first few kilobytes;
        // a large EXIF block can push it further.
        if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
            for (const std::size_t bytes : {std::size_t{64} << 10, jpegHeadBytes}) {
                const std::vector<std::uint8_t> start = file.head(bytes);
                jpeg = jpegSize(start);
                if (jpeg || start.size() < bytes) break;
            }
        }
    }
    if (head.size() >= 6 && std::string_view(reinterpret_cast<const char*>(head.data()), 6) == "SIMPLE")
        return fitsSize(url);
    const bool tiff = head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'));
    const TIFFHeader header = tiff ? tiffHeader(url) : TIFFHeader{};
    if (header.linearFloat) return header.size;
    if (auto developed = rawSize(url)) return developed;
    if (head.size() >= 8 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') return pngSize(head);
    if (head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return jpeg;
    if (tiff && !header.cameraRaw) return header.size;
    return std::nullopt;
}

}  // namespace velnor::FrameSizeProbe
