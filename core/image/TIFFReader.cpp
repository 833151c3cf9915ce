#include "core/image/TIFFReader.hpp"

#include <tiffio.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "core/image/LibTIFFQuiet.hpp"
#include "core/image/PictureBudget.hpp"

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

constexpr const char* cutShortReason = "the file ends before its picture data does";

// The most decoded bytes a compressed strip may claim per stored byte. Deflate
// reaches about 1032:1 on constant data and LZW somewhat more; real pictures
// stay far below. A header claiming more than this is not believed.
constexpr std::uint64_t maxCompressionRatio = 4096;

// The largest single block libtiff may allocate on our behalf (strip buffers,
// tag arrays); the pictures themselves are assembled here, row by row.
constexpr tmsize_t maxLibraryAllocation = tmsize_t{1} << 30;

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

TIFF* open(const fs::path& path) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxLibraryAllocation);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// The first directory of a file that starts like a TIFF lies (in part)
// beyond its end: a file whose directory was to follow its picture data, cut
// short. A file too short to name its directory counts too.
bool directoryCutShort(const fs::path& path, std::uint64_t fileSize) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[16] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const auto got = static_cast<std::uint64_t>(in.gcount());
    const bool little = head[0] == 'I';
    const auto number = [&](std::size_t at, std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::uint64_t byte = head[at + i];
            value |= little ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
        }
        return value;
    };
    const bool big = number(2, 2) == 43;
    // Classic: a 4-byte offset at 4, then a 2-byte count of 12-byte entries
    // and a 4-byte link; BigTIFF: an 8-byte offset at 8, an 8-byte count of
    // 20-byte entries and an 8-byte link.
    const std::uint64_t headerBytes = big ? 16 : 8;
    if (got < headerBytes) return true;
    const std::uint64_t offset = big ? number(8, 8) : number(4, 4);
    const std::uint64_t countBytes = big ? 8 : 2;
    if (offset > fileSize || countBytes > fileSize - offset) return true;
    unsigned char countField[8] = {};
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(countField), static_cast<std::streamsize>(countBytes))) return true;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < countBytes; ++i) {
        const std::uint64_t byte = countField[i];
        count |= little ? byte << (8 * i) : byte << (8 * (countBytes - 1 - i));
    }
    const std::uint64_t entryBytes = big ? 20 : 12;
    // A count no file could hold is not a cut, but a broken directory.
    if (count > fileSize) return false;
    return count * entryBytes > fileSize - offset - countBytes;
}

enum class Strips { hold, cutShort, unbelievable };

// Whether the strips the directory lists lie inside the file and hold enough
// data for `claimedBytes` decoded bytes; `cutShort` when the file ends before
// them.
Strips stripsCanHold(TIFF* tif, std::uint64_t fileSize, std::uint64_t claimedBytes) {
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    if (strips == 0) return Strips::unbelievable;
    std::uint64_t stored = 0;
    for (std::uint32_t s = 0; s < strips; ++s) {
        int failed = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, s, &failed);
        if (failed) return Strips::unbelievable;
        const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, s, &failed);
        if (failed) return Strips::unbelievable;
        if (offset > fileSize || count > fileSize - offset) return Strips::cutShort;
        stored += count;
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // Uncompressed rows take what they claim: fewer stored bytes are a file cut short.
    if (compression == COMPRESSION_NONE) return claimedBytes <= stored ? Strips::hold : Strips::cutShort;
    return stored > 0 && claimedBytes / maxCompressionRatio <= stored ? Strips::hold : Strips::unbelievable;
}

}  // namespace

bool holdsFloatSamples(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || !isTIFF(path)) return false;
    silenceLibtiff();
    TIFF* tif = open(path);
    if (!tif) return false;
    Closer closer{tif};
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    return format == SAMPLEFORMAT_IEEEFP && bits == 32;
}

std::optional<Picture> read(const fs::path& path, std::string* refusal) {
    const auto refuse = [&](const std::string& reason) -> std::optional<Picture> {
        if (refusal) *refusal = reason;
        return std::nullopt;
    };
    if (refusal) refusal->clear();
    silenceLibtiff();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !isTIFF(path)) return std::nullopt;
    const std::uint64_t fileSize = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    TIFF* tif = open(path);
    if (!tif) return directoryCutShort(path, fileSize) ? refuse(cutShortReason) : std::nullopt;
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
    // Rows are read one scanline at a time, which tiled files do not offer.
    if (TIFFIsTiled(tif)) return refuse("tiled TIFF pictures are not supported");

    const bool grey = spp == 1;
    const bool separate = planar == PLANARCONFIG_SEPARATE && !grey;
    const int bytes = bits / 8;
    const std::uint64_t scanline = TIFFScanlineSize64(tif);
    const std::uint64_t neededScanline = static_cast<std::uint64_t>(width) * (separate ? 1 : spp) * bytes;
    if (scanline == 0 || scanline < neededScanline) return std::nullopt;
    // The header's claims are checked against the data the file holds before
    // anything of the claimed size is allocated.
    switch (stripsCanHold(tif, fileSize, scanline * height * (separate ? spp : 1))) {
        case Strips::hold: break;
        case Strips::cutShort: return refuse(cutShortReason);
        case Strips::unbelievable: return std::nullopt;
    }
    // And against the memory at hand, which compression would get past.
    if (!PictureBudget::fits(width, height, 12 + scanline / width + 1))
        return refuse(PictureBudget::tooLarge(width, height));

    try {
        Picture picture;
        picture.bitsPerSample = bits;
        picture.isFloat = isFloat;
        std::uint32_t iccLength = 0;
        void* iccData = nullptr;
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData && iccLength > 0) {
            const auto* b = static_cast<const std::uint8_t*>(iccData);
            picture.iccProfile.assign(b, b + iccLength);
        }
        std::vector<std::uint8_t> row(static_cast<std::size_t>(scanline));
        // The picture grows with the rows actually decoded, so a file that
        // claims more than it holds fails before its claimed size is reached.
        Samples pixels;
        const std::size_t rowFloats = static_cast<std::size_t>(width) * 3;

        if (!separate) {
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return std::nullopt;
                pixels.resize(pixels.size() + rowFloats);
                float* o = pixels.data() + static_cast<std::size_t>(y) * rowFloats;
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
            for (std::uint16_t c = 0; c < 3; ++c)
                for (std::uint32_t y = 0; y < height; ++y) {
                    if (TIFFReadScanline(tif, row.data(), y, c) < 0) return std::nullopt;
                    if (c == 0) pixels.resize(pixels.size() + rowFloats);
                    float* o = pixels.data() + static_cast<std::size_t>(y) * rowFloats;
                    for (std::uint32_t x = 0; x < width; ++x) o[x * 3 + c] = sampleAt(row.data(), x, bits, isFloat);
                }
        }
        picture.image = ImageBuffer(width, height, std::move(pixels));
        return picture;
    } catch (const std::bad_alloc&) {
        return refuse(PictureBudget::notEnoughMemory);
    }
}

}  // namespace velnor::TIFFReader
