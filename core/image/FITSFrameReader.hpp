#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/image/FITSReader.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/MosaicCorrections.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// The full road from a FITS light frame to the working RGB image: decode,
/// calibrate the raw sensor plane, take off the night's hot pixels, suppress
/// lone hot pixels and demosaic colour-filter-array data. Stateless; `read`
/// may run on any thread, for several files at once.
///
/// Only regular files are opened: a FIFO, socket or device named like a frame
/// is refused with `FITSReadError` (cannotOpen) instead of blocking the read.
class FITSFrameReader {
public:
    FITSFrameReader() = default;

    /// Reads the frame. With a `calibration` (the masters it borrows; null:
    /// none) the mosaic is calibrated first, mono and Bayer alike. A frame whose
    /// "BAYERPAT" card has exactly 4 characters is a Bayer frame: the token is
    /// polled, the `hotPixels` map (null: none) is subtracted, lone hot pixels are
    /// suppressed and the mosaic is demosaiced. Any other frame is mono and
    /// comes back with three equal channels (no hot-pixel work, no polling).
    /// Throws `FITSReadError`, `CalibrationError` or `CancellationError`.
    ImageBuffer read(const std::filesystem::path& url, MosaicCalibration calibration, HotPixelCorrection hotPixels,
                     const CancellationToken& cancellation) const;

    /// As `read`, but a mono frame comes back as its one calibrated plane
    /// (`mosaic` holds it, `image` is empty) instead of three equal channels;
    /// a Bayer frame comes back demosaiced in `image` (`mosaic` empty).
    struct Frame {
        RawMosaic mosaic;
        ImageBuffer image;
        bool mono() const { return image.pixels.empty(); }
    };
    Frame readFrame(const std::filesystem::path& url, MosaicCalibration calibration, HotPixelCorrection hotPixels,
                    const CancellationToken& cancellation) const;

    /// Bilinear-like demosaic: every output channel is the mean of the samples
    /// of that colour in the pixel's 3 × 3 neighbourhood (coordinates clamped
    /// into the image, so border samples count twice); the pixel's own colour
    /// keeps its own sample. `pattern` is the "BAYERPAT" text (4 letters R, G
    /// or B in any case). Row-parallel. Throws `FITSReadError::unsupported`
    /// ("BAYERPAT=" and the text as given) or `CancellationError`.
    static ImageBuffer demosaic(std::span<const float> samples, std::int64_t width, std::int64_t height,
                                const std::string& pattern, const std::filesystem::path& url,
                                const CancellationToken& cancellation);

    /// Replaces lone hot photosites by the median of their same-colour
    /// neighbours (two sites away), in place. A site is a candidate when it
    /// stands more than 0.008 and more than 3 × the neighbours' range above
    /// their median; a candidate with 2 or more of its 8 immediate neighbours
    /// also raised (residual above a tenth of its own) is a star's core and
    /// stays. Non-finite neighbours count as no data. Images of at most 2 × 2
    /// are left alone.
    static void suppressHotPixels(std::span<float> samples, std::int64_t width, std::int64_t height);

    /// The "BAYERPAT" value when the cards hold one of exactly 4 characters
    /// (counted as Unicode code points); nothing otherwise.
    static std::optional<std::string> bayerPattern(const FITSCards& cards);

    /// True when the path names a regular file (links followed).
    static bool isRegularFile(const std::filesystem::path& url);
    /// `FITSReader::isFITS` for regular files only (false for anything else).
    static bool isFITSRegularFile(const std::filesystem::path& url);
    /// `FITSReader::decode` of a regular file; anything else is `cannotOpen`,
    /// decided on the opened descriptor so nothing can block.
    static RawMosaic decodeRegularFile(const std::filesystem::path& url);
    /// `FITSReader::header` of a regular file, reading the header blocks only;
    /// anything else is `cannotOpen`.
    static FITSCards headerOfRegularFile(const std::filesystem::path& url);
};

}  // namespace velnor
