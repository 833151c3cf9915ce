#pragma once
#include <filesystem>
#include <optional>

#include "core/image/PixelSize.hpp"

namespace velnor {

/// The size a frame file loads at (`ImageLoader::load`), read from its header
/// alone, so that a run can weigh a frame (its memory, its size against the
/// set's) before anything of that size is read or decoded.
namespace FrameSizeProbe {

/// The width and height the frame loads at: a FITS frame's "NAXIS1" ×
/// "NAXIS2", a TIFF picture's first image, a PNG's or JPEG's frame header, a
/// camera RAW's developed frame in stored pixel order. Nothing when the header
/// does not tell it for sure (no such file, not a regular file, a kind or a
/// header this does not read, a side of 0 or past 2^20); the load then says
/// what is wrong. Reads the header only (a JPEG up to its frame header); never throws.
std::optional<PixelSize> size(const std::filesystem::path& url);

/// What a TIFF's first image says of itself: its size, and which reader takes it.
struct TIFFHeader {
    std::optional<PixelSize> size;
    bool cameraRaw = false;    // a DNG or colour-filter / linear-raw TIFF: developed by the RAW decoder only
    bool linearFloat = false;  // 32-bit float RGB samples: linear light as it stands (our own master)
};

/// Reads a TIFF's first image directory; all unset when libtiff cannot open it. Never throws.
TIFFHeader tiffHeader(const std::filesystem::path& url);

}  // namespace FrameSizeProbe
}  // namespace velnor
