#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "core/image/ImageBuffer.hpp"

namespace velnor::test {

/// Adds an elliptical Gaussian star to every channel of `image`, scaled per
/// channel by `colour`. `sigmaMajor`/`sigmaMinor` are in pixels, `angleDeg`
/// turns the long axis from +x towards +y. Only a box of +-6 sigma is touched.
inline void addGaussianStar(ImageBuffer& image, double x, double y, double peak, double sigmaMajor,
                            double sigmaMinor, double angleDeg = 0, const double colour[3] = nullptr) {
    const double t = angleDeg * std::numbers::pi / 180;
    const double c = std::cos(t), s = std::sin(t);
    const std::int64_t reach = static_cast<std::int64_t>(std::ceil(6 * std::max(sigmaMajor, sigmaMinor)));
    const std::int64_t x0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(x) - reach);
    const std::int64_t x1 = std::min<std::int64_t>(image.width - 1, static_cast<std::int64_t>(x) + reach);
    const std::int64_t y0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(y) - reach);
    const std::int64_t y1 = std::min<std::int64_t>(image.height - 1, static_cast<std::int64_t>(y) + reach);
    for (std::int64_t py = y0; py <= y1; ++py) {
        for (std::int64_t px = x0; px <= x1; ++px) {
            const double dx = px - x, dy = py - y;
            const double u = dx * c + dy * s, v = -dx * s + dy * c;
            const double value =
                peak * std::exp(-(u * u) / (2 * sigmaMajor * sigmaMajor) - (v * v) / (2 * sigmaMinor * sigmaMinor));
            for (int ch = 0; ch < 3; ++ch)
                image.pixels[static_cast<std::size_t>(image.index(px, py) + ch)] +=
                    static_cast<float>(value * (colour ? colour[ch] : 1.0));
        }
    }
}

/// Adds a star that moved `length` pixels at `angleDeg` during the exposure:
/// a round Gaussian of `sigma` smeared evenly along the path centred on (x, y).
/// `peak` is the peak the unsmeared star would have.
inline void addTrailedStar(ImageBuffer& image, double x, double y, double peak, double sigma, double length,
                           double angleDeg) {
    const int steps = std::max(1, static_cast<int>(std::ceil(length * 4)));
    const double t = angleDeg * std::numbers::pi / 180;
    for (int k = 0; k <= steps; ++k) {
        const double f = static_cast<double>(k) / steps - 0.5;
        addGaussianStar(image, x + f * length * std::cos(t), y + f * length * std::sin(t), peak / (steps + 1), sigma,
                        sigma);
    }
}

/// A grey frame at `sky` with Gaussian noise of `noise` (same in every channel,
/// drawn per channel) from a fixed seed.
inline ImageBuffer skyFrame(std::int64_t width, std::int64_t height, double sky, double noise,
                            unsigned seed = 7) {
    ImageBuffer image(width, height);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    for (float& v : image.pixels) v = static_cast<float>(sky + (noise > 0 ? gauss(rng) : 0.0));
    return image;
}

/// Sets all three channels of pixel (x, y).
inline void setPixel(ImageBuffer& image, std::int64_t x, std::int64_t y, float value) {
    for (int ch = 0; ch < 3; ++ch) image.pixels[static_cast<std::size_t>(image.index(x, y) + ch)] = value;
}

}  // namespace velnor::test
