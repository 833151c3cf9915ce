/*
 * Loads one frame by one of two routes, chosen by whether the file is FITS. The FITS reader is
 * handed the masters and the hot-pixel map and calibrates as it reads; other files are decoded by
 * the picture loader and then corrected in place by the camera RAW masters. The factory methods
 * differ in which masters, map, white point and decoding context the new loader takes over.
 */
#include "core/stacking/ImageLoader.hpp"

#include "core/image/FITSFrameReader.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/NightHotPixels.hpp"
#include "core/stacking/RGBCalibration.hpp"

namespace velnor {

namespace fs = std::filesystem;

ImageLoader::ImageLoader(std::optional<CalibrationSet> calibration, std::optional<RGBCalibration> rgbCalibration,
                         std::optional<Chromaticity> neutralChromaticity, std::optional<NightHotPixels> hotPixels)
    : pictures_((rgbCalibration && rgbCalibration->neutralChromaticity) ? rgbCalibration->neutralChromaticity
                                                                        : neutralChromaticity) {
    // Held as shared pointers to const, so copying a loader copies pointers and not the masters'
    // planes.
    if (calibration) calibration_ = std::make_shared<const CalibrationSet>(std::move(*calibration));
    if (rgbCalibration) rgbCalibration_ = std::make_shared<const RGBCalibration>(std::move(*rgbCalibration));
    if (hotPixels) hotPixels_ = std::make_shared<const NightHotPixels>(std::move(*hotPixels));
}

ImageLoader ImageLoader::borrowingMasters(const CalibrationSet* calibration, const RGBCalibration* rgbCalibration,
                                          std::optional<NightHotPixels> hotPixels) {
    // The masters are left out here, since passing them to the constructor would take copies.
    ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::move(hotPixels));
    // Empty owners: the masters stay the caller's.
    if (calibration) loader.calibration_ = std::shared_ptr<const CalibrationSet>(std::shared_ptr<void>(), calibration);
    if (rgbCalibration) {
        loader.rgbCalibration_ = std::shared_ptr<const RGBCalibration>(std::shared_ptr<void>(), rgbCalibration);
        // The constructor saw no camera RAW masters and so set no white point; the picture loader
        // is made again with theirs.
        loader.pictures_ = PictureLoader(rgbCalibration->neutralChromaticity);
    }
    return loader;
}

ImageLoader ImageLoader::withOwnContext() const {
    // A plain copy still shares the decoding context, so the picture loader is replaced before the
    // copy is handed out.
    ImageLoader copy = *this;
    copy.pictures_ = pictures_.withOwnContext();
    return copy;
}

ImageLoader ImageLoader::withMastersAndMap(std::optional<RGBCalibration> rgbCalibration,
                                           std::optional<NightHotPixels> hotPixels) const {
    // This loader's own white point is not passed on: without one in the new masters, the result
    // has none. withMap, in contrast, keeps it.
    ImageLoader loader(std::nullopt, std::move(rgbCalibration), std::nullopt, std::move(hotPixels));
    loader.calibration_ = calibration_;
    return loader;
}

ImageLoader ImageLoader::withMap(std::optional<NightHotPixels> hotPixels) const {
    ImageLoader loader = withOwnContext();
    // The copy arrives with the old map. Clearing it first makes an absent argument mean no map
    // rather than the previous one.
    loader.hotPixels_.reset();
    if (hotPixels) loader.hotPixels_ = std::make_shared<const NightHotPixels>(std::move(*hotPixels));
    return loader;
}

ImageBuffer ImageLoader::load(const fs::path& url, const CancellationToken& cancellation) const {
    if (FITSFrameReader::isFITSRegularFile(url)) {
        if (rgbCalibration_) throw ImageLoadError(ImageLoadError::Kind::rgbCalibrationOnFITS, url);
        return FITSFrameReader().read(url, calibration_.get(), hotPixels_.get(), cancellation);
    }
    // The decoder takes no token, so this is the last chance to stop before a picture is decoded.
    cancellation.checkCancellation();
    ImageBuffer buffer = pictures_.decode(url);
    if (rgbCalibration_) rgbCalibration_->apply(buffer);
    return buffer;
}

ImageLoader::Frame ImageLoader::loadFrame(const fs::path& url, const CancellationToken& cancellation) const {
    Frame frame;
    // A FITS file with camera RAW masters takes the other branch on purpose, so that load raises
    // the error in one place.
    if (FITSFrameReader::isFITSRegularFile(url) && !rgbCalibration_) {
        FITSFrameReader::Frame read = FITSFrameReader().readFrame(url, calibration_.get(), hotPixels_.get(), cancellation);
        // Returning here leaves the image empty, which is what grey() tests.
        if (read.mono()) {
            frame.width = read.mosaic.width;
            frame.height = read.mosaic.height;
            frame.plane = std::move(read.mosaic.pixels);
            return frame;
        }
        frame.image = std::move(read.image);
    } else {
        frame.image = load(url, cancellation);
    }
    frame.width = frame.image.width;
    frame.height = frame.image.height;
    return frame;
}

std::optional<Chromaticity> ImageLoader::neutralChromaticity(const fs::path& url) {
    return PictureLoader::neutralChromaticity(url);
}

}  // namespace velnor
