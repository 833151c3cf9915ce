/*
 * Tests the tightening of stars on synthetic fields whose true shape is known. `makeField` draws a
 * clean star layer and a master made of the same stars plus sky and noise; the PSF is measured on
 * the master and then used to sharpen the star layer. `momentFWHM` and `flux` judge the result
 * star by star. The filters used along the way are checked against `naiveMaximum`, a slow but
 * plain reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/stars/StarDefinition.hpp"

using namespace velnor;

namespace {

// `stars` has no sky, while `master` is the same layer with sky and noise added. `centres` lists
// the Gaussian stars in drawing order; the disc is not among them.
struct Field {
    ImageBuffer master, stars;
    std::vector<std::pair<double, double>> centres;
};

// `count` Gaussian stars (σ = 1.5 px) on a grid, plus an optional flat-topped disc.
Field makeField(int count, bool disc, double spacing = 38) {
    // Centres stay about 30 px from the borders, so the 21 px stamps below need no bounds checks.
    // At the default spacing a row holds 16 stars, and 16 rows leave ample room for the 200 asked
    // for. At spacing 60 a row holds 10.
    const std::int64_t W = 640, H = 640;
    Field f{ImageBuffer(W, H), ImageBuffer(W, H), {}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5), amp(0.05, 0.3);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    int placed = 0;
    for (double y = 30; y < H - 30 && placed < count; y += spacing)
        for (double x = 30; x < W - 30 && placed < count; x += spacing) {
            // Keeps the area around the disc free. A skipped place does not count as placed, so
            // the disc does not lower the number of stars.
            if (disc && std::hypot(x - 320, y - 320) < 40) continue;
            const double cx = x + jitter(rng), cy = y + jitter(rng), a = amp(rng);
            f.centres.push_back({cx, cy});
            for (std::int64_t py = static_cast<std::int64_t>(cy) - 10; py <= static_cast<std::int64_t>(cy) + 10; ++py)
                for (std::int64_t px = static_cast<std::int64_t>(cx) - 10; px <= static_cast<std::int64_t>(cx) + 10; ++px) {
                    // The stamp ends 10 px out, more than six sigma, where the Gaussian is too
                    // small to leave a visible step.
                    const double r2 = (px - cx) * (px - cx) + (py - cy) * (py - cy);
                    const float v = static_cast<float>(a * std::exp(-r2 / (2 * 1.5 * 1.5)));
                    for (int c = 0; c < 3; ++c) f.stars.pixels[f.stars.index(px, py) + c] += v * (c == 0 ? 1.1f : c == 2 ? 0.9f : 1.0f);
                }
            ++placed;
        }
    if (disc)
        for (std::int64_t py = 316; py <= 324; ++py)
            for (std::int64_t px = 316; px <= 324; ++px)
                if (std::hypot(px - 320.0, py - 320.0) <= 3.0)
                    for (int c = 0; c < 3; ++c) f.stars.pixels[f.stars.index(px, py) + c] = 1.0f;
    // Copied only once the disc is drawn, so both images share it. The noise goes into the master
    // alone, which leaves `stars` an exact reference.
    f.master = f.stars;
    for (float& v : f.master.pixels) v += 0.1f + noise(rng);
    return f;
}

// For a round Gaussian the mean squared radius is 2σ², so σ is the root of sr / (2 * sw), and
// 2.3548 turns it into a FWHM: 1.5 px gives 3.53. This holds only on a layer without sky, since a
// pedestal would add weight far from the centre and widen the result.
double momentFWHM(const ImageBuffer& img, double cx, double cy) {
    const auto lum = img.luminance();
    double sw = 0, sr = 0;
    for (std::int64_t py = static_cast<std::int64_t>(cy) - 6; py <= static_cast<std::int64_t>(cy) + 6; ++py)
        for (std::int64_t px = static_cast<std::int64_t>(cx) - 6; px <= static_cast<std::int64_t>(cx) + 6; ++px) {
            const double w = std::max(0.0f, lum[py * img.width + px]);
            sw += w;
            sr += w * ((px - cx) * (px - cx) + (py - cy) * (py - cy));
        }
    return 2.3548 * std::sqrt(sr / (2 * sw));
}

// Sums a 19 px square. Grid stars are at least 37 px apart at the default spacing, so a
// neighbour's stamp never reaches into it.
double flux(const ImageBuffer& img, double cx, double cy) {
    const auto lum = img.luminance();
    double s = 0;
    for (std::int64_t py = static_cast<std::int64_t>(cy) - 9; py <= static_cast<std::int64_t>(cy) + 9; ++py)
        for (std::int64_t px = static_cast<std::int64_t>(cx) - 9; px <= static_cast<std::int64_t>(cx) + 9; ++px) s += lum[py * img.width + px];
    return s;
}

}  // namespace

TEST(StarDefinition, MeasuresPSFAndTightensStarsKeepingFluxAndPlateaus) {
    Field f = makeField(200, true);
    StarDefinition definition;
    auto psf = definition.measurePSF(f.master);
    ASSERT_TRUE(psf);
    EXPECT_NEAR(psf->fwhm, 3.5, 0.3);
    EXPECT_GE(psf->stars, 20);

    std::vector<std::string> log;
    // The PSF comes from the second image and the sharpening is applied to the first, over 5
    // rounds. Two log lines are expected, one for the PSF and one for the protected flat tops.
    ImageBuffer out = definition.define(f.stars, f.master, 5, [&](std::string_view l) { log.emplace_back(l); }, CancellationToken::none);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("Star definition: PSF from ", 0), 0u);
    EXPECT_NE(log[0].find(" px wide, 5 rounds"), std::string::npos);
    EXPECT_EQ(log[1].rfind("Star definition: flat-topped stars protected (", 0), 0u);

    double before = 0, after = 0;
    for (std::size_t i = 0; i < 40; ++i) {
        const auto [cx, cy] = f.centres[i];
        before += momentFWHM(f.stars, cx, cy);
        after += momentFWHM(out, cx, cy);
        // Sharpening may move light within a star but not create or lose it, so each star is held
        // to 2 %. The width is judged on the sum over 40 stars, which must shrink by more than 15
        // %.
        EXPECT_NEAR(flux(out, cx, cy), flux(f.stars, cx, cy), 0.02 * flux(f.stars, cx, cy));
    }
    EXPECT_LT(after, 0.85 * before);
    // The corners of this 5 x 5 block lie 2.83 px from the disc's centre, inside its radius of 3,
    // so every pixel is plateau and must come back exactly.
    for (std::int64_t py = 318; py <= 322; ++py)
        for (std::int64_t px = 318; px <= 322; ++px)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(out.pixels[out.index(px, py) + c], f.stars.pixels[f.stars.index(px, py) + c]);
    // Colour kept: red/green ratio of a star core is unchanged.
    const auto [cx, cy] = f.centres[3];
    const auto i = out.index(static_cast<std::int64_t>(std::lround(cx)), static_cast<std::int64_t>(std::lround(cy)));
    EXPECT_NEAR(out.pixels[i] / out.pixels[i + 1], 1.1f, 1e-4);
}

TEST(StarDefinition, TooFewStarsOrTooSmallGivesNoPSF) {
    StarDefinition definition;
    EXPECT_FALSE(definition.measurePSF(ImageBuffer(30, 500)));
    // The disc does not count as a star for the PSF: 19 Gaussians plus the disc are too few, and
    // 20 plus the disc give exactly 20.
    Field few = makeField(19, true, 60);
    EXPECT_FALSE(definition.measurePSF(few.master));
    Field enough = makeField(20, true, 60);
    auto psf = definition.measurePSF(enough.master);
    ASSERT_TRUE(psf);
    EXPECT_EQ(psf->stars, 20);
    std::vector<std::string> log;
    EXPECT_EQ(definition.define(few.stars, few.master, 3, [&](std::string_view l) { log.emplace_back(l); }, CancellationToken::none),
              few.stars);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Star definition: too few isolated stars to measure the PSF \u2014 star layer left alone");
    log.clear();
    // With 0 rounds the layer comes back without a log line, not even the one about too few stars.
    EXPECT_EQ(definition.define(few.stars, few.master, 0, [&](std::string_view l) { log.emplace_back(l); }, CancellationToken::none),
              few.stars);
    EXPECT_TRUE(log.empty());
}

TEST(StarDefinition, FWHMOfKernels) {
    std::vector<float> delta(625, 0.0f);
    // The single lit pixel sits at the centre of the 25 x 25 kernel, row 12 and column 12.
    delta[12 * 25 + 12] = 1.0f;
    EXPECT_DOUBLE_EQ(StarDefinition::fwhm(delta, 25), 1.0);
    std::vector<float> flat(625, 1.0f / 625);
    // A flat kernel never falls to half its peak, so the width ends at the kernel's border: 12 px
    // on either side of the centre, 24 in all.
    EXPECT_DOUBLE_EQ(StarDefinition::fwhm(flat, 25), 24.0);
}

TEST(StarDefinition, KeepMaskZeroLeavesLayerAndCancellationStops) {
    Field f = makeField(60, false);
    StarDefinition definition;
    auto psf = definition.measurePSF(f.master);
    ASSERT_TRUE(psf);
    // The mask has one value per pixel, not one per colour sample. Zero everywhere must return the
    // layer bit for bit, although the PSF is valid and 3 rounds are asked for.
    std::vector<float> zeros(static_cast<std::size_t>(f.stars.pixelCount()), 0.0f);
    EXPECT_EQ(definition.apply(f.stars, *psf, 3, zeros, CancellationToken::none), f.stars);
    CancellationToken cancelled([] { return true; });
    EXPECT_THROW(definition.apply(f.stars, *psf, 3, std::nullopt, cancelled), CancellationError);
}

namespace {

// The filters as first written: every window scanned in full, edges extended.
std::vector<float> naiveMaximum(const std::vector<float>& plane, std::int64_t W, std::int64_t H, std::int64_t r) {
    // Clamping only repeats border pixels that the window already holds, so the result is the
    // maximum over the part of the window inside the image.
    std::vector<float> out(plane.size());
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x) {
            float m = plane[static_cast<std::size_t>(y * W + x)];
            for (std::int64_t dy = -r; dy <= r; ++dy)
                for (std::int64_t dx = -r; dx <= r; ++dx)
                    m = std::max(m, plane[static_cast<std::size_t>(std::clamp<std::int64_t>(y + dy, 0, H - 1) * W +
                                                                   std::clamp<std::int64_t>(x + dx, 0, W - 1))]);
            out[static_cast<std::size_t>(y * W + x)] = m;
        }
    return out;
}

}  // namespace

TEST(StarDefinition, MaximumFilterMatchesTheFullWindowScan) {
    struct Case {
        std::int64_t width, height, radius;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // The sizes include windows larger than the whole image (1 x 1 and 5 x 3 at radius 3) and
    // radius 0, which must return the plane itself. Negative samples would expose a filter that
    // starts its maximum at 0. Exact equality is fair, as a maximum only picks an existing value.
    for (const Case& c : std::vector<Case>{{1, 1, 3}, {5, 3, 1}, {5, 3, 3}, {37, 29, 3}, {300, 9, 2}, {17, 40, 7}, {9, 9, 0}}) {
        std::vector<float> plane(static_cast<std::size_t>(c.width * c.height));
        for (float& v : plane) v = value(rng);
        EXPECT_EQ(StarDefinition::maximumFilter(plane, c.width, c.height, c.radius),
                  naiveMaximum(plane, c.width, c.height, c.radius))
            << c.width << "x" << c.height << " radius " << c.radius;
    }
}

TEST(StarDefinition, PlateauDistanceIsTwelveGrowingSteps) {
    // Plateaus in the middle, on an edge, in a corner and two close together.
    const std::int64_t W = 70, H = 45;
    std::vector<std::uint8_t> plateau(static_cast<std::size_t>(W * H), 0);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{30, 20}, {31, 20}, {0, 10}, {69, 44}, {50, 5}, {53, 8}})
        plateau[static_cast<std::size_t>(y * W + x)] = 1;
    // The distance as the twelve steps of a 3 x 3 maximum filter find it.
    std::vector<float> expected(plateau.size(), 13.0f), marked(plateau.size(), 0.0f);
    // Plateau pixels start at distance 0 and the rest at 13, which stands for farther than twelve
    // steps.
    for (std::size_t i = 0; i < plateau.size(); ++i)
        if (plateau[i]) expected[i] = 0.0f, marked[i] = 1.0f;
    for (int j = 1; j <= 12; ++j) {
        // Each pass grows the marked area by one pixel in all eight directions, so the distance is
        // the larger of the two axis offsets: (35, 22) lies 4 across and 2 down from (31, 20) and
        // gets 4. Only pixels still at 13 are written, so the first and shortest arrival stays,
        // also where two plateaus compete.
        marked = naiveMaximum(marked, W, H, 1);
        for (std::size_t i = 0; i < plateau.size(); ++i)
            if (marked[i] > 0 && expected[i] > 12.0f) expected[i] = static_cast<float>(j);
    }
    EXPECT_EQ(StarDefinition::plateauDistance(plateau, W, H), expected);
}
