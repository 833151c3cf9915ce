#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// Reads TIFF files with libtiff: 8/16/32-bit unsigned integer or 32-bit float
/// samples, one (grey) or three or more (RGB, extra samples ignored) channels,
/// contiguous or planar. Integer samples are scaled to 0…1; float samples are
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

/// The picture, or nothing when the file is not a TIFF this reader can decode
/// (never throws for bad content; huge sizes are refused before allocating).
std::optional<Picture> read(const std::filesystem::path& path);

}  // namespace TIFFReader
}  // namespace velnor
