// The colour gains the stretches take from the stars, seen on a frame whose stars
// are all one colour on a perfectly neutral sky: the stars must come out white, the
// sky grey, and the balance trim must tint both in every stretch mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/develop/PostStackStatistics.hpp"
#include "core/stars/StarBalance.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

using namespace velnor;

namespace {

constexpr std::int64_t kWidth = 320, kHeight = 240;
constexpr double kSky = 0.02;
// Red-heavy stars: red/green 1.25, blue/green 0.6875.
constexpr double kStarColour[3] = {1.0, 0.8, 0.55};

struct StarSite {
    double x, y;
};

std::vector<StarSite> starSites() {
    std::vector<StarSite> sites;
    for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 12; ++gx) sites.push_back({22.3 + gx * 24.0 + 0.2 * (gy % 3), 22.6 + gy * 24.0});
    return sites;
}

// The starless layer: neutral sky and its noise only.
const ImageBuffer& starless() {
    static const ImageBuffer image = test::skyFrame(kWidth, kHeight, kSky, 0.0008, 31);
    return image;
}

// The master: the same sky with ~100 isolated, unclipped stars of one colour,
// bright enough that the sky under them barely tints them.
const ImageBuffer& master() {
    static const ImageBuffer image = [] {
        ImageBuffer out = starless();
        int k = 0;
        for (const StarSite& s : starSites()) {
            const double peak = 0.5 + 0.05 * (k++ % 9);
            test::addGaussianStar(out, s.x, s.y, peak, 1.4, 1.4, 0, kStarColour);
        }
        return out;
    }();
    return image;
}

// Gains that turn the star colour grey, keeping its Rec. 709 luminance.
std::vector<double> expectedGains() {
    const double mR = kStarColour[0] / kStarColour[1], mB = kStarColour[2] / kStarColour[1];
    const double y = 0.2126 * mR + 0.7152 + 0.0722 * mB;
    return {y / mR, y, y / mB};
}

const std::vector<double>& measuredGains() {
    static const std::vector<double> gains =
        StarBalance::measure(master(), LuminanceWeights::rec709, CancellationToken::none).gains;
    return gains;
}

void expectGains(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), 3u) << what;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << what << " channel " << c;
}

std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b) {
    return {a[0] * b[0], a[1] * b[1], a[2] * b[2]};
}

}  // namespace

TEST(StarColourBalance, FixtureStarsGiveTheirGreyingGains) {
    expectGains(measuredGains(), expectedGains(), 0.02, "star balance of the master");
    // The sky has no stars, so it cannot carry a balance of its own.
    EXPECT_EQ(StarBalance::measure(starless(), LuminanceWeights::rec709, CancellationToken::none).gains,
              (std::vector<double>{1, 1, 1}));
}

TEST(StarColourBalance, EveryCollectorUsesTheMasterStarGainsTimesTheTrim) {
    const std::vector<double> trim{1.3, 1, 0.7};
    const std::vector<double> gains = times(measuredGains(), trim);

    // Flat statistics are measured on the starless layer, their gains on the master.
    const auto flat = Stretch::collectFlatStats(starless(), &master(), trim);
    ASSERT_TRUE(flat);
    expectGains(flat->measuredGains, measuredGains(), 1e-12, "flat measured gains");
    expectGains(flat->gains, gains, 1e-12, "flat gains");

    const auto ghs = Stretch::collectGHSStats(master(), &starless(), LuminanceWeights::rec709, trim);
    ASSERT_TRUE(ghs);
    expectGains(ghs->gains, gains, 1e-12, "ghs gains");

    const auto contrast = Stretch::collectContrastStats(master(), 2.8, 99.95, trim);
    ASSERT_TRUE(contrast);
    expectGains(contrast->gain, gains, 1e-12, "contrast gains");
}

TEST(StarColourBalance, ContrastBlackLevelIsNeutralAfterStarGains) {
    const auto stats = Stretch::collectContrastStats(master(), 2.8, 99.95, {1.3, 1, 0.7});
    ASSERT_TRUE(stats);
    const auto& g = stats->gain;
    const auto& s = stats->sigma;
    const double sigmaL = 0.2126 * g[0] * s[0] + 0.7152 * g[1] * s[1] + 0.0722 * g[2] * s[2];
    // Every gained channel's sky median lies the same 2.8 luminance sigmas above its black.
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(stats->black[c], 0.0);
        EXPECT_NEAR(g[c] * (stats->median[c] - stats->black[c]), 2.8 * sigmaL, 1e-12) << "channel " << c;
    }
}

namespace {

struct RenderCase {
    StretchMode mode;
    double trimRed, trimBlue;
};

class StarColourRender : public ::testing::TestWithParam<RenderCase> {};

std::array<double, 3> pixelAt(const std::vector<float>& out, std::int64_t x, std::int64_t y) {
    const auto i = static_cast<std::size_t>((y * kWidth + x) * 3);
    return {out[i], out[i + 1], out[i + 2]};
}

}  // namespace

// Through the developer's statistics, with contrast ≠ 1 so the output contrast step
// takes part: star cores come out with the trim's colour (white for no trim) and
// the sky comes out grey.
TEST_P(StarColourRender, StarsAndSkyTakeTheTrimmedStarBalance) {
    const RenderCase c = GetParam();
    Recipe recipe;
    recipe.stretchMode = c.mode;
    recipe.balanceTrimRed = c.trimRed;
    recipe.balanceTrimBlue = c.trimBlue;
    recipe.contrast = 1.4;
    recipe.colorGrip = 1;
    const StretchLayers layers{starless(), master(), false};
    const auto stats = PostStackStatistics::collect(layers, recipe, CancellationToken::none);
    const std::vector<float> out = stats.solution(recipe).apply(master(), StretchEvaluation::export_, false);

    const std::string mode(toString(c.mode));
    for (const StarSite& s : starSites()) {
        const auto p = pixelAt(out, std::lround(s.x), std::lround(s.y));
        ASSERT_GT(p[1], 0.0) << mode;
        EXPECT_NEAR(p[0] / p[1], c.trimRed, 0.05 * c.trimRed) << mode << " star at " << s.x << "," << s.y;
        EXPECT_NEAR(p[2] / p[1], c.trimBlue, 0.05 * c.trimBlue) << mode << " star at " << s.x << "," << s.y;
    }
    // The sky between the stars: average a star-free patch.
    std::array<double, 3> sky{0, 0, 0};
    int n = 0;
    for (std::int64_t y = 30; y < 40; ++y)
        for (std::int64_t x = 30; x < 40; ++x, ++n) {
            const auto p = pixelAt(out, x, y);
            for (int ch = 0; ch < 3; ++ch) sky[ch] += p[ch];
        }
    ASSERT_GT(sky[1], 0.0) << mode;
    // Whatever the trim, the sky stays grey: the contrast stretch through its neutral
    // black level, the other modes through their sky offsets.
    EXPECT_NEAR(sky[0] / sky[1], 1.0, 0.03) << mode;
    EXPECT_NEAR(sky[2] / sky[1], 1.0, 0.03) << mode;
}

INSTANTIATE_TEST_SUITE_P(ModesAndTrims, StarColourRender,
                         ::testing::Values(RenderCase{StretchMode::contrast, 1, 1},
                                           RenderCase{StretchMode::contrast, 1.25, 0.8},
                                           RenderCase{StretchMode::flat, 1, 1},
                                           RenderCase{StretchMode::flat, 1.25, 0.8},
                                           RenderCase{StretchMode::ghs, 1, 1},
                                           RenderCase{StretchMode::ghs, 1.25, 0.8}));
