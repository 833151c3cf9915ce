#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/PixelSize.hpp"

namespace velnor {

/// Reads TIFF files with libtiff: 8/16/32-bit unsigned integer or 32-bit float
/// samples, one (grey) or three or more (RGB, extra samples ignored) channels,
/// contiguous or planar, in strips. Integer samples are scaled to 0…1; float samples are
/// returned unchanged.
namespace TIFFReader {

struct Picture {
    ImageBuffer image;
    int bitsPerSample = 0;
    bool isFloat = false;
    /// The embedded ICC profile, when there is one.
    std::vector<std::uint8_t> iccProfile;
};

/// Whether the file starts like a TIFF ("II*\0" or "MM\0*", also BigTIFF).
bool isTIFF(const std::filesystem::path& path);

/// Whether the regular file at `path` (a link is not followed) is a TIFF whose
/// first picture holds 32-bit float samples, as a linear master does. Only the
/// header is read; any file that cannot be read so gives false.
bool holdsFloatSamples(const std::filesystem::path& path);

/// Largest picture accepted, in pixels.
inline constexpr std::uint64_t maxPixels = maxReadablePixels;

/// The picture, or nothing when the file is not a striped TIFF this reader can
/// decode completely (never throws for bad content). The header's size is
/// checked against the strips the file holds (each inside the file; enough
/// bytes for the claimed rows, or at most 4096 decoded bytes per stored byte
/// when compressed) and against `maxPixels` before anything is allocated, and
/// the picture grows with the rows actually decoded; running out of memory
/// also gives nothing, and so does a size beyond `PictureBudget`. When nothing
/// is returned for a cause worth telling (a tiled file, a file that ends
/// before its strips, the memory), `refusal` (when given) receives it;
/// otherwise it is emptied.
std::optional<Picture> read(const std::filesystem::path& path, std::string* refusal = nullptr);

}  // namespace TIFFReader
}  // namespace velnor
