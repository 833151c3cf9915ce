/*
 * Checks that colour rings left around a large removed star are flattened without changing
 * brightness, and that the repair does nothing when no site is large enough. Each test pairs a
 * starless picture with a star layer: the star layer tells the repair where the large sites are,
 * and the starless picture is what gets corrected. The result is judged by the spread of the
 * red/green ratio between rings, by per-pixel luminance, and by the single summary line sent to
 * the log callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/develop/RingRepair.hpp"

using namespace velnor;

namespace {

// A star layer with one large disc (about `discArea` pixels) and a few small stars.
ImageBuffer starLayer(std::int64_t W, std::int64_t H, float cx, float cy, double discArea) {
    ImageBuffer stars(W, H);
    // The radius follows from the wanted area: 25000 pixels give sqrt(25000 / pi), about 89 px.
    const double radius = std::sqrt(discArea / M_PI);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d <= radius)
                for (int c = 0; c < 3; ++c) stars.pixels[(y * W + x) * 3 + c] = 0.5f;
        }
    // The single-pixel stars use 0.8 rather than the disc's 0.5, so a test can count the disc's
    // pixels by value alone.
    for (auto [sx, sy] : std::vector<std::pair<int, int>>{{10, 10}, {W - 12, 15}, {20, H - 20}})
        for (int c = 0; c < 3; ++c) stars.pixels[(sy * W + sx) * 3 + c] = 0.8f;
    return stars;
}

// Averages the ratio per ring first, so the result compares whole rings rather than single pixels.
// The 64 bins of 4 px cover distances below 256, so r1 must not exceed that, and green must not be
// zero inside the range. If no pixel falls in the range the result is negative.
double ringChromaSpread(const ImageBuffer& img, float cx, float cy, double r0, double r1) {
    // Spread of red/green ratio between 4-pixel rings in [r0, r1).
    std::vector<double> sum(64, 0), count(64, 0);
    for (std::int64_t y = 0; y < img.height; ++y)
        for (std::int64_t x = 0; x < img.width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d < r0 || d >= r1) continue;
            const auto i = img.index(x, y);
            const int ring = static_cast<int>(d / 4);
            sum[ring] += img.pixels[i] / img.pixels[i + 1];
            count[ring] += 1;
        }
    double lo = 1e9, hi = -1e9;
    for (int k = 0; k < 64; ++k)
        if (count[k] > 0) {
            lo = std::min(lo, sum[k] / count[k]);
            hi = std::max(hi, sum[k] / count[k]);
        }
    return hi - lo;
}

}  // namespace

TEST(RingRepair, ZeroStarLayerIsNothingToDo) {
    ImageBuffer starless(64, 64);
    for (float& v : starless.pixels) v = 0.2f;
    ImageBuffer stars(64, 64);
    std::vector<std::string> lines;
    auto out = RingRepair().repair(starless, stars, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(out, starless);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Ring repair: no large star-removal sites (threshold 1e-05) \u2014 nothing to do");
}

TEST(RingRepair, RemovesColourRingsAndKeepsLuminance) {
    const std::int64_t W = 320, H = 320;
    const float cx = 160, cy = 160;
    // The disc's radius of about 89 px puts the measured range of 8 to 60 px well inside the site.
    ImageBuffer stars = starLayer(W, H, cx, cy, 25000);
    ImageBuffer starless(W, H);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            const int ring = static_cast<int>(d / 4);
            // Warm, cool and neutral rings in turn, all of equal luminance.
            const float tilt = ring % 3 == 0 ? 0.02f : ring % 3 == 1 ? -0.02f : 0.0f;
            float r = 0.2f + tilt, b = 0.2f - tilt;
            // Solves the luminance equation for green, so the rings differ in colour alone. A warm
            // ring has r = 0.22, b = 0.18 and g about 0.196, a ratio near 1.12; a cool one comes
            // to about 0.88, so the spread beforehand is about 0.24.
            const float g = (0.2f - 0.2126f * r - 0.0722f * b) / 0.7152f;
            const auto i = starless.index(x, y);
            starless.pixels[i] = r;
            starless.pixels[i + 1] = g;
            starless.pixels[i + 2] = b;
        }
    std::vector<std::string> lines;
    auto out = RingRepair().repair(starless, stars, [&](std::string_view l) { lines.emplace_back(l); });

    const double before = ringChromaSpread(starless, cx, cy, 8, 60);
    const double after = ringChromaSpread(out, cx, cy, 8, 60);
    EXPECT_LT(after, before * 0.1) << before << " " << after;

    auto lumBefore = starless.luminance(), lumAfter = out.luminance();
    for (std::size_t i = 0; i < lumBefore.size(); ++i) ASSERT_NEAR(lumAfter[i], lumBefore[i], 1e-4);

    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("Ring repair: 1 star-removal site(s), color rings removed (areas: [", 0), 0u);
    // The logged area is the site's real pixel count.
    std::int64_t area = 0;
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) area += stars.pixels[stars.index(x, y)] == 0.5f;
    // The brackets on both sides of the number also prove that the list holds one area, so the
    // single-pixel stars did not count as sites.
    EXPECT_NE(lines[0].find("[" + std::to_string(area) + "]"), std::string::npos);
}

TEST(RingRepair, UniformGreyAndSmallSitesAreUnchanged) {
    const std::int64_t W = 300, H = 300;
    ImageBuffer grey(W, H);
    for (float& v : grey.pixels) v = 0.3f;
    // Large disc: grey has no colour rings, so nothing changes.
    auto out = RingRepair().repair(grey, starLayer(W, H, 150, 150, 25000), nullptr);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_NEAR(out.pixels[i], 0.3f, 1e-6);

    // A site below the minimum area is not repaired.
    RingRepair strict;
    // The limit is larger than the whole 90000-pixel frame, so no site can reach it.
    strict.minArea = 1000000;
    std::vector<std::string> lines;
    strict.repair(grey, starLayer(W, H, 150, 150, 25000), [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("nothing to do"), std::string::npos);
}
