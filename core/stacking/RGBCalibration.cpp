/*
 * Corrects developed colour frames value by value with a subtrahend and a flat, and prepares such
 * a flat by scaling each channel to a mean of 1. Normalising has to come first, because the
 * correction divides by the flat without testing for zero. The factory methods store a flat
 * exactly as given.
 */
#include "core/stacking/RGBCalibration.hpp"

#include <cmath>
#include <string>

namespace velnor {

namespace {

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// max(v, 0), with NaN counted as 0.
inline float clippedAtZero(float v) { return v > 0.0f ? v : 0.0f; }

}  // namespace

void RGBCalibration::apply(ImageBuffer& image) const {
    // Every check stands before the first write, so a call that throws leaves the pixels as they
    // were.
    if (image.width != width || image.height != height)
        throw CalibrationError::sizeMismatch("light is " + sizeText(image.width, image.height) + ", calibration is " +
                                             sizeText(width, height));
    float* pixels = image.pixels.data();
    const std::size_t n = image.pixels.size();
    if (subtrahend && subtrahend->size() != n)
        throw PreconditionError("RGB calibration subtrahend does not hold width × height × 3 values");
    if (flat && flat->size() != n) throw PreconditionError("RGB calibration flat does not hold width × height × 3 values");
    if (subtrahend) {
        const float* dark = subtrahend->data();
        for (std::size_t i = 0; i < n; ++i) pixels[i] -= dark[i];
    }
    if (flat) {
        const float* divisor = flat->data();
        // A pixel of 0.10 less a dark of 0.12 is clipped from -0.02 to 0 before the division.
        for (std::size_t i = 0; i < n; ++i) pixels[i] = clippedAtZero(pixels[i]) / divisor[i];
    } else if (subtrahend) {
        for (std::size_t i = 0; i < n; ++i) pixels[i] = clippedAtZero(pixels[i]);
    }
}

Samples RGBCalibration::normalizePerChannel(Samples flat) {
    double sums[3] = {0, 0, 0};
    for (std::size_t i = 0; i < flat.size(); ++i) sums[i % 3] += flat[i];
    const std::size_t perChannel = flat.size() / 3;
    double means[3];
    for (int c = 0; c < 3; ++c) means[c] = perChannel == 0 ? 1.0 : sums[c] / static_cast<double>(perChannel);
    for (std::size_t i = 0; i < flat.size(); ++i) {
        const double mean = means[i % 3];
        // The negated test also catches a NaN mean: one NaN sample spoils its channel's sum.
        if (!(mean > 0)) {
            flat[i] = 1.0f;
            continue;
        }
        const double v = flat[i] / mean;
        // Samples 0.2 and 0.6 with mean 0.4 become 0.5 and 1.5. NaN fails the comparison with
        // 0.05, so it needs its own test.
        flat[i] = (v < 0.05 || std::isnan(v)) ? 0.05f : static_cast<float>(v);
    }
    return flat;
}

RGBCalibration RGBCalibration::synthetic(Samples flat, std::int64_t width, std::int64_t height) {
    RGBCalibration calibration;
    calibration.width = width;
    calibration.height = height;
    calibration.flat = std::move(flat);
    return calibration;
}

RGBCalibration RGBCalibration::withFlat(Samples flat) const {
    RGBCalibration copy = *this;
    copy.flat = std::move(flat);
    return copy;
}

}  // namespace velnor
