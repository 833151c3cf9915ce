#pragma once
#include <cstdint>
#include <span>

#include "core/image/ImageBuffer.hpp"
#include "core/image/QuarterTurn.hpp"
#include "core/image/SimilarityTransform.hpp"

namespace velnor {

/// The picture turned by whole quarter turns. `upright` gives the image back
/// as it is (pass an rvalue to avoid a copy); the other turns copy every pixel
/// into a new image of the turned size: clockwise sends the top-left pixel to
/// the top-right corner, counter-clockwise to the bottom-left corner.
ImageBuffer turned(ImageBuffer image, QuarterTurn turn);

/// The pixel grid onto which the aligned frames of a stack are resampled.
struct StackCanvas {
    /// Canvas width in pixels (the crop width, else the sensor width).
    std::int64_t width = 0;
    /// Canvas height in pixels (the crop height, else the sensor height).
    std::int64_t height = 0;
    /// Horizontal shift of the canvas against the reference frame, in pixels.
    std::int64_t originX = 0;
    /// Vertical shift of the canvas against the reference frame, in pixels.
    std::int64_t originY = 0;
    /// x of the explicit crop origin (0 without a crop).
    std::int64_t cropX = 0;
    /// y of the explicit crop origin (0 without a crop).
    std::int64_t cropY = 0;

    bool operator==(const StackCanvas&) const = default;

    /// The same canvas with its origin set so that the median pointing of the
    /// frames (upper median of each axis, rounded half away from zero) lies at
    /// the canvas centre. No transforms: unchanged. Transforms whose pointing
    /// is not finite are left out of the medians.
    StackCanvas onTypicalPointing(std::span<const SimilarityTransform> transforms) const;

    /// The transform mapping a canvas pixel p to the frame pixel to sample:
    /// T′(p) = T(p + (originX, originY)) + (cropX, cropY), distortion included.
    SimilarityTransform warp(const SimilarityTransform& transform) const;
};

}  // namespace velnor
