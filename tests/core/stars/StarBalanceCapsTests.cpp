// The star balance measures at most 8000 stars and uses at most 600, the
// brightest first: stars beyond the caps never change the gains.
#include <gtest/gtest.h>

#include <vector>

#include "core/stars/StarBalance.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

namespace velnor {
namespace {

constexpr double kRed[3] = {1.0, 0.8, 0.6};    // red/green 1.25, blue/green 0.75
constexpr double kBlue[3] = {0.6, 0.8, 1.0};   // red/green 0.75, blue/green 1.25

// Isolated round stars (sparse enough that the detector's whole-frame noise
// threshold keeps the fainter ones) on a grid of `spacing` pixels, row by row; `peak` and
// `colour` per star index, a plateau at `clip` (no plateau when clip <= 0).
template <class Peak, class Colour>
ImageBuffer gridOfStars(std::int64_t columns, std::int64_t rows, double spacing, Peak peak, Colour colour, double clip) {
    const auto W = static_cast<std::int64_t>(spacing * static_cast<double>(columns + 1));
    const auto H = static_cast<std::int64_t>(spacing * static_cast<double>(rows + 1));
    ImageBuffer image = test::skyFrame(W, H, 0.05, 0.002, 3);
    std::int64_t k = 0;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c, ++k)
            test::addGaussianStar(image, spacing * static_cast<double>(c + 1) + 0.3, spacing * static_cast<double>(r + 1) + 0.2,
                                  peak(k), 1.1, 1.1, 0, colour(k));
    if (clip > 0)
        for (float& v : image.pixels) v = std::min(v, static_cast<float>(clip));
    return image;
}

std::vector<double> greying(const double colour[3]) {
    const double mR = colour[0] / colour[1], mB = colour[2] / colour[1];
    const double y = 0.2126 * mR + 0.7152 + 0.0722 * mB;
    return {y / mR, y, y / mB};
}

}  // namespace

TEST(StarBalanceCaps, OnlyTheBrightest600StarsAreUsed) {
    // 1300 stars: the 600 brightest red, the 700 fainter ones blue.
    const ImageBuffer image = gridOfStars(
        50, 26, 30, [](std::int64_t k) { return k % 13 < 6 ? 0.6 + 0.0001 * static_cast<double>(k) : 0.4; },
        [](std::int64_t k) { return k % 13 < 6 ? kRed : kBlue; }, 0);
    const StarBalance balance = StarBalance::measure(image, LuminanceWeights::rec709, CancellationToken::none);
    EXPECT_EQ(balance.starsDetected, 1300);
    EXPECT_EQ(balance.starsUsed, 600);
    const auto expected = greying(kRed);
    ASSERT_EQ(balance.gains.size(), 3u);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(balance.gains[static_cast<std::size_t>(c)], expected[static_cast<std::size_t>(c)], 0.03) << c;
}

TEST(StarBalanceCaps, NoStarBeyondThe8000thIsMeasured) {
    // 8100 stars: the 8000 brightest saturate (flat tops at 0.8), the last 100 are clean.
    const ImageBuffer image = gridOfStars(
        90, 90, 40, [](std::int64_t k) { return k < 8000 ? 2.0 : 0.45; }, [](std::int64_t) { return kRed; }, 0.8);
    const StarBalance balance = StarBalance::measure(image, LuminanceWeights::rec709, CancellationToken::none);
    ASSERT_GT(balance.starsDetected, 8000);
    EXPECT_EQ(balance.rejected.clipped + balance.rejected.faint + balance.starsUsed, 8000);
    EXPECT_EQ(balance.starsUsed, 0);
    EXPECT_EQ(balance.gains, (std::vector<double>{1, 1, 1}));
}

}  // namespace velnor
