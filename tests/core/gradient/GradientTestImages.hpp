#pragma once
// Synthetic pictures for the gradient tests: a sky surface per channel, noise,
// an extended nebula and stars, all generated in the test.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/image/ImageBuffer.hpp"

namespace velnor::test {

/// Normalised frame coordinates of a pixel centre.
inline double pixelU(std::int64_t x, std::int64_t W) { return 2.0 * (static_cast<double>(x) + 0.5) / W - 1.0; }
inline double pixelV(std::int64_t y, std::int64_t H) { return 2.0 * (static_cast<double>(y) + 0.5) / H - 1.0; }

using SkyFunction = std::function<std::array<double, 3>(double u, double v)>;

/// A picture whose pixel (x, y) holds sky(u, v) plus optional Gaussian noise.
inline ImageBuffer skyImage(std::int64_t W, std::int64_t H, const SkyFunction& sky, double noise = 0.0,
                            unsigned seed = 7) {
    ImageBuffer image(W, H);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const auto s = sky(pixelU(x, W), pixelV(y, H));
            for (int c = 0; c < 3; ++c)
                image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] =
                    static_cast<float>(s[c] + (noise > 0 ? noise * gauss(rng) : 0.0));
        }
    return image;
}

/// Adds a round Gaussian blob of the given peak per channel.
inline void addBlob(ImageBuffer& image, double cx, double cy, double sigma, std::array<double, 3> peak) {
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
            if (g < 1e-9) continue;
            for (int c = 0; c < 3; ++c) image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] += static_cast<float>(peak[c] * g);
        }
}

/// Adds `count` small stars of random brightness (PSF sigma 1.5 pixels).
inline void addStars(ImageBuffer& image, int count, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> px(0, static_cast<double>(image.width)), py(0, static_cast<double>(image.height));
    std::uniform_real_distribution<double> peak(0.02, 0.8);
    for (int s = 0; s < count; ++s) {
        const double cx = px(rng), cy = py(rng), a = peak(rng);
        for (std::int64_t y = std::max<std::int64_t>(0, static_cast<std::int64_t>(cy) - 6);
             y < std::min<std::int64_t>(image.height, static_cast<std::int64_t>(cy) + 7); ++y)
            for (std::int64_t x = std::max<std::int64_t>(0, static_cast<std::int64_t>(cx) - 6);
                 x < std::min<std::int64_t>(image.width, static_cast<std::int64_t>(cx) + 7); ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                const double g = a * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5));
                for (int c = 0; c < 3; ++c) image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] += static_cast<float>(g);
            }
    }
}

/// Collects log lines.
struct LogLines {
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    bool hasPrefix(const std::string& prefix) const { return find(prefix) != nullptr; }
    const std::string* find(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return &l;
        return nullptr;
    }
};

}  // namespace velnor::test
