#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include <QImage>

#include "core/image/Parallel.hpp"

namespace velnor::app {

/// The picture of one frame file in the stacking workspace: a display image of
/// at most 2048 pixels on its long side, and the size of the full frame shown
/// upright. Previews are identified by their file alone.
struct StackPreview {
    std::filesystem::path url;
    /// 8-bit sRGB, rows from the top (the thumbnail fallback gives its decoder's format).
    QImage image;
    /// The upright full frame's width, not the image's.
    std::int64_t width = 0;
    /// The upright full frame's height, not the image's.
    std::int64_t height = 0;
};

/// Turns frame files into previews. Every operation is a pure function of its
/// file, may run on any thread, never throws, and gives nothing on any failure
/// (unreadable, damaged or unrecognised files, cancellation).
namespace StackPreviewLoader {

/// The longest side a preview picture may have.
inline constexpr std::int64_t maximumSide = 2048;

/// The preview of one frame file: FITS (by content) and TIFF (by extension)
/// take the stretched path; everything else is developed as a camera RAW at
/// reduced size, falling back to the file's own picture.
std::optional<StackPreview> load(const std::filesystem::path& url, const CancellationToken& cancellation);

/// FITS and TIFF frames: loaded linear, box-reduced to at most 2048 pixels, stretched.
std::optional<StackPreview> stretchedPreview(const std::filesystem::path& url, const CancellationToken& cancellation);

/// Camera RAW frames: developed at half size, turned upright, reduced, stretched.
std::optional<StackPreview> rawPreview(const std::filesystem::path& url, const CancellationToken& cancellation);

/// The file's own picture, at most 2048 pixels on its long side: for a camera
/// RAW its largest embedded preview turned by the frame's orientation (replaced
/// by the frame developed at reduced size when narrower than 512 pixels and than
/// the frame, or when there is none); for other pictures the image itself,
/// turned by its own orientation.
std::optional<StackPreview> thumbnailPreview(const std::filesystem::path& url);

/// The whole-number factor that brings a long side L to at most 2048: ⌈L / 2048⌉, at least 1.
std::int64_t reductionFactor(std::int64_t width, std::int64_t height);

/// Stretches interleaved RGB values in place, each channel by itself, so that
/// its sampled median maps to 0.25 while 0 stays 0 and 1 stays 1. Channels
/// whose median is not inside (0, 0.25) are left as they are; negative and
/// non-finite values of a stretched channel become 0; there is no upper clamp.
void displayStretch(std::span<float> values);

}  // namespace StackPreviewLoader

}  // namespace velnor::app
