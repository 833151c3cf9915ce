#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/image/Chromaticity.hpp"
#include "core/image/ImageBuffer.hpp"

class LibRaw;

namespace velnor {

/// Develops camera RAW files into linear light with every enhancement off:
/// sRGB primaries with a linear transfer, no automatic brightening, no
/// rotation (pixels in stored order), full size, highlights clipped at the
/// sensor's white level, values scaled so that white is 1.
///
/// The white balance is the file's as-shot one, or the one given as a neutral
/// chromaticity: that xy is carried through the camera's colour matrix back to
/// camera multipliers, so that every frame of a set gets the same white point.
///
/// Truncated or corrupt files are refused (never a partial picture): reads past
/// the end of the data and data errors end the decode, and a decode that runs
/// longer than `timeLimit` is stopped.
///
/// One decoder holds one LibRaw processor; it decodes on one thread at a time.
class RawDecoder {
public:
    RawDecoder();
    ~RawDecoder();
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    /// The longest a single decode may take before it is given up.
    static constexpr std::chrono::seconds timeLimit{300};

    /// The developed picture (interleaved linear RGB), or nothing when the bytes
    /// are not a camera RAW this decoder can develop completely, or when the
    /// frame's size is beyond `PictureBudget` (then `refusal`, when given,
    /// receives the cause; otherwise it is left alone).
    std::optional<ImageBuffer> develop(std::span<const std::uint8_t> bytes,
                                       const std::optional<Chromaticity>& neutralChromaticity,
                                       std::string* refusal = nullptr);

    /// A quick look at a RAW: the picture developed at half size (one pixel per
    /// colour-filter block, linear, as-shot white balance, no automatic
    /// brightening) and turned upright by the file's orientation, with the size
    /// of the full frame shown upright.
    struct Reduced {
        ImageBuffer image;
        std::int64_t fullWidth = 0;
        std::int64_t fullHeight = 0;
    };

    /// The reduced picture, or nothing under the same conditions as `develop`.
    std::optional<Reduced> developReduced(std::span<const std::uint8_t> bytes);

    /// The largest preview picture a camera RAW carries, as stored (not turned).
    struct EmbeddedPreview {
        enum class Format { jpeg, rgb8 };
        Format format = Format::jpeg;
        /// A JPEG stream, or interleaved 8-bit RGB rows from the top.
        std::vector<std::uint8_t> data;
        /// The size of an `rgb8` picture (a JPEG carries its own).
        std::int64_t width = 0;
        std::int64_t height = 0;
        /// The frame's EXIF orientation (1 to 8), which applies to the preview too.
        int orientation = 1;
        /// The full frame shown upright.
        std::int64_t fullWidth = 0;
        std::int64_t fullHeight = 0;
    };

    /// The embedded preview, without developing the sensor data; nothing when
    /// the bytes are not a camera RAW or carry no preview that can be read whole.
    std::optional<EmbeddedPreview> embeddedPreview(std::span<const std::uint8_t> bytes);

    /// The chromaticity of the file's as-shot neutral, seen through its colour
    /// matrix; nothing when the bytes are not a camera RAW or carry no usable
    /// white balance.
    std::optional<Chromaticity> neutralChromaticity(std::span<const std::uint8_t> bytes);

private:
    std::optional<Reduced> developWith(std::span<const std::uint8_t> bytes,
                                       const std::optional<Chromaticity>& neutralChromaticity, bool reduced,
                                       std::string* refusal = nullptr);
    std::unique_ptr<LibRaw> raw_;
};

}  // namespace velnor
