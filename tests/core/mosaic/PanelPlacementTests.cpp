/*
 * Checks how mosaic panels are placed relative to one another by the stars they share, using
 * synthetic skies in place of real frames. Panels are cut from one rendered sky at known offsets,
 * so the expected transform follows from the cut positions. The placement tests run the whole
 * chain through standardPlacement().place. The last two tests check single steps on hand-made
 * images: finding stars in a strip and removing smooth background. Fixed seeds are passed wherever
 * a sky, panel or noise is made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/mosaic/MosaicSession.hpp"
#include "core/mosaic/PanelPlacement.hpp"
#include "tests/core/mosaic/MosaicSky.hpp"

namespace velnor {
namespace {

using test::MosaicSky;
using test::standardPlacement;


/// A dense sky 1232 × 432 px: room for 600 × 400 panels at x 16 to 632 with jitter.
const MosaicSky& placementSky() {
    // Rendered on first use and then shared by the tests, so panels cut by different tests show
    // the same stars.
    static const MosaicSky sky = MosaicSky::render(1232, 432, 600, 7);
    return sky;
}

// Only the horizontal position, the seed and the sky vary between panels. Two panels from the same
// sky overlap by 600 minus the difference of their skyX, so 16 and 316 share 300 px.
MosaicPanel smallPanel(std::int64_t id, std::int64_t skyX, std::uint32_t seed, const MosaicSky& sky = placementSky()) {
    return sky.panel(id, skyX, 16, 600, 400, 3, 1.0, 0.01, seed);
}

// Turns the outcome into text, so one comparison covers both success and the exact refusal. Only
// MosaicError is caught; an exception of an unrelated type leaves the function and fails the test.
std::string failure(const std::vector<MosaicPanel>& panels, double scaleX, double scaleY) {
    try {
        standardPlacement().place(panels, scaleX, scaleY, CancellationToken::none);
    } catch (const MosaicError& error) {
        return error.what();
    }
    return "placed";
}

TEST(MosaicPlacement, SinglePanelIsTheIdentity) {
    // With nothing to match against, the result must be the exact identity whatever the scales
    // are, hence the comparisons without tolerance.
    const auto placed = standardPlacement().place({smallPanel(4, 16, 1)}, 1.8, 1.0, CancellationToken::none);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].id, 4);
    EXPECT_EQ(placed[0].transform.a, 1);
    EXPECT_EQ(placed[0].transform.b, 0);
    EXPECT_EQ(placed[0].transform.tx, 0);
    EXPECT_EQ(placed[0].transform.ty, 0);
    EXPECT_EQ(placed[0].sharedStars, 0);
    EXPECT_FALSE(placed[0].placedAgainst);
}

TEST(MosaicPlacement, ChainsFromTheFirstPanelAndInvertsLinks) {
    // Panel 1 at sky x 16, panel 3 at 316, panel 2 at 616: 1–3 and 2–3 overlap by half a frame, 1–2 not at all.
    const std::vector<MosaicPanel> panels = {smallPanel(1, 16, 11), smallPanel(2, 616, 12), smallPanel(3, 316, 13)};
    // Panel 2 has no overlap with panel 1, so it can only be reached through panel 3, which comes
    // after it in the input. Results keep the input order: placed[1] is panel 2 and placed[2] is
    // panel 3.
    const auto placed = standardPlacement().place(panels, 1.5, 1.0, CancellationToken::none);
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[2].placedAgainst, 1);
    EXPECT_EQ(placed[1].placedAgainst, 3);
    // The centre of each panel, in first-panel image coordinates, lands on that panel's centre.
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Offsets from the first panel's sky x of 16: 616 - 16 = 600 for panel 2 and 316 - 16 =
        // 300 for panel 3.
        const double skyShift = i == 1 ? 600 : 300;
        const PixelPoint centre{300, 200};
        // The trims differ between panels, so their difference is added to the nominal offset.
        // With equal trims, panel 2's centre lies at (900, 200) in first-panel coordinates.
        const PixelPoint inFirst{centre.x + skyShift + static_cast<double>(panels[i].trimX - panels[0].trimX),
                                 centre.y + static_cast<double>(panels[i].trimY - panels[0].trimY)};
        // The transform maps first-panel coordinates to the panel's own, not the other way round,
        // so (900, 200) must come back as (300, 200).
        const PixelPoint mapped = placed[i].transform.apply(inFirst);
        EXPECT_NEAR(mapped.x, centre.x, 0.5);
        EXPECT_NEAR(mapped.y, centre.y, 0.5);
        EXPECT_NEAR(placed[i].transform.a, 1.0, 1e-3);
        EXPECT_NEAR(placed[i].transform.b, 0.0, 1e-3);
        EXPECT_FALSE(placed[i].transform.distortion);
        EXPECT_GE(placed[i].sharedStars, MosaicPlacement::minimumSharedStars);
        EXPECT_LT(placed[i].rmsPixels, 1.0);
    }
}

TEST(MosaicPlacement, PanelsThatCannotBePlacedFail) {
    const MosaicSky other = MosaicSky::render(1232, 432, 600, 99);
    const MosaicPanel first = smallPanel(1, 16, 21);
    const MosaicPanel neighbour = smallPanel(2, 316, 22);
    // Same id and position as the neighbour but cut from a sky with another seed, so only the star
    // pattern tells them apart.
    const MosaicPanel stranger = smallPanel(2, 316, 23, other);
    const std::string notPlaced = "Panel 2 shares no stars with the other panels, so it cannot be placed";

    EXPECT_EQ(failure({first, neighbour}, 1.5, 1.0), "placed");
    EXPECT_EQ(failure({first, stranger}, 1.5, 1.0), notPlaced);
    // Scales of 1.01 or less allow no offset at all.
    EXPECT_EQ(failure({first, neighbour}, 1.01, 1.0), notPlaced);
    // A scale that is not a finite number gives no usable offset.
    EXPECT_EQ(failure({first, neighbour}, std::nan(""), 1.0), notPlaced);
    // 1e308 is still a finite double, but multiplied by a 600 px panel width it already overflows
    // to infinity.
    EXPECT_EQ(failure({first, neighbour}, 1e308, 1e308), notPlaced);
    EXPECT_EQ(failure({first, neighbour}, INFINITY, 1.0), notPlaced);
    EXPECT_EQ(failure({}, 1.5, 1.0), "The mosaic has no panels");
    EXPECT_EQ(failure({first, smallPanel(1, 316, 22)}, 1.5, 1.0), "Panel 1 appears more than once in the mosaic");
}

TEST(MosaicPlacement, StripStarsKeepClearOfThePanelEdge) {
    // One bright star 7.5 px from the left edge and one 8 px from it, on a flat sky.
    ImageBuffer image(200, 100);
    for (float& v : image.pixels) v = 0.1f;
    // Three stars are drawn, centred at x 7.5, 40 and 120; the first is the one too close to the
    // left edge.
    for (const auto& [cx, cy] : {std::pair{7.5, 50.0}, {40.0, 50.0}, {120.0, 30.0}})
        for (std::int64_t y = 0; y < 100; ++y)
            for (std::int64_t x = 0; x < 200; ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                // A Gaussian with variance 1.7, about 3.1 px wide at half its height, added
                // equally to the three channels.
                for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] += static_cast<float>(std::exp(-d2 / 3.4));
            }
    // Faint noise so the detector sees a sky spread.
    test::MosaicSky::Noise noise(5);
    for (float& v : image.pixels) v += static_cast<float>(0.002 * noise.next());

    const MosaicPlacement placement = standardPlacement();
    // The strip is given as x from, x to, y from, y to. It contains the stars at 7.5 and 40, and
    // only the second may be returned.
    const auto stars = placement.stars(image, {0, 80, 0, 100}, CancellationToken::none);
    ASSERT_EQ(stars.size(), 1u);
    EXPECT_NEAR(stars[0].x, 40.0, 0.2);
    EXPECT_NEAR(stars[0].y, 50.0, 0.2);
    EXPECT_EQ(stars[0].trailLength, 0);
    // The strip's stars come back in the image's own coordinates.
    const auto right = placement.stars(image, {100, 200, 10, 60}, CancellationToken::none);
    // Relative to the strip's corner this star would be at (20, 20); the checks below expect (120,
    // 30).
    ASSERT_EQ(right.size(), 1u);
    EXPECT_NEAR(right[0].x, 120.0, 0.2);
    EXPECT_NEAR(right[0].y, 30.0, 0.2);
    // Strips under 17 px, outside the image or not numbers hold no stars.
    EXPECT_TRUE(placement.stars(image, {30, 45.5, 0, 100}, CancellationToken::none).empty());
    EXPECT_TRUE(placement.stars(image, {300, 400, 0, 100}, CancellationToken::none).empty());
    EXPECT_TRUE(placement.stars(image, {std::nan(""), 80, 0, 100}, CancellationToken::none).empty());
    // An oversized or infinite strip is cut to the image, leaving the stars at 40 and 120; the
    // edge rule still drops the one at 7.5.
    EXPECT_EQ(placement.stars(image, {-1e300, 1e300, -INFINITY, INFINITY}, CancellationToken::none).size(), 2u);
}

TEST(MosaicPlacement, HighPassCancelsSmoothSky) {
    ImageBuffer image(64, 48);
    for (std::int64_t y = 0; y < 48; ++y)
        for (std::int64_t x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[image.index(x, y) + c] = 0.2f + 0.001f * static_cast<float>(c);
    // Only the green channel of one pixel is raised, which makes both the luminance weight and the
    // size of the averaging window visible in the result.
    image.pixels[image.index(30, 20) + 1] += 1.0f;
    const ImageBuffer high = MosaicPlacement::highPassed(image);
    ASSERT_EQ(high.width, 64);
    ASSERT_EQ(high.height, 48);
    EXPECT_NEAR(high.pixels[high.index(5, 5)], 0.0f, 1e-5);
    const float peak = high.pixels[high.index(30, 20)];
    // The pixel's luminance rises by 0.7152, the green weight, and the mean of the 17 × 17 window
    // (289 pixels) around it takes back 1/289 of that, leaving about 0.7127.
    EXPECT_NEAR(peak, 0.7152f * (1 - 1.0f / 289), 1e-4);
    // The result is grey: red and blue carry the same value although only green was changed.
    EXPECT_EQ(high.pixels[high.index(30, 20)], high.pixels[high.index(30, 20) + 2]);
}

}  // namespace
}  // namespace velnor
