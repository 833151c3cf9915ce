#pragma once
// A synthetic sky for mosaic tests and benchmarks: a star field over a sky
// level with broad nebula blobs, and panel masters cut out of it as the mean
// of several jittered noisy lights with known alignment.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/mosaic/MosaicPanel.hpp"
#include "core/mosaic/PanelPlacement.hpp"

namespace velnor::test {

/// The placement as both mosaic runs build it.
inline MosaicPlacement standardPlacement() {
    return MosaicPlacement(Aligner(2.0, MosaicPlacement::brightestUsedInOverlap, {0.9, 1.1}, 100.0),
                           StarDetector(MosaicPlacement::stripSigmas, 300, 2, 400, true));
}

struct MosaicSky {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// Noise-free luminance-like truth, one float per pixel; colour comes from `tint`.
    std::vector<float> truth;
    static constexpr float tint[3] = {0.9f, 1.0f, 1.1f};
    static constexpr float skyLevel = 0.25f;

    float at(std::int64_t x, std::int64_t y) const { return truth[static_cast<std::size_t>(x + y * width)]; }

    /// `starsPerMegapixel` Gaussian stars (FWHM about 3 px, peaks 0.03 to 0.8)
    /// and a few nebula blobs of radius about 150 px over the sky level.
    static MosaicSky render(std::int64_t width, std::int64_t height, double starsPerMegapixel, std::uint32_t seed,
                            bool nebula = true) {
        MosaicSky sky;
        sky.width = width;
        sky.height = height;
        sky.truth.assign(static_cast<std::size_t>(width * height), skyLevel);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> ux(0, static_cast<double>(width - 1)),
            uy(0, static_cast<double>(height - 1)), unit(0, 1);

        const int blobs = nebula ? static_cast<int>(std::max<double>(1, static_cast<double>(width * height) / 1.5e6)) : 0;
        for (int k = 0; k < blobs; ++k) {
            const double cx = ux(rng), cy = uy(rng), sigma = 100 + 100 * unit(rng), peak = 0.03 + 0.04 * unit(rng);
            const auto r = static_cast<std::int64_t>(3 * sigma);
            for (std::int64_t y = std::max<std::int64_t>(0, static_cast<std::int64_t>(cy) - r);
                 y < std::min(height, static_cast<std::int64_t>(cy) + r); ++y)
                for (std::int64_t x = std::max<std::int64_t>(0, static_cast<std::int64_t>(cx) - r);
                     x < std::min(width, static_cast<std::int64_t>(cx) + r); ++x) {
                    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    sky.truth[static_cast<std::size_t>(x + y * width)] +=
                        static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
                }
        }

        const auto stars = static_cast<int>(starsPerMegapixel * static_cast<double>(width * height) / 1e6);
        const double sigma = 1.3;
        for (int k = 0; k < stars; ++k) {
            const double cx = ux(rng), cy = uy(rng);
            const double peak = 0.05 * std::pow(1.0 / 0.05, unit(rng));
            for (std::int64_t y = std::max<std::int64_t>(0, static_cast<std::int64_t>(cy) - 6);
                 y <= std::min(height - 1, static_cast<std::int64_t>(cy) + 6); ++y)
                for (std::int64_t x = std::max<std::int64_t>(0, static_cast<std::int64_t>(cx) - 6);
                     x <= std::min(width - 1, static_cast<std::int64_t>(cx) + 6); ++x) {
                    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    sky.truth[static_cast<std::size_t>(x + y * width)] +=
                        static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
                }
        }
        return sky;
    }

    /// Fast reproducible noise of unit variance (a triangular spread; a mean of
    /// several lights is close to Gaussian).
    struct Noise {
        std::uint64_t state;
        explicit Noise(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
        double uniform() {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
        }
        double next() { return (uniform() + uniform() - 1.0) * 2.449489742783178; }
    };

    /// A panel whose reference light's top-left corner lies at sky (originX,
    /// originY), `frameWidth` × `frameHeight` lights, stacked from `lights`
    /// lights jittered by whole pixels (the first is the reference) with noise
    /// `lightNoise` per light, all scaled by `gain`. The master covers the part
    /// of the reference frame that every light covers; its trim is that part's
    /// corner. Preconditions: every light lies inside the sky.
    MosaicPanel panel(std::int64_t id, std::int64_t originX, std::int64_t originY, std::int64_t frameWidth,
                      std::int64_t frameHeight, int lights, double gain, double lightNoise, std::uint32_t seed) const {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> jitter(-6, 6);
        std::vector<std::pair<std::int64_t, std::int64_t>> offsets{{0, 0}};
        for (int k = 1; k < lights; ++k) offsets.emplace_back(jitter(rng), jitter(rng));
        std::int64_t left = 0, top = 0, right = frameWidth, bottom = frameHeight;
        for (const auto& [dx, dy] : offsets) {
            left = std::max(left, dx);
            top = std::max(top, dy);
            right = std::min(right, frameWidth + dx);
            bottom = std::min(bottom, frameHeight + dy);
        }
        ImageBuffer master(right - left, bottom - top);
        const std::int64_t masterWidth = master.width;
        ParallelRows::forRows(master.height, 16, CancellationToken::none, Parallelism::full,
                              [&](std::int64_t begin, std::int64_t end) {
                                  for (std::int64_t y = begin; y < end; ++y) {
                                      Noise noise(seed * 1000003ull + static_cast<std::uint64_t>(y) + 1);
                                      for (std::int64_t x = 0; x < masterWidth; ++x) {
                                          const double value =
                                              gain * at(originX + left + x, originY + top + y);
                                          for (int c = 0; c < 3; ++c) {
                                              double sum = 0;
                                              for (int k = 0; k < lights; ++k) sum += noise.next();
                                              master.pixels[static_cast<std::size_t>(master.index(x, y) + c)] =
                                                  static_cast<float>(value * tint[c] +
                                                                     gain * lightNoise * sum / lights);
                                          }
                                      }
                                  }
                              });
        return MosaicPanel(id, std::move(master), left, top, frameWidth, frameHeight);
    }
};

}  // namespace velnor::test
