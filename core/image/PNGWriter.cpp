/*
 * Turns interleaved float RGB into a 16-bit PNG in two stages: the pixels are first quantized into
 * a complete picture in memory, then libpng writes that picture row by row to a temporary path
 * supplied by `AtomicFile`. The upper size limit and the target folder are checked before that
 * path is opened. The encoder reports failure as a plain bool, which the caller combines with
 * errno and the result of closing the file into a `TIFFWriteError`.
 */
#include "core/image/PNGWriter.hpp"

#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <system_error>

#include "core/image/ColorProfiles.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The largest side a PNG header can carry.
constexpr std::int64_t maximumSide = 0x7FFFFFFF;

// libpng reports errors by longjmp; this function holds no object with a
// destructor between `setjmp` and the calls that may jump.
bool encode(std::FILE* file, const std::uint16_t* samples, std::uint32_t width, std::uint32_t height,
            const std::uint8_t* icc, std::size_t iccSize, int level) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                              [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
                                              [](png_structp, png_const_charp) {});
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // An error in the libpng calls below returns here a second time with a non-zero value, so both
    // structs are freed in one place. The file stays open for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // libpng's default limit is one million pixels a side; without this call a larger picture
    // would be refused although the header can hold it.
    png_set_user_limits(png, maximumSide, maximumSide);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (icc && iccSize > 0)
        png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE, icc, static_cast<png_uint_32>(iccSize));
    png_write_info(png, info);
    // PNG stores 16-bit samples big-endian; ours are in machine order.
    if constexpr (std::endian::native == std::endian::little) png_set_swap(png);
    // Widened before multiplying: a width of 2,000,000,000 gives 6,000,000,000 samples a row, past
    // 32 bits.
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 3;
    for (std::uint32_t row = 0; row < height; ++row)
        png_write_row(png, reinterpret_cast<png_const_bytep>(samples + row * rowSamples));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void PNGWriter::writeStretched(const std::vector<float>& pixels, std::int64_t width, std::int64_t height,
                               const fs::path& url) const {
    if (width > maximumSide || height > maximumSide) throw TIFFWriteError(TIFFWriteError::Kind::cgImageFailed);
    const DisplayPicture16 picture = DisplayImage::cgImage(pixels, width, height, DisplayColorSpace::sRGB);
    const std::vector<std::uint8_t>& icc = ColorProfiles::sRGB();
    if (const auto missing = TIFFWriteError::missingFolder(url)) throw *missing;
    try {
        AtomicFile::writeWith(url, [&](const fs::path& temp) {
            // Cleared so that a failure with no system error behind it does not report a stale
            // code.
            errno = 0;
            std::FILE* file = std::fopen(temp.c_str(), "wb");
            if (!file) throw TIFFWriteError::destinationFailed(url, errno);
            const bool encoded = encode(file, picture.samples.data(), static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height), icc.data(), icc.size(), compressionLevel);
            // Saved before `fclose`, which may overwrite errno.
            const int error = errno;
            // Closing flushes buffered data, so a full disk may show up only here.
            const bool closed = std::fclose(file) == 0;
            if (!encoded || !closed) throw TIFFWriteError::destinationFailed(url, closed ? error : errno);
        });
    } catch (const TIFFWriteError&) {
        throw;
    } catch (const std::system_error& error) {
        throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, url, error.code().message());
    } catch (const std::exception&) {
        throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, url);
    }
}

}  // namespace velnor
