/*
 * Writes RGB pictures as 32-bit float TIFF, 16-bit TIFF or 8-bit JPEG, each with a matching colour
 * profile when one is available. The public writers check the size, convert the samples if needed,
 * and then either go through a temporary file that is renamed into place or fill a staged file the
 * caller already holds. The low-level writers report failure as false and leave the cause in
 * errno, which is therefore cleared just before they run and turned into a TIFFWriteError
 * afterwards. Running out of memory passes through as std::bad_alloc.
 */
#include "core/image/TIFFWriter.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <jpeglib.h>

#include "core/image/ColorProfiles.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/image/LibTIFFQuiet.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor {

namespace fs = std::filesystem;

TIFFWriteError::TIFFWriteError(Kind kind, std::filesystem::path path, std::string reason)
    : Error(description(kind)), kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}

std::optional<TIFFWriteError> TIFFWriteError::missingFolder(const fs::path& url) {
    std::error_code ec;
    // A bare file name has an empty parent, which means the current folder.
    const fs::path parent = url.parent_path().empty() ? fs::path(".") : url.parent_path();
    // With `ec` a failed lookup gives false instead of throwing, so a parent that cannot be
    // examined counts as missing too.
    if (fs::is_directory(parent, ec)) return std::nullopt;
    return TIFFWriteError(Kind::destinationFailed, url, "The folder does not exist");
}

TIFFWriteError TIFFWriteError::destinationFailed(const fs::path& url, int error) {
    // An errno of 0 means no known cause; the empty reason then drops out of the full description.
    return TIFFWriteError(Kind::destinationFailed, url,
                          error != 0 ? std::generic_category().message(error) : std::string());
}

const char* TIFFWriteError::description(Kind kind) {
    switch (kind) {
        case Kind::cgImageFailed: return "Failed to build CGImage";
        case Kind::destinationFailed: return "Failed to create TIFF destination";
    }
    return "Failed to create TIFF destination";
}

// Joins the parts that are present and ends in exactly one full stop, even when the reason brings
// its own: "Failed to create TIFF destination a.tif: No space left on device."
std::string TIFFWriteError::fullDescription() const {
    std::string text = description(kind_);
    if (!path_.empty()) text += " " + path_.string();
    if (!reason_.empty()) text += ": " + reason_;
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text + ".";
}

namespace {

// Runs `writer` on a temporary file beside `url` and renames it into place;
// every failure becomes `destinationFailed`, naming `url` and, when known, why.
template <class Writer>
void writeAtomically(const fs::path& url, Writer writer) {
    if (const auto missing = TIFFWriteError::missingFolder(url)) throw *missing;
    try {
        AtomicFile::writeWith(url, [&](const fs::path& temp) {
            // Cleared so that a failure without a system error does not report a stale one.
            errno = 0;
            if (!writer(temp)) throw TIFFWriteError::destinationFailed(url, errno);
        });
    } catch (const TIFFWriteError&) {
        // Passed on as it is; the last handler would otherwise replace it and lose its reason.
        throw;
    } catch (const std::bad_alloc&) {
        throw;  // the caller says that memory ran out
    } catch (const std::system_error& error) {
        // Filesystem errors arrive here as well, since they derive from std::system_error.
        throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, url, error.code().message());
    } catch (...) {
        throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, url);
    }
}

// Asks the system to start writing the file's finished pages to the disk,
// without waiting for them.
void startWriteBack(int fd) {
#if defined(__linux__)
    // A length of 0 means up to the end of the file. The result is ignored because this is only a
    // hint.
    if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

/// Writes the picture to `path`, or, given a `descriptor` (an empty file open
/// for writing, which stays open), to that file, `path` only naming it.
bool writeTIFF(const fs::path& path, std::int64_t width, std::int64_t height, int bits, bool isFloat, const void* data,
               const std::vector<std::uint8_t>& icc, int descriptor = -1) {
    silenceLibtiff();
    const std::int64_t bytesPerSample = bits / 8;
    // Classic TIFF has 32-bit offsets, so BigTIFF takes over somewhat below 4 GiB, leaving room
    // for directory and profile. Float pictures, at 12 bytes a pixel, switch above 335,544,320
    // pixels.
    const bool big = static_cast<std::uint64_t>(width) * height * 3 * bytesPerSample > 0xF0000000ull;
    TIFF* tif = nullptr;
    if (descriptor < 0) {
        tif = TIFFOpen(path.c_str(), big ? "w8" : "w");
    } else {
        // Closing the TIFF closes the descriptor it is given: it gets its own.
        const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        tif = TIFFFdOpen(own, path.c_str(), big ? "w8" : "w");
        // No TIFF took over the duplicate, so it is closed here.
        if (!tif) ::close(own);
    }
    if (!tif) return false;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    const std::int64_t rowBytes = width * 3 * bytesPerSample;
    // Strips hold about 1 MiB but at least one row: a float picture 4000 wide has rows of 48,000
    // bytes, so 21 rows to a strip.
    const std::int64_t rowsPerStrip = std::max<std::int64_t>(1, (1 << 20) / std::max<std::int64_t>(1, rowBytes));
    ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rowsPerStrip));
    if (ok && !icc.empty()) ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Whole strips go out straight from the picture, and the disk starts on
    // every 8 MiB as it is written, so the flush that settles the file waits
    // only for the last part.
    const std::int64_t stripsPerWriteBack = std::max<std::int64_t>(1, (std::int64_t{8} << 20) / (rowsPerStrip * rowBytes));
    // Rounded up for a shorter last strip: 3000 rows at 21 to a strip make 143 strips, the last
    // with 18 rows.
    const std::int64_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    for (std::int64_t strip = 0; ok && strip < strips; ++strip) {
        const std::int64_t rows = std::min(rowsPerStrip, height - strip * rowsPerStrip);
        // libtiff wants a mutable pointer, but uncompressed data in native byte order gives it
        // nothing to change in the picture.
        void* first = const_cast<std::uint8_t*>(bytes + strip * rowsPerStrip * rowBytes);
        ok = TIFFWriteEncodedStrip(tif, static_cast<std::uint32_t>(strip), first, rows * rowBytes) == rows * rowBytes;
        if (ok && (strip + 1) % stripsPerWriteBack == 0) startWriteBack(TIFFFileno(tif));
    }
    // Written explicitly because TIFFClose returns nothing and could not report a failure. The
    // close itself must run on failure too, to free the handle and its descriptor.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

ScratchArray<std::uint16_t> to16(std::span<const float> pixels, std::int64_t width, std::int64_t height,
                                  DisplayColorSpace space) {
    return DisplayImage::cgImage(pixels, width, height, space).samples;
}

// `manager` must stay the first member: the error handler gets a pointer to it and casts that back
// to JpegError to reach `jump`.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

bool writeJPEG(const fs::path& path, std::int64_t width, std::int64_t height, const ScratchArray<std::uint16_t>& samples) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.manager);
    // libjpeg's own handler ends the process; this one jumps back to the setjmp below, which then
    // returns 1.
    error.manager.error_exit = [](j_common_ptr common) { std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); };
    // Built before setjmp so that a jump skips no constructor or destructor and the row is still
    // released on return.
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width * 3));
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space and reset the quality, so they come after the
    // one and before the other.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, static_cast<int>(TIFFWriter::jpegQuality * 100 + 0.5), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const auto& icc = ColorProfiles::sRGB();
    // The profile has to follow the start of compression and precede the first scanline.
    if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint16_t* src = samples.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 3;
        // Scales to 8 bits with rounding: 128 gives 0, 129 gives 1 and 65535 gives 255.
        for (std::int64_t i = 0; i < width * 3; ++i) row[i] = static_cast<JSAMPLE>((src[i] * 255u + 32767u) / 65535u);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Buffered bytes may reach the disk only now, so a failed close counts as a failed write.
    return std::fclose(file) == 0;
}

}  // namespace

// Must run before anything reads the samples, since the writers trust the dimensions. TIFF stores
// each side in 32 bits, and 4000 × 3000 needs exactly 36,000,000 samples.
void TIFFWriter::checkSize(std::int64_t width, std::int64_t height, std::size_t samples) {
    if (width < 1 || height < 1 || width > 0xFFFFFFFFll || height > 0xFFFFFFFFll ||
        samples != static_cast<std::size_t>(width * height * 3))
        throw TIFFWriteError(TIFFWriteError::Kind::cgImageFailed);
}

void TIFFWriter::writeLinear32F(const ImageBuffer& image, const fs::path& url) const {
    checkSize(image.width, image.height, image.pixels.size());
    writeAtomically(url, [&](const fs::path& temp) {
        return writeTIFF(temp, image.width, image.height, 32, true, image.pixels.data(), ColorProfiles::linearSRGB());
    });
}

void TIFFWriter::writeLinear32F(const ImageBuffer& image, AtomicFile::Staged& staged) const {
    checkSize(image.width, image.height, image.pixels.size());
    std::error_code ec;
    const fs::path parent = staged.path().parent_path().empty() ? fs::path(".") : staged.path().parent_path();
    if (!fs::is_directory(parent, ec)) throw *TIFFWriteError::missingFolder(staged.path());
    errno = 0;
    // Fills the staged file through its open descriptor, which stays open; putting the file in
    // place is left to the caller.
    if (!writeTIFF(staged.temporary(), image.width, image.height, 32, true, image.pixels.data(),
                   ColorProfiles::linearSRGB(), staged.descriptor()))
        throw TIFFWriteError::destinationFailed(staged.path(), errno);
}

void TIFFWriter::writeStretched(std::span<const float> pixels, std::int64_t width, std::int64_t height,
                                AtomicFile::Staged& staged) const {
    checkSize(width, height, pixels.size());
    const auto samples = to16(pixels, width, height, DisplayColorSpace::sRGB);
    errno = 0;
    if (!writeTIFF(staged.temporary(), width, height, 16, false, samples.data(), ColorProfiles::sRGB(),
                   staged.descriptor()))
        throw TIFFWriteError::destinationFailed(staged.path(), errno);
}

void TIFFWriter::writeLinear(const ImageBuffer& image, const fs::path& url) const {
    checkSize(image.width, image.height, image.pixels.size());
    // The colour space of the conversion and the embedded profile must agree, or viewers would
    // show wrong tones.
    const auto samples = to16(image.pixels, image.width, image.height, DisplayColorSpace::linearSRGB);
    writeAtomically(url, [&](const fs::path& temp) {
        return writeTIFF(temp, image.width, image.height, 16, false, samples.data(), ColorProfiles::linearSRGB());
    });
}

void TIFFWriter::writeStretched(std::span<const float> pixels, std::int64_t width, std::int64_t height,
                                const fs::path& url, PictureType type) const {
    checkSize(width, height, pixels.size());
    // Converted before the temporary file is begun; both formats share these 16-bit samples, and
    // JPEG reduces them row by row.
    const auto samples = to16(pixels, width, height, DisplayColorSpace::sRGB);
    writeAtomically(url, [&](const fs::path& temp) {
        if (type == PictureType::jpeg) return writeJPEG(temp, width, height, samples);
        return writeTIFF(temp, width, height, 16, false, samples.data(), ColorProfiles::sRGB());
    });
}

}  // namespace velnor
