#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// The colour space a picture is tagged with.
enum class DisplayColorSpace { sRGB, linearSRGB };

/// An 8-bit screen picture: four bytes per pixel in memory order blue, green,
/// red, alpha (alpha always 255; 32-bit little-endian, alpha first, premultiplied),
/// rows from the top, each `bytesPerRow` bytes long (at least width × 4; the
/// padding after a row's last pixel is 0).
struct DisplayPicture8 {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    DisplayColorSpace colorSpace = DisplayColorSpace::sRGB;
    std::vector<std::uint8_t> bytes;

    /// First byte (blue) of pixel (x, y).
    std::int64_t offset(std::int64_t x, std::int64_t y) const { return y * bytesPerRow + 4 * x; }
};

/// A 16-bit file picture: red, green, blue per pixel, no alpha, 48 bits per pixel,
/// rows of width × 6 bytes, samples in the machine's (little-endian) order. The
/// picture owns its samples, which are written once, side by side, and not
/// zeroed first.
struct DisplayPicture16 {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    DisplayColorSpace colorSpace = DisplayColorSpace::sRGB;
    ScratchArray<std::uint16_t> samples;
};

/// Turns stretched pictures (interleaved RGB floats, display range 0 to 1, rows from
/// the top; values outside the range are clamped) into 8-bit screen pictures and
/// 16-bit file pictures.
namespace DisplayImage {

/// Rows per chunk of the screen conversion.
inline constexpr std::int64_t rowsPerChunk = 64;

/// One display value as an 8-bit level: v × 255 + 0.5 clamped to 0 … 255 and
/// truncated; a value that is not a number gives 0.
std::uint8_t quantize8(float v);

/// The screen picture, converted row-parallel in chunks of 64 rows with the given
/// parallelism. Throws `TIFFWriteError` (`cgImageFailed`) when the size is not
/// positive or the value count is not width × height × 3.
DisplayPicture8 displayImage(std::span<const float> fromStretched, std::int64_t width, std::int64_t height,
                             DisplayColorSpace colorSpace, Parallelism parallelism);

/// The file picture: every value v ≥ 0 becomes min(v, 1) × 65535 + 0.5 truncated,
/// negative values and values that are not numbers 0. Throws `TIFFWriteError`
/// (`cgImageFailed`) when the size is not positive or the value count is not
/// width × height × 3.
DisplayPicture16 cgImage(std::span<const float> fromStretched, std::int64_t width, std::int64_t height,
                         DisplayColorSpace colorSpace);

}  // namespace DisplayImage

}  // namespace velnor
