#pragma once
#include <cmath>
#include <cstdint>
#include <random>

#include "core/image/ImageBuffer.hpp"

namespace velnor::test {

/// A seeded star-free linear frame: a flat sky of the given colour with Gaussian
/// noise and a faint reddish nebula (a broad Gaussian blob) off centre.
inline ImageBuffer starFreeSky(std::int64_t width = 640, std::int64_t height = 480, double skyR = 0.020,
                               double skyG = 0.025, double skyB = 0.018, double noise = 0.001,
                               std::uint32_t seed = 20240611) {
    ImageBuffer image(width, height);
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    const double cx = width * 0.6, cy = height * 0.4, spread = std::min(width, height) * 0.2;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * spread * spread);
            const double nebula = 0.006 * std::exp(-r2);
            const std::int64_t i = image.index(x, y);
            image.pixels[i] = static_cast<float>(skyR + nebula + gauss(random));
            image.pixels[i + 1] = static_cast<float>(skyG + 0.4 * nebula + gauss(random));
            image.pixels[i + 2] = static_cast<float>(skyB + 0.6 * nebula + gauss(random));
        }
    }
    return image;
}

}  // namespace velnor::test
