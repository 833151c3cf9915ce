// Ring repair where a site's region is cut by the frame and where two sites'
// regions overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/develop/RingRepair.hpp"

using namespace velnor;

namespace {

struct Disc {
    float cx, cy, radius;
};

// A star layer holding the given discs (the large removal sites).
ImageBuffer starLayer(std::int64_t W, std::int64_t H, const std::vector<Disc>& discs) {
    ImageBuffer stars(W, H);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x)
            for (const Disc& d : discs)
                if (std::hypot(x - d.cx, y - d.cy) <= d.radius)
                    for (int c = 0; c < 3; ++c) stars.pixels[static_cast<std::size_t>(stars.index(x, y) + c)] = 0.5f;
    return stars;
}

// Mean position of a disc's pixels inside the frame: the site's light-weighted centre.
std::pair<float, float> centreOf(std::int64_t W, std::int64_t H, const Disc& d) {
    double sx = 0, sy = 0, n = 0;
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x)
            if (std::hypot(x - d.cx, y - d.cy) <= d.radius) {
                sx += static_cast<double>(x);
                sy += static_cast<double>(y);
                ++n;
            }
    return {static_cast<float>(sx / n), static_cast<float>(sy / n)};
}

// A starless layer of luminance 0.2 whose colour swings warm, cool and neutral in
// 4-pixel rings around (cx, cy).
ImageBuffer ringedStarless(std::int64_t W, std::int64_t H, float cx, float cy) {
    ImageBuffer starless(W, H);
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            const int ring = static_cast<int>(std::hypot(x - cx, y - cy) / 4);
            const float tilt = ring % 3 == 0 ? 0.02f : ring % 3 == 1 ? -0.02f : 0.0f;
            const float r = 0.2f + tilt, b = 0.2f - tilt;
            const float g = (0.2f - 0.2126f * r - 0.0722f * b) / 0.7152f;
            const auto i = static_cast<std::size_t>(starless.index(x, y));
            starless.pixels[i] = r;
            starless.pixels[i + 1] = g;
            starless.pixels[i + 2] = b;
        }
    return starless;
}

// Spread of the red/green ratio between the 4-pixel rings around (cx, cy) from r0
// to r1, counting only pixels inside the frame part `inside` accepts.
template <class Inside>
double ringSpread(const ImageBuffer& img, float cx, float cy, double r0, double r1, Inside inside) {
    std::vector<double> sum(128, 0), count(128, 0);
    for (std::int64_t y = 0; y < img.height; ++y)
        for (std::int64_t x = 0; x < img.width; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d < r0 || d >= r1 || !inside(x, y)) continue;
            const auto i = static_cast<std::size_t>(img.index(x, y));
            const auto ring = static_cast<std::size_t>(d / 4);
            sum[ring] += img.pixels[i] / img.pixels[i + 1];
            count[ring] += 1;
        }
    double lo = 1e9, hi = -1e9;
    for (std::size_t k = 0; k < sum.size(); ++k)
        if (count[k] > 0) {
            lo = std::min(lo, sum[k] / count[k]);
            hi = std::max(hi, sum[k] / count[k]);
        }
    return hi - lo;
}

void expectLuminanceKept(const ImageBuffer& before, const ImageBuffer& after) {
    const auto a = before.luminance(), b = after.luminance();
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], a[i], 1e-4) << "pixel " << i;
}

}  // namespace

// A quarter of a large disc in a corner: its region is clipped to the frame and
// the rings around its centre are still taken out.
TEST(RingRepairSites, SiteInACornerIsRepairedInsideTheFrame) {
    const std::int64_t W = 360, H = 300;
    const std::vector<Disc> corners{{0, 0, 175}, {W - 1.0f, H - 1.0f, 175}, {W - 1.0f, 0, 175}, {0, H - 1.0f, 175}};
    for (const Disc& disc : corners) {
        SCOPED_TRACE("corner at " + std::to_string(disc.cx) + "," + std::to_string(disc.cy));
        const auto [cx, cy] = centreOf(W, H, disc);
        const ImageBuffer starless = ringedStarless(W, H, cx, cy);
        std::vector<std::string> lines;
        const ImageBuffer out = RingRepair().repair(starless, starLayer(W, H, {disc}),
                                                    [&](std::string_view l) { lines.emplace_back(l); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Ring repair: 1 star-removal site(s)")) << lines[0];
        auto all = [](std::int64_t, std::int64_t) { return true; };
        const double before = ringSpread(starless, cx, cy, 8, 60, all);
        const double after = ringSpread(out, cx, cy, 8, 60, all);
        EXPECT_LT(after, 0.1 * before) << before << " -> " << after;
        expectLuminanceKept(starless, out);
        // Beyond the site's box and feather nothing changes.
        const std::int64_t fx = disc.cx == 0 ? W - 1 : 0, fy = disc.cy == 0 ? H - 1 : 0;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(out.pixels[static_cast<std::size_t>(out.index(fx, fy) + c)],
                      starless.pixels[static_cast<std::size_t>(starless.index(fx, fy) + c)]);
    }
}

// Two sites whose regions overlap: a wide bar found first, and below it a disc
// whose region (its box widened by the feather radius) reaches into the bar. The
// rings around the disc run through the bar too; the disc's profile must take them
// out there as well, on top of whatever the bar's own profile does.
TEST(RingRepairSites, OverlappingRegionsBothCorrectTheSharedPixels) {
    const std::int64_t W = 400, H = 300;
    ImageBuffer stars(W, H);
    auto light = [&](std::int64_t x, std::int64_t y) {
        for (int c = 0; c < 3; ++c) stars.pixels[static_cast<std::size_t>(stars.index(x, y) + c)] = 0.5f;
    };
    for (std::int64_t y = 20; y <= 100; ++y)
        for (std::int64_t x = 20; x <= 380; ++x) light(x, y);  // the bar, 29,241 px
    const Disc disc{200, 190, 82};                              // 8 px below the bar
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x)
            if (std::hypot(x - disc.cx, y - disc.cy) <= disc.radius) light(x, y);
    const auto [cx, cy] = centreOf(W, H, disc);
    const ImageBuffer starless = ringedStarless(W, H, cx, cy);
    std::vector<std::string> lines;
    const ImageBuffer out = RingRepair().repair(starless, stars, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Ring repair: 2 star-removal site(s)")) << lines[0];

    // Bar pixels inside the disc's region (which starts 24 px above the disc's top at y = 108).
    auto shared = [](std::int64_t x, std::int64_t y) { return y >= 86 && y <= 98 && x >= 130 && x <= 270; };
    const double before = ringSpread(starless, cx, cy, 80, 130, shared);
    const double after = ringSpread(out, cx, cy, 80, 130, shared);
    ASSERT_GT(before, 0.1);
    EXPECT_LT(after, 0.4 * before) << before << " -> " << after;
    auto all = [](std::int64_t, std::int64_t) { return true; };
    EXPECT_LT(ringSpread(out, cx, cy, 8, 60, all), 0.1 * ringSpread(starless, cx, cy, 8, 60, all));
    expectLuminanceKept(starless, out);
}
