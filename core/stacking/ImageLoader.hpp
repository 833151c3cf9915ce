#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "core/image/Chromaticity.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/PictureLoader.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/NightHotPixels.hpp"
#include "core/stacking/RGBCalibration.hpp"

namespace velnor {

/// Turns one frame file of any supported kind into a calibrated linear image.
///
/// FITS frames go through `FITSFrameReader::read` with the FITS masters and the
/// night's hot-pixel map. Every other file is developed into linear light by a
/// `PictureLoader` (camera RAW files with the loader's neutral chromaticity as
/// white point); then the camera RAW masters are applied, when the loader
/// carries them.
///
/// The masters and the map are immutable and shared between copies. Each
/// loader has its own decoding context; a loader decodes on one thread at a
/// time (copies made with `withOwnContext()` for other threads). Copies that
/// share a context take turns instead of decoding at once.
class ImageLoader {
public:
    /// The decoding context: one camera RAW decoder, used one load at a time.
    using Context = PictureLoader::Context;

    /// Stores the masters and the map (each may be absent). The white point is
    /// the one `rgbCalibration` carries, when it carries one; otherwise
    /// `neutralChromaticity`. Makes a fresh context.
    ImageLoader(std::optional<CalibrationSet> calibration, std::optional<RGBCalibration> rgbCalibration,
                std::optional<Chromaticity> neutralChromaticity, std::optional<NightHotPixels> hotPixels);

    /// As the initializer, but the masters are borrowed, not copied:
    /// `calibration` and `rgbCalibration` (null: none) must outlive the loader
    /// and every copy made of it.
    static ImageLoader borrowingMasters(const CalibrationSet* calibration, const RGBCalibration* rgbCalibration,
                                        std::optional<NightHotPixels> hotPixels);

    /// A copy with the same masters, white point and map and a fresh context.
    ImageLoader withOwnContext() const;

    /// A loader with this one's FITS masters (shared, not copied), the given
    /// camera RAW masters and map, the white point those masters carry, and a
    /// fresh context.
    ImageLoader withMastersAndMap(std::optional<RGBCalibration> rgbCalibration,
                                  std::optional<NightHotPixels> hotPixels) const;

    /// A loader with this one's masters (shared, not copied) and white point,
    /// the given map, and a fresh context.
    ImageLoader withMap(std::optional<NightHotPixels> hotPixels) const;

    /// Loads and calibrates one frame. Throws `ImageLoadError` (cannotOpen for
    /// a file that is neither a decodable camera RAW nor an image that opens,
    /// missing or not a regular file included, and a picture too large for
    /// the memory at hand; renderFailed for an empty
    /// picture; rgbCalibrationOnFITS for a FITS frame with camera RAW masters,
    /// before anything is read), the FITS reader's errors, `CalibrationError`
    /// from the masters, or `CancellationError` (non-FITS files: polled once,
    /// before decoding). A failed load leaves the loader usable.
    ImageBuffer load(const std::filesystem::path& url, const CancellationToken& cancellation) const;

    /// A frame as `load` makes it, but a mono FITS frame kept as its one
    /// plane: `plane` holds width × height samples (the value `load` puts in
    /// all three channels) and `image` is empty. Any other frame is in
    /// `image` and `plane` is empty. Throws as `load` does.
    struct Frame {
        ImageBuffer image;
        Samples plane;
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool grey() const { return image.pixels.empty(); }
    };
    Frame loadFrame(const std::filesystem::path& url, const CancellationToken& cancellation) const;

    /// The neutral chromaticity the camera RAW decoder reports for the file;
    /// nothing when it cannot be opened as a camera RAW.
    static std::optional<Chromaticity> neutralChromaticity(const std::filesystem::path& url);

    /// The FITS masters, or null.
    const CalibrationSet* calibration() const { return calibration_.get(); }
    /// The camera RAW masters, or null.
    const RGBCalibration* rgbCalibration() const { return rgbCalibration_.get(); }
    /// The white point RAW files are developed to (absent: each file's as-shot one).
    const std::optional<Chromaticity>& neutralChromaticity() const { return pictures_.neutralChromaticity(); }
    /// The night's hot-pixel map, or null.
    const NightHotPixels* hotPixels() const { return hotPixels_.get(); }
    /// The loader's decoding context.
    const std::shared_ptr<Context>& context() const { return pictures_.context(); }

private:
    /// The decoding of files that are not FITS, with the white point and the context.
    PictureLoader pictures_;
    std::shared_ptr<const CalibrationSet> calibration_;
    std::shared_ptr<const RGBCalibration> rgbCalibration_;
    std::shared_ptr<const NightHotPixels> hotPixels_;
};

}  // namespace velnor
