#include "core/image/TIFFReader.hpp"

#include <tiffio.h>

#include <cstring>
#include <fstream>

namespace velnor::TIFFReader {

namespace fs = std::filesystem;

bool isTIFF(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[4] = {0, 0, 0, 0};
    if (!in.read(reinterpret_cast<char*>(head), 4)) return false;
    return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

namespace {

struct Closer {
    TIFF* tif;
    ~Closer() {
        if (tif) TIFFClose(tif);
    }
};

// Largest picture this reader accepts: 2^31 samples per channel plane.
constexpr std::uint64_t maxPixels = 1ull << 31;

float sampleAt(const std::uint8_t* row, std::uint32_t index, int bits, bool isFloat) {
    switch (bits) {
        case 8: return row[index] / 255.0f;
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + index * 2, 2);
            return v / 65535.0f;
        }
        case 32:
            if (isFloat) {
                float f;
                std::memcpy(&f, row + index * 4, 4);
                return f;
            } else {
                std::uint32_t v;
                std::memcpy(&v, row + index * 4, 4);
                return static_cast<float>(v / 4294967295.0);
            }
    }
    return 0.0f;
}

}  // namespace

std::optional<Picture> read(const fs::path& path) {
    static const bool quiet = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)quiet;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !isTIFF(path)) return std::nullopt;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return std::nullopt;
    Closer closer{tif};

    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bits = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const bool isFloat = format == SAMPLEFORMAT_IEEEFP;
    if (width == 0 || height == 0 || static_cast<std::uint64_t>(width) * height > maxPixels) return std::nullopt;
    if (!(bits == 8 || bits == 16 || bits == 32) || (isFloat && bits != 32)) return std::nullopt;
    if (!(format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_IEEEFP)) return std::nullopt;
    if (spp < 1 || spp == 2) return std::nullopt;
    if (photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_SEPARATED || photometric == PHOTOMETRIC_YCBCR)
        return std::nullopt;

    Picture picture;
    picture.bitsPerSample = bits;
    picture.isFloat = isFloat;
    std::uint32_t iccLength = 0;
    void* iccData = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData && iccLength > 0) {
        const auto* b = static_cast<const std::uint8_t*>(iccData);
        picture.iccProfile.assign(b, b + iccLength);
    }
    picture.image = ImageBuffer(width, height);
    float* out = picture.image.pixels.data();
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0) return std::nullopt;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(scanline));
    const bool grey = spp == 1;
    const int bytes = bits / 8;

    if (planar == PLANARCONFIG_CONTIG || grey) {
        if (static_cast<std::uint64_t>(scanline) < static_cast<std::uint64_t>(width) * spp * bytes) return std::nullopt;
        for (std::uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return std::nullopt;
            float* o = out + static_cast<std::size_t>(y) * width * 3;
            for (std::uint32_t x = 0; x < width; ++x) {
                if (grey) {
                    const float v = sampleAt(row.data(), x, bits, isFloat);
                    o[x * 3] = o[x * 3 + 1] = o[x * 3 + 2] = v;
                } else {
                    for (int c = 0; c < 3; ++c) o[x * 3 + c] = sampleAt(row.data(), x * spp + c, bits, isFloat);
                }
            }
        }
    } else {
        if (static_cast<std::uint64_t>(scanline) < static_cast<std::uint64_t>(width) * bytes) return std::nullopt;
        for (std::uint16_t c = 0; c < 3; ++c)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(tif, row.data(), y, c) < 0) return std::nullopt;
                float* o = out + static_cast<std::size_t>(y) * width * 3;
                for (std::uint32_t x = 0; x < width; ++x) o[x * 3 + c] = sampleAt(row.data(), x, bits, isFloat);
            }
    }
    return picture;
}

}  // namespace velnor::TIFFReader
