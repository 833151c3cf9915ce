#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velnor::test {

/// A minimal camera RAW for tests: a one-image DNG holding an RGGB colour-filter
/// mosaic of 16-bit samples, with the colour tags a RAW developer needs.
struct DngSpec {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// `width` × `height` photosites, row 0 first; the top-left site is red.
    std::vector<std::uint16_t> mosaic;
    std::uint32_t whiteLevel = 16383;
    std::uint32_t blackLevel = 0;
    /// Camera neutral of the scene light (red, green, blue), green usually 1.
    std::array<double, 3> asShotNeutral = {0.5, 1.0, 0.8};
    /// XYZ → camera matrix (row-major), for the D65 illuminant. The default makes
    /// the camera's primaries those of linear sRGB.
    std::array<double, 9> colorMatrix = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                         0.0415560, 0.0556434,  -0.2040259, 1.0572252};
    /// TIFF orientation tag (1 = as stored, 6 = turn 90° clockwise to view).
    std::uint16_t orientation = 1;
    /// An optional embedded preview: `previewWidth` × `previewHeight` interleaved
    /// 8-bit RGB pixels, rows from the top, stored as is (not turned), written as
    /// a second, reduced-resolution image after the mosaic. Empty: no preview.
    std::int64_t previewWidth = 0;
    std::int64_t previewHeight = 0;
    std::vector<std::uint8_t> preview;
};

/// Colour of the photosite at (x, y) of an RGGB mosaic: 0 red, 1 green, 2 blue.
int rggbColour(std::int64_t x, std::int64_t y);

/// A mosaic whose every photosite is `level(x, y, colour)` × white level ×
/// the as-shot neutral of its colour, rounded: a scene of that (white-balanced) level.
template <class Level>
std::vector<std::uint16_t> neutralMosaic(const DngSpec& spec, Level level) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(spec.width * spec.height));
    for (std::int64_t y = 0; y < spec.height; ++y)
        for (std::int64_t x = 0; x < spec.width; ++x) {
            const int c = rggbColour(x, y);
            double v = spec.blackLevel + level(x, y, c) * (spec.whiteLevel - spec.blackLevel) * spec.asShotNeutral[c];
            v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
            out[static_cast<std::size_t>(y * spec.width + x)] = static_cast<std::uint16_t>(v + 0.5);
        }
    return out;
}

/// Writes the DNG. Throws `std::runtime_error` when libtiff cannot write it.
void writeDng(const std::filesystem::path& path, const DngSpec& spec);

}  // namespace velnor::test
