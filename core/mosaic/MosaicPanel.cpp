/*
 * Fills in a panel's trim position and frame size, either from explicit values or from its
 * stacking report, falling back to the image's own size.
 */
#include "core/mosaic/MosaicPanel.hpp"

#include <utility>

namespace velnor {

MosaicPanel::MosaicPanel(std::int64_t id, ImageBuffer image, std::int64_t trimX, std::int64_t trimY,
                         std::optional<std::int64_t> frameWidth, std::optional<std::int64_t> frameHeight)
    : id(id), image(std::move(image)), trimX(trimX), trimY(trimY) {
    // `this->image` is needed: plain `image` names the parameter, which has already been moved
    // from.
    this->frameWidth = frameWidth.value_or(this->image.width);
    this->frameHeight = frameHeight.value_or(this->image.height);
}

MosaicPanel::MosaicPanel(std::int64_t id, ImageBuffer image, const StackingPipeline::Report& report)
    : id(id), image(std::move(image)) {
    if (report.geometry) {
        trimX = report.geometry->originX;
        trimY = report.geometry->originY;
    }
    frameWidth = report.frameWidth > 0 ? report.frameWidth : this->image.width;
    frameHeight = report.frameHeight > 0 ? report.frameHeight : this->image.height;
}

}  // namespace velnor
