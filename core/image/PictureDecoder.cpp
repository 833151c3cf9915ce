#include "core/image/PictureDecoder.hpp"

#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <lcms2.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/image/ColorProfiles.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/PictureBudget.hpp"

namespace velnor::PictureDecoder {

namespace {

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

const std::vector<float>& srgbTable(int bits) {
    static const std::vector<float> table8 = [] {
        std::vector<float> t(256);
        for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(srgbToLinear(i / 255.0));
        return t;
    }();
    static const std::vector<float> table16 = [] {
        std::vector<float> t(65536);
        for (int i = 0; i < 65536; ++i) t[i] = static_cast<float>(srgbToLinear(i / 65535.0));
        return t;
    }();
    return bits <= 8 ? table8 : table16;
}

// The working space, linear sRGB, made once; transforms are built under a lock
// because Little CMS profiles are not meant for concurrent use.
std::mutex& profileLock() {
    static std::mutex lock;
    return lock;
}
cmsHPROFILE workingSpace() {
    static const cmsHPROFILE profile = [] {
        const auto& bytes = ColorProfiles::linearSRGB();
        return bytes.empty() ? nullptr
                             : cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    }();
    return profile;
}

cmsHTRANSFORM transformFrom(std::span<const std::uint8_t> icc) {
    if (icc.size() < 128) return nullptr;
    std::lock_guard guard(profileLock());
    cmsHPROFILE target = workingSpace();
    if (!target) return nullptr;
    cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (!source) return nullptr;
    cmsHTRANSFORM transform = nullptr;
    const auto cls = cmsGetDeviceClass(source);
    if (cmsGetColorSpace(source) == cmsSigRgbData &&
        (cls == cmsSigInputClass || cls == cmsSigDisplayClass || cls == cmsSigOutputClass || cls == cmsSigColorSpaceClass))
        transform = cmsCreateTransform(source, TYPE_RGB_FLT, target, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOCACHE);
    cmsCloseProfile(source);
    return transform;
}

// Converts every row in place; the transform keeps no per-call cache, so rows may share it.
void transformRows(ImageBuffer& image, cmsHTRANSFORM transform) {
    const std::int64_t width = image.width;
    float* pixels = image.pixels.data();
    ParallelRows::forRows(image.height, 16, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t y = begin; y < end; ++y) {
                                  float* row = pixels + y * width * 3;
                                  cmsDoTransform(transform, row, row, static_cast<cmsUInt32Number>(width));
                              }
                          });
}

// libjpeg / libpng report fatal errors by jumping back to the decode call; the
// decoders keep everything they allocate in a heap state made before the jump
// point, never in locals, whose destructors the jump would skip.
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool truncated = false;
};

// Progressive JPEGs may carry thousands of tiny scans that cost a pass over
// the whole picture each; more than this many scans is taken as corrupt.
constexpr int maxJpegScans = 500;

// Working memory libjpeg may take for a picture (the whole-picture coefficient
// arrays of progressive files): this much, or more for a larger file.
constexpr std::size_t jpegMemoryFloor = std::size_t{256} << 20;

// Decoded bytes believed per stored byte of compressed data: deflate peaks near
// 1032:1 on constant data. A header claiming more is not believed.
constexpr std::uint64_t maxDeflateRatio = 1100;

// 8 × 8 blocks of a JPEG's full-resolution plane believed per stored byte of
// compressed data: Huffman coding spends at least one bit on every block (its
// DC code), so a flat grey picture with the leanest tables takes a quarter of
// a byte per block, and real pictures far more. A header claiming more blocks
// than its data can code is not believed; arithmetic-coded pictures, which
// could code a blank picture in less, are held to the same bound.
constexpr std::uint64_t maxJpegBlocksPerStoredByte = 8;

struct JpegState {
    jpeg_decompress_struct info;
    JpegFailure failure;
    jpeg_progress_mgr progress;
    bool created = false;
    std::vector<std::uint8_t> row;
    Samples pixels;
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> icc;
    std::string refusal;
    ~JpegState() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool decodeJPEGInto(JpegState& s, std::span<const std::uint8_t> bytes) {
    s.info.err = jpeg_std_error(&s.failure.manager);
    s.failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
    };
    s.failure.manager.output_message = [](j_common_ptr) {};
    s.failure.manager.emit_message = [](j_common_ptr common, int level) {
        auto* failure = reinterpret_cast<JpegFailure*>(common->err);
        if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF) failure->truncated = true;
    };
    if (setjmp(s.failure.jump)) return false;
    jpeg_create_decompress(&s.info);
    s.created = true;
    s.info.mem->max_memory_to_use =
        static_cast<long>(std::max<std::uint64_t>(jpegMemoryFloor, bytes.size() * maxDeflateRatio));
    s.progress.progress_monitor = [](j_common_ptr common) {
        if (common->is_decompressor) {
            auto* d = reinterpret_cast<j_decompress_ptr>(common);
            if (d->input_scan_number > maxJpegScans)
                std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
        }
    };
    s.info.progress = &s.progress;
    jpeg_mem_src(&s.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&s.info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&s.info, TRUE) != JPEG_HEADER_OK) return false;
    const auto space = s.info.jpeg_color_space;
    const std::uint64_t pixels = static_cast<std::uint64_t>(s.info.image_width) * s.info.image_height;
    if (!(space == JCS_GRAYSCALE || space == JCS_YCbCr || space == JCS_RGB) || pixels == 0 || pixels > maxPixels)
        return false;
    // The header's size against the compressed data the file holds, before
    // anything of the claimed size is allocated: every scan follows the first
    // scan's header, where reading the header stopped.
    const std::uint64_t blocks =
        ((std::uint64_t{s.info.image_width} + 7) / 8) * ((std::uint64_t{s.info.image_height} + 7) / 8);
    if (blocks > static_cast<std::uint64_t>(s.info.src->bytes_in_buffer) * maxJpegBlocksPerStoredByte) return false;
    // And against the memory at hand, which padding after the data would get past.
    if (!PictureBudget::fits(s.info.image_width, s.info.image_height)) {
        s.refusal = PictureBudget::tooLarge(s.info.image_width, s.info.image_height);
        return false;
    }
    JOCTET* iccData = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&s.info, &iccData, &iccLength) && iccData) {
        s.icc.assign(iccData, iccData + iccLength);
        std::free(iccData);
    }
    s.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&s.info);
    if (s.info.output_components != 3) return false;
    const std::int64_t width = s.info.output_width, height = s.info.output_height;
    s.width = width;
    s.height = height;
    s.row.resize(static_cast<std::size_t>(width * 3));
    // The picture grows with the rows decoded; a stream cut short is padded out
    // by the library with a warning, so decoding stops at that warning.
    while (s.info.output_scanline < s.info.output_height) {
        JSAMPROW rows[1] = {s.row.data()};
        if (jpeg_read_scanlines(&s.info, rows, 1) != 1 || s.failure.truncated) return false;
        const std::size_t at = s.pixels.size();
        s.pixels.resize(at + static_cast<std::size_t>(width * 3));
        float* out = s.pixels.data() + at;
        for (std::int64_t i = 0; i < width * 3; ++i) out[i] = s.row[i] / 255.0f;
    }
    jpeg_finish_decompress(&s.info);
    return !s.failure.truncated;
}

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
    std::vector<std::uint8_t> row;
    std::vector<png_bytep> rowPointers;
    Samples pixels;
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> icc;
    std::string refusal;
    int bits = 8;
    ~PngState() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (length > s->bytes.size() - s->offset) png_error(png, "truncated");
    std::memcpy(out, s->bytes.data() + s->offset, length);
    s->offset += length;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The bytes of compressed picture data (IDAT chunks) the file holds, walking
// its chunks up to the end of the file or the IEND chunk.
std::uint64_t storedPictureBytes(std::span<const std::uint8_t> bytes) {
    std::uint64_t stored = 0;
    std::size_t at = 8;
    while (bytes.size() - at >= 12) {
        const std::uint64_t length = bigEndian32(bytes.data() + at);
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::uint64_t available = bytes.size() - at - 8;
        if (std::memcmp(type, "IDAT", 4) == 0) stored += std::min(length, available);
        if (std::memcmp(type, "IEND", 4) == 0 || length + 4 > available) break;
        at += static_cast<std::size_t>(length) + 12;
    }
    return stored;
}

bool decodePNGInto(PngState& s) {
    s.png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp png, png_const_charp) { png_longjmp(png, 1); },
        [](png_structp, png_const_charp) {});
    if (!s.png) return false;
    s.info = png_create_info_struct(s.png);
    if (!s.info) return false;
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s, pngRead);
    png_set_user_limits(s.png, 1u << 20, 1u << 20);
    png_read_info(s.png, s.info);
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(png_get_image_width(s.png, s.info)) * png_get_image_height(s.png, s.info);
    if (pixels == 0 || pixels > maxPixels) return false;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    if (png_get_iCCP(s.png, s.info, &name, &compression, &profile, &profileLength) && profile && profileLength > 0)
        s.icc.assign(profile, profile + profileLength);
    // The header's size against the compressed data the file holds, before
    // anything of the claimed size is allocated: each stored row is its bytes
    // plus one filter byte.
    const std::uint64_t storedRows =
        (static_cast<std::uint64_t>(png_get_rowbytes(s.png, s.info)) + 1) * png_get_image_height(s.png, s.info);
    if (storedRows / maxDeflateRatio > storedPictureBytes(s.bytes)) return false;
    // And against the memory at hand (an interlaced picture also keeps its stored rows whole).
    const std::uint64_t claimedWidth = png_get_image_width(s.png, s.info);
    const std::uint64_t claimedHeight = png_get_image_height(s.png, s.info);
    if (!PictureBudget::fits(claimedWidth, claimedHeight, 16 + 8)) {
        s.refusal = PictureBudget::tooLarge(claimedWidth, claimedHeight);
        return false;
    }

    png_set_expand(s.png);
    png_set_strip_alpha(s.png);
    png_set_gray_to_rgb(s.png);
    // PNG keeps 16-bit samples big-endian; rows are read as native integers.
    if (png_get_bit_depth(s.png, s.info) == 16 && std::endian::native == std::endian::little) png_set_swap(s.png);
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    s.bits = png_get_bit_depth(s.png, s.info);
    if (png_get_channels(s.png, s.info) != 3 || !(s.bits == 8 || s.bits == 16)) return false;
    const std::int64_t width = png_get_image_width(s.png, s.info), height = png_get_image_height(s.png, s.info);
    const std::size_t rowBytes = png_get_rowbytes(s.png, s.info);
    if (rowBytes < static_cast<std::size_t>(width * 3 * (s.bits / 8))) return false;
    s.width = width;
    s.height = height;
    const float scale = s.bits == 16 ? 1.0f / 65535.0f : 1.0f / 255.0f;
    if (passes > 1) {
        // Interlaced: the passes refine a whole picture, so keep all of it.
        s.row.resize(rowBytes * static_cast<std::size_t>(height));
        s.rowPointers.resize(static_cast<std::size_t>(height));
        for (std::int64_t y = 0; y < height; ++y) s.rowPointers[y] = s.row.data() + rowBytes * y;
        png_read_image(s.png, s.rowPointers.data());
    } else {
        s.row.resize(rowBytes);
    }
    // The picture grows with the rows decoded.
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* src = passes > 1 ? s.row.data() + rowBytes * y : s.row.data();
        if (passes <= 1) png_read_row(s.png, s.row.data(), nullptr);
        s.pixels.resize(s.pixels.size() + static_cast<std::size_t>(width * 3));
        float* out = s.pixels.data() + y * width * 3;
        if (s.bits == 16) {
            for (std::int64_t i = 0; i < width * 3; ++i) {
                std::uint16_t v;
                std::memcpy(&v, src + i * 2, 2);
                out[i] = v * scale;
            }
        } else {
            for (std::int64_t i = 0; i < width * 3; ++i) out[i] = src[i] * scale;
        }
    }
    png_read_end(s.png, nullptr);
    return true;
}

}  // namespace

bool isPNG(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return bytes.size() >= 8 && std::memcmp(bytes.data(), signature, 8) == 0;
}

bool isJPEG(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::optional<ImageBuffer> decodePNG(std::span<const std::uint8_t> bytes, std::string* refusal) {
    if (!isPNG(bytes)) return std::nullopt;
    try {
        auto state = std::make_unique<PngState>();
        state->bytes = bytes;
        if (!decodePNGInto(*state)) {
            if (refusal) *refusal = state->refusal;
            return std::nullopt;
        }
        ImageBuffer image(state->width, state->height, std::move(state->pixels));
        toLinear(image, state->bits, state->icc);
        return image;
    } catch (const std::bad_alloc&) {
        if (refusal) *refusal = PictureBudget::notEnoughMemory;
        return std::nullopt;
    }
}

std::optional<ImageBuffer> decodeJPEG(std::span<const std::uint8_t> bytes, std::string* refusal) {
    if (!isJPEG(bytes)) return std::nullopt;
    try {
        auto state = std::make_unique<JpegState>();
        if (!decodeJPEGInto(*state, bytes)) {
            if (refusal) *refusal = state->refusal;
            return std::nullopt;
        }
        ImageBuffer image(state->width, state->height, std::move(state->pixels));
        toLinear(image, 8, state->icc);
        return image;
    } catch (const std::bad_alloc&) {
        if (refusal) *refusal = PictureBudget::notEnoughMemory;
        return std::nullopt;
    }
}

bool linearizeFloat(ImageBuffer& image, std::span<const std::uint8_t> iccProfile) {
    if (image.pixels.empty()) return false;
    const auto& own = ColorProfiles::linearSRGB();
    if (iccProfile.empty() || std::equal(iccProfile.begin(), iccProfile.end(), own.begin(), own.end())) return false;
    cmsHTRANSFORM transform = transformFrom(iccProfile);
    if (!transform) return false;
    transformRows(image, transform);
    cmsDeleteTransform(transform);
    return true;
}

void toLinear(ImageBuffer& image, int bits, std::span<const std::uint8_t> iccProfile) {
    if (image.pixels.empty()) return;
    if (cmsHTRANSFORM transform = transformFrom(iccProfile)) {
        transformRows(image, transform);
        cmsDeleteTransform(transform);
        return;
    }
    const auto& table = srgbTable(bits);
    const float codes = bits <= 8 ? 255.0f : 65535.0f;
    const auto last = static_cast<std::int64_t>(table.size()) - 1;
    for (float& v : image.pixels) {
        if (!(v >= 0.0f)) {
            v = 0.0f;
            continue;
        }
        std::int64_t code = static_cast<std::int64_t>(std::lround(v * codes));
        v = table[static_cast<std::size_t>(code > last ? last : code)];
    }
}

}  // namespace velnor::PictureDecoder
