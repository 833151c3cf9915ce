/*
 * Checks how bright areas of a luminance layer become separate sites: a threshold is derived from
 * the layer's own spread, pixels are marked in a mask, and connected pixels are grouped and
 * filtered by area. Small synthetic layers make the threshold, grouping and centroid computable by
 * hand. Cancellation must surface as an exception, not as a partial result.
 */
#include <gtest/gtest.h>

#include "core/stretch/StarRemovalSites.hpp"

using namespace velnor;

namespace {
// W is the row stride of the layer. The rectangle must lie inside the layer, since nothing is
// clipped here.
void fillRect(std::vector<float>& lum, std::int64_t W, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, float v) {
    for (std::int64_t y = y0; y < y0 + h; ++y)
        for (std::int64_t x = x0; x < x0 + w; ++x) lum[y * W + x] = v;
}
}  // namespace

TEST(StarRemovalSites, ZeroLayerHasNoSitesAndFloorThreshold) {
    std::vector<float> lum(50 * 40, 0.0f);
    auto r = StarRemovalSites::find(lum, 50, 40, 4.0f, 1, CancellationToken::none);
    EXPECT_FLOAT_EQ(r.threshold, 0.00001f);
    EXPECT_TRUE(r.sites.empty());
    EXPECT_EQ(std::count(r.mask.begin(), r.mask.end(), true), 0);
}

TEST(StarRemovalSites, CornerTouchingBlobsAreSeparateAndMinAreaIsInclusive) {
    const std::int64_t W = 20, H = 20;
    std::vector<float> lum(W * H, 0.0f);
    fillRect(lum, W, 2, 2, 3, 3, 1.0f);   // 9 px
    fillRect(lum, W, 5, 5, 2, 2, 1.0f);   // 4 px touching only at a corner
    fillRect(lum, W, 5, 7, 1, 1, 0.0f);
    lum[7 * W + 15] = 1.0f;              // a single pixel at (15, 7)
    // Only 14 of 400 pixels are lit, so the median and the spread are both 0 and the threshold
    // falls to its floor.
    auto all = StarRemovalSites::find(lum, W, H, 4.0f, 1, CancellationToken::none);
    ASSERT_EQ(all.sites.size(), 3u);
    EXPECT_EQ(all.sites[0].indices.size(), 9u);
    EXPECT_EQ(all.sites[1].indices.size(), 4u);
    const auto& single = all.sites[2];
    // The box corners are inclusive, so a single pixel has equal start and end coordinates.
    EXPECT_EQ(std::vector<std::int64_t>({single.x0, single.y0, single.x1, single.y1}), (std::vector<std::int64_t>{15, 7, 15, 7}));
    EXPECT_EQ(all.sites[0].indices.front(), 2 * W + 2);  // seed first

    auto nine = StarRemovalSites::find(lum, W, H, 4.0f, 9, CancellationToken::none);
    ASSERT_EQ(nine.sites.size(), 1u);
    auto ten = StarRemovalSites::find(lum, W, H, 4.0f, 10, CancellationToken::none);
    EXPECT_TRUE(ten.sites.empty());
    EXPECT_TRUE(ten.mask[2 * W + 2]);  // dropped areas stay in the mask
}

TEST(StarRemovalSites, CancelledBeforeRowZero) {
    std::vector<float> lum(10 * 10, 1.0f);
    CancellationToken cancelled([] { return true; });
    EXPECT_THROW(StarRemovalSites::find(lum, 10, 10, 4.0f, 1, cancelled), CancellationError);
}

TEST(StarRemovalSites, CentroidWeightsByLightAndSurvivesZeroLight) {
    StarRemovalSites::Site site;
    site.indices = {0 * 10 + 2, 0 * 10 + 4};
    std::vector<float> lum(100, 0.0f);
    // With no light to divide by, the result is (0, 0) and not the mean position (3, 0).
    EXPECT_EQ(StarRemovalSites::centroid(site, lum, 10), std::make_pair(0.0f, 0.0f));
    lum[2] = 1.0f;
    lum[4] = 3.0f;
    // The light-weighted x is (2 · 1 + 4 · 3) / 4 = 3.5.
    auto [x, y] = StarRemovalSites::centroid(site, lum, 10);
    EXPECT_FLOAT_EQ(x, 3.5f);
    EXPECT_FLOAT_EQ(y, 0.0f);
}

TEST(StarRemovalSites, ThresholdIsRobustSpreadTimesSigma) {
    // Half the samples 0, half 1: median 1 (upper), MAD 0 for the upper half... use a ramp instead.
    const std::int64_t W = 1001, H = 1;
    std::vector<float> lum(W);
    for (std::int64_t i = 0; i < W; ++i) lum[i] = static_cast<float>(i);
    // The expected value is 741.3: the spread alone sets it, and the median of 500 is not added.
    auto r = StarRemovalSites::find(lum, W, H, 2.0f, 1, CancellationToken::none);
    // median 500, MAD 250
    EXPECT_FLOAT_EQ(r.threshold, 250.0f * 1.4826f * 2.0f);
}
