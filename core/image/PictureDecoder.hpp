#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/image/ImageBuffer.hpp"
#include "core/image/PixelSize.hpp"

namespace velnor {

/// Decodes ordinary 8/16-bit pictures (PNG through libpng, JPEG through
/// libjpeg-turbo) and brings display-encoded samples into the loader's
/// working space, linear sRGB. Values are not clamped.
///
/// An embedded RGB ICC profile is honoured: the samples are converted from it
/// to linear sRGB with Little CMS. Pictures without a profile, or with a
/// profile that is not an RGB one (grey, CMYK) or cannot be used, are taken
/// as sRGB-encoded.
namespace PictureDecoder {

/// Largest picture accepted, in pixels; bigger headers are refused before allocating.
inline constexpr std::uint64_t maxPixels = maxReadablePixels;

bool isPNG(std::span<const std::uint8_t> bytes);
bool isJPEG(std::span<const std::uint8_t> bytes);

/// The linear picture, or nothing when the bytes are not a PNG this decoder
/// reads completely (corrupt or truncated data, absurd sizes, a header that
/// claims more rows than its compressed data can hold, a size beyond
/// `PictureBudget`, too little memory). The picture grows with the rows
/// actually decoded. When nothing is returned for a cause worth telling
/// (the memory), `refusal` (when given) receives it; otherwise it is emptied.
std::optional<ImageBuffer> decodePNG(std::span<const std::uint8_t> bytes, std::string* refusal = nullptr);
/// The linear picture, or nothing when the bytes are not a greyscale or
/// colour JPEG this decoder reads (corrupt or truncated data, CMYK, absurd
/// sizes, a header that claims more 8 × 8 blocks than eight per byte of the
/// compressed data after it, a size beyond `PictureBudget`, too little
/// memory). The picture grows with the rows decoded. `refusal` as for `decodePNG`.
std::optional<ImageBuffer> decodeJPEG(std::span<const std::uint8_t> bytes, std::string* refusal = nullptr);

/// Converts a floating-point picture in place from its embedded ICC profile to
/// linear sRGB. Nothing changes (and false is returned) when there is no
/// profile, when it is byte for byte the working space's own (the system's
/// masters), or when it is not a usable RGB profile: such pictures are taken
/// as linear already. Values are not clamped.
bool linearizeFloat(ImageBuffer& image, std::span<const std::uint8_t> iccProfile);

/// Converts `image`, whose samples are integer codes of `bits` bits scaled to
/// 0…1, in place from its encoding (the ICC profile when usable, else sRGB)
/// to linear sRGB.
void toLinear(ImageBuffer& image, int bits, std::span<const std::uint8_t> iccProfile);

}  // namespace PictureDecoder
}  // namespace velnor
