#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "core/stretch/Stretch.hpp"

namespace velnor {
namespace {

// The statistics sample every step-th pixel of positive, finite luminance; the
// side-by-side count and visit give each such pixel its place in pixel order.
TEST(SampledPixels, EverySampledPixelOnceInPixelOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float kinds[] = {0.25f, 0.0f, -0.1f, nan, inf, 1e-30f, 3.0f};
    for (const std::int64_t step : {1, 3, 7}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3 * 65536 * 3 + 123}}) {
            // Grey pixels: the luminance has the sign and finiteness of the value.
            ImageBuffer image(static_cast<std::int64_t>(size), 1);
            for (std::size_t i = 0; i < size; ++i)
                image.pixels[3 * i] = image.pixels[3 * i + 1] = image.pixels[3 * i + 2] = kinds[(i * 7919 + i / 5) % 7];
            const std::vector<float> luminance = image.luminance();
            std::vector<std::int64_t> expected;
            for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(step))
                if (luminance[i] > 0 && std::isfinite(luminance[i])) expected.push_back(static_cast<std::int64_t>(i));

            const Stretch::detail::SampledPixels sampled(image, step);
            ASSERT_EQ(sampled.size(), expected.size()) << step << " " << size;
            std::vector<std::int64_t> visited(sampled.size(), -1);
            std::mutex guard;
            std::size_t visits = 0;
            sampled.forEach([&](std::int64_t pixel, std::size_t slot) {
                std::lock_guard lock(guard);
                ++visits;
                ASSERT_LT(slot, visited.size());
                visited[slot] = pixel;
            });
            EXPECT_EQ(visits, expected.size());
            EXPECT_EQ(visited, expected) << step << " " << size;
        }
    }
}

}  // namespace
}  // namespace velnor
