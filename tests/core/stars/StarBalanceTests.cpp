/*
 * Measures the colour balance of synthetic star fields and compares the gains with values worked
 * out by hand. Most tests paint Gaussian stars of a known colour on a grey sky, run
 * `StarBalance::measure`, and check both the gains and how many stars were used or rejected for
 * each reason. A separate test covers `StarColor::removeMagenta`, which works on bare RGB triples.
 */
#include "core/stars/StarBalance.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/stars/StarColor.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

namespace velnor {
namespace {

using test::addGaussianStar;
using test::skyFrame;

// A grey sky with `count` well-separated stars of one colour on a jittered grid.
ImageBuffer colouredField(int count, const double colour[3], double lowestPeak = 0.06, unsigned seed = 9) {
    // Ten stars go in a row, 48 px apart with a jitter of at most 5 px, so neighbours stay at
    // least 38 px apart. The same seed drives the sky and the stars, which makes a field
    // repeatable.
    ImageBuffer image = skyFrame(520, 400, 0.05, 0.002, seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-5, 5), peak(lowestPeak, lowestPeak + 0.2);
    for (int k = 0; k < count; ++k) {
        const double x = 40 + (k % 10) * 48 + jitter(rng), y = 40 + (k / 10) * 48 + jitter(rng);
        addGaussianStar(image, x, y, peak(rng), 1.2, 1.2, 0, colour);
    }
    return image;
}

// A measured star ends either as used or under exactly one rejection reason, so this sum must
// equal `starsDetected`. It does not hold when too few stars are found, as nothing is tallied
// then.
std::int64_t accounted(const StarBalance& b) {
    return b.starsUsed + b.rejected.nearEdge + b.rejected.crowded + b.rejected.clipped + b.rejected.faint;
}

TEST(StarBalance, TypicalStarColourBecomesGreyKeepingItsLuminance) {
    const double colour[3] = {1.2, 1.0, 0.8};
    const ImageBuffer image = colouredField(60, colour);
    const StarBalance b = StarBalance::measure(image, LuminanceWeights::rec709, CancellationToken::none);
    EXPECT_EQ(b.starsDetected, 60);
    EXPECT_GE(b.starsUsed, 50);
    EXPECT_EQ(accounted(b), b.starsDetected);
    ASSERT_EQ(b.gains.size(), 3u);
    // Relative to green the colour is 1.2, 1, 0.8, with luminance 0.2126 * 1.2 + 0.7152 + 0.0722 *
    // 0.8 = 1.02808. Each gain is that luminance over the channel's ratio: 1.02808 / 1.2 = 0.85673
    // and 1.02808 / 0.8 = 1.28510.
    EXPECT_NEAR(b.gains[0], 0.85673, 0.01 * 0.85673);
    EXPECT_NEAR(b.gains[1], 1.02808, 0.01 * 1.02808);
    EXPECT_NEAR(b.gains[2], 1.28510, 0.01 * 1.28510);
}

TEST(StarBalance, GainsAreClampedToFour) {
    const double colour[3] = {0.15, 1.0, 1.0};  // asks for a red gain of about 5.5
    const StarBalance b =
        StarBalance::measure(colouredField(40, colour, 0.5), LuminanceWeights::rec709, CancellationToken::none);
    ASSERT_GE(b.starsUsed, 10);
    EXPECT_EQ(b.gains[0], 4.0);
    // Only red is clamped. Green and blue keep the gains from the unclamped sum, about 0.819, and
    // are not rescaled to make up for it.
    EXPECT_NEAR(b.gains[1], 0.15 * 0.2126 + 0.7152 + 0.0722, 0.01);
    EXPECT_NEAR(b.gains[2], b.gains[1], 0.01);
}

TEST(StarBalance, TooFewStarsGiveNeutralGains) {
    const double colour[3] = {1.5, 1.0, 0.5};
    const StarBalance b =
        StarBalance::measure(colouredField(9, colour), LuminanceWeights::rec709, CancellationToken::none);
    // All nine stars are detected, yet none is used and no rejection is counted. Measured gains
    // would be far from 1 for this colour, about 0.71 for red and 2.14 for blue.
    EXPECT_EQ(b, (StarBalance{{1, 1, 1}, 0, 9, {}}));
}

TEST(StarBalance, EdgeCrowdedAndClippedStarsAreLeftOut) {
    // Small stars on a noiseless sky give the smallest geometry: aperture 3,
    // margin 10, isolation 13.
    const double grey[3] = {1, 1, 1};
    ImageBuffer image = skyFrame(400, 300, 0.05, 0.0);
    for (int k = 0; k < 12; ++k) addGaussianStar(image, 60 + (k % 6) * 50, 60 + (k / 6) * 60, 0.2, 0.75, 0.75, 0, grey);
    addGaussianStar(image, 10, 200, 0.2, 0.75, 0.75, 0, grey);   // rounded centre exactly at the margin: measured
    addGaussianStar(image, 200, 9, 0.2, 0.75, 0.75, 0, grey);    // one pixel closer: near the edge
    addGaussianStar(image, 100, 250, 0.2, 0.75, 0.75, 0, grey);  // a pair 12 px apart: both crowded
    addGaussianStar(image, 112, 250, 0.2, 0.75, 0.75, 0, grey);
    for (int k = 0; k < 4; ++k) addGaussianStar(image, 180 + k * 50, 250, 8.0, 0.9, 0.9, 0, grey);
    for (float& v : image.pixels) v = std::min(v, 0.6f);  // the bright four saturate
    // Twenty stars in all: the 12 of the grid and the one at the margin are used, one is near the
    // edge, two are crowded and four are clipped. The grid stars peak near 0.25, well under the
    // 0.6 ceiling.
    const StarBalance b = StarBalance::measure(image, LuminanceWeights::rec709, CancellationToken::none);
    EXPECT_EQ(b.starsDetected, 20);
    EXPECT_EQ(b.rejected.nearEdge, 1);
    EXPECT_EQ(b.rejected.crowded, 2);
    EXPECT_EQ(b.rejected.clipped, 4);
    EXPECT_EQ(b.starsUsed, 13);
    EXPECT_EQ(accounted(b), 20);
    EXPECT_NEAR(b.gains[0], 1, 1e-6);
    EXPECT_NEAR(b.gains[2], 1, 1e-6);
}

TEST(StarBalance, CancelledTokenFails) {
    const double grey[3] = {1, 1, 1};
    CancellationSource source;
    source.cancel();
    EXPECT_THROW(StarBalance::measure(colouredField(20, grey), LuminanceWeights::rec709, source.token()),
                 CancellationError);
}

TEST(StarColor, RemoveMagentaRaisesGreenKeepingTheMean) {
    // In the first pixel green rises to the lower of red and blue, giving 0.4, 0.2, 0.2. Scaling
    // by 0.7 / 0.8 then restores the old sum: 0.35, 0.175, 0.175. The third pixel has green below
    // both others but a negative mean, so it is left alone.
    std::vector<float> px{0.4f, 0.1f, 0.2f, 0.4f, 0.3f, 0.2f, 0.0f, -0.1f, 0.0f, 0.3f, 0.1f, 0.3f};
    StarColor::removeMagenta(px);
    EXPECT_NEAR(px[0], 0.35f, 1e-6);
    EXPECT_NEAR(px[1], 0.175f, 1e-6);
    EXPECT_NEAR(px[2], 0.175f, 1e-6);
    EXPECT_EQ(px[3], 0.4f);  // green not below both
    EXPECT_EQ(px[4], 0.3f);
    EXPECT_EQ(px[5], 0.2f);
    EXPECT_EQ(px[6], 0.0f);  // mean not above 0
    EXPECT_EQ(px[7], -0.1f);
    EXPECT_EQ(px[8], 0.0f);
    EXPECT_NEAR(px[9], 0.7f / 3 * 3 / 0.9f * 0.3f, 1e-6);  // equal red and blue
    EXPECT_NEAR(px[10], px[9], 1e-7);
    EXPECT_NEAR(px[9] + px[10] + px[11], 0.7f, 1e-6);
    std::vector<float> empty;
    StarColor::removeMagenta(empty);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace velnor
