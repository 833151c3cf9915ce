/*
 * Converts interleaved RGB floats to display pictures, either 8-bit with four bytes per pixel and
 * padded rows or 16-bit RGB with packed rows. Both paths call `checkPicture` first, because the
 * size arithmetic and the unchecked indexing in the loops rely on it. They then allocate the whole
 * output and fill it in parallel, each range of rows writing only its own part.
 */
#include "core/image/DisplayImage.hpp"

#include <limits>

#include "core/image/ColorProfiles.hpp"
#include "core/image/TIFFWriter.hpp"

namespace velnor {

namespace DisplayImage {

namespace {

// Positive size whose value count matches and whose byte sizes cannot overflow.
void checkPicture(std::span<const float> values, std::int64_t width, std::int64_t height) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 16;
    // Dividing the limit by the height, already known to be at least 1, keeps this test from
    // overflowing, as width × height could. It must precede the multiplication in the size
    // comparison.
    if (width < 1 || height < 1 || width > limit / height ||
        values.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
        throw TIFFWriteError(TIFFWriteError::Kind::cgImageFailed);
}

}  // namespace

std::uint8_t quantize8(float v) {
    const double level = static_cast<double>(v) * 255.0 + 0.5;
    // The negated test also catches NaN. Both ends are settled before the cast, which is undefined
    // for values a byte cannot hold. In between, the added 0.5 rounds to nearest: 0.5 gives 127.5
    // + 0.5 = 128.
    if (!(level > 0)) return 0;
    if (level >= 255) return 255;
    return static_cast<std::uint8_t>(level);
}

DisplayPicture8 displayImage(std::span<const float> fromStretched, std::int64_t width, std::int64_t height,
                             DisplayColorSpace colorSpace, Parallelism parallelism) {
    checkPicture(fromStretched, width, height);
    DisplayPicture8 picture;
    picture.width = width;
    picture.height = height;
    picture.colorSpace = colorSpace;
    // Rows padded to 64 bytes, as a bitmap context lays them out.
    picture.bytesPerRow = (width * 4 + 63) / 64 * 64;
    // A width of 17 needs 68 bytes, padded to 128; the 60 spare bytes keep this zero because the
    // loop never writes them.
    picture.bytes.assign(static_cast<std::size_t>(picture.bytesPerRow * height), 0);
    const std::int64_t bytesPerRow = picture.bytesPerRow;
    ParallelRows::mapRaw(std::span<const float>(fromStretched), picture.bytes.data(), height, rowsPerChunk, parallelism,
                         [width, bytesPerRow](std::span<const float> source, void* destination, std::int64_t begin,
                                              std::int64_t end) {
                             auto* bytes = static_cast<std::uint8_t*>(destination);
                             for (std::int64_t y = begin; y < end; ++y) {
                                 const float* in = source.data() + y * width * 3;
                                 std::uint8_t* out = bytes + y * bytesPerRow;
                                 for (std::int64_t x = 0; x < width; ++x, in += 3, out += 4) {
                                     // The byte order is blue, green, red and an opaque fourth
                                     // byte, so the input channels are read in reverse.
                                     out[0] = quantize8(in[2]);
                                     out[1] = quantize8(in[1]);
                                     out[2] = quantize8(in[0]);
                                     out[3] = 255;
                                 }
                             }
                         });
    return picture;
}

DisplayPicture16 cgImage(std::span<const float> fromStretched, std::int64_t width, std::int64_t height,
                         DisplayColorSpace colorSpace) {
    checkPicture(fromStretched, width, height);
    DisplayPicture16 picture;
    picture.width = width;
    picture.height = height;
    picture.bytesPerRow = width * 6;
    picture.colorSpace = colorSpace;
    picture.samples.resize(fromStretched.size());
    const float* in = fromStretched.data();
    std::uint16_t* out = picture.samples.data();
    ParallelRows::forRows(height, rowsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              // Neither side has row padding, so one index serves input and
                              // output, and the channels stay in RGB order.
                              for (auto i = static_cast<std::size_t>(begin * width * 3);
                                   i < static_cast<std::size_t>(end * width * 3); ++i)
                                  out[i] = quantize16(in[i]);
                          });
    return picture;
}

}  // namespace DisplayImage

}  // namespace velnor
