/*
 * Tests the star detector in two ways: against a second, simpler implementation of the same scan,
 * and against small images whose right answer can be worked out by hand. The comparison draws one
 * crowded synthetic field, runs both scans on it under several settings and demands exactly equal
 * numbers, so a change in visiting order or summing order shows up. The reference yields
 * background, count, positions and fluxes but no shape values; those are checked on drawn Gaussian
 * stars of known width and angle. The remaining tests pin edge cases such as ties, limits,
 * borders, cancellation and non-finite samples. Tests share no state, and noise comes from fixed
 * seeds.
 */
#include "core/stars/StarDetector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/stars/FrameQuality.hpp"
#include "tests/core/stars/StarFieldFixture.hpp"

namespace velnor {
namespace {

using test::addGaussianStar;
using test::setPixel;
using test::skyFrame;

// A plain single-threaded raster scan, written straight from the detector's
// definition, to check that the banded parallel scan finds exactly the same.
StarDetector::Analysis referenceAnalyze(const StarDetector& d, const ImageBuffer& image) {
    StarDetector::Analysis out;
    const std::int64_t w = image.width, h = image.height, n = w * h;
    if (n == 0) return out;
    const std::vector<float> lum = image.luminance();
    // Both sums run in double and in raster order. A NaN in lum would spread to the mean and then
    // to T, so the field fed to this reference has to be finite.
    double s = 0, q = 0;
    for (float v : lum) {
        s += v;
        q += double(v) * double(v);
    }
    const double mean = s / double(n);
    // Rounding can push the variance of a nearly flat image just below zero; the clamp keeps sqrt
    // from returning NaN.
    const double sd = std::sqrt(std::max(q / double(n) - mean * mean, 0.0));
    const auto sky = StarDetector::robustSky(lum);
    // The background is the robust median in both modes, even when the threshold is built from
    // mean and standard deviation.
    out.background = sky.median;
    // T is rounded to float before use, so every comparison and weight below works on the same
    // rounded value. Keeping it in double would change fluxes in their last bits.
    const float T = float((d.robustNoise ? sky.median : mean) + d.sigmaThreshold * (d.robustNoise ? sky.sigma : sd));
    std::vector<char> mark(size_t(n), 0);
    std::vector<std::int64_t> stack;
    std::vector<Star> stars;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::int64_t i = x + y * w;
            // The test is strict: a pixel equal to T starts no region, and neither does a NaN, for
            // which the comparison is false.
            if (mark[i] || !(lum[i] > T)) continue;
            stack.clear();
            stack.push_back(i);
            // Pixels are marked when pushed, not when popped. Otherwise a pixel with two
            // neighbours in the region could be stacked twice and be counted and weighted twice.
            mark[i] = 1;
            std::int64_t count = 0;
            double S = 0, Sx = 0, Sy = 0;
            bool over = false;
            while (!stack.empty()) {
                std::int64_t t = stack.back();
                stack.pop_back();
                ++count;
                // The subtraction happens in float and only the result is widened. The weight is
                // the height above T, so the centroid is weighted by excess light and not by raw
                // brightness.
                double wv = double(lum[t] - T);
                S += wv;
                Sx += double(t % w) * wv;
                Sy += double(t / w) * wv;
                // Growth stops at pixel maxPixels + 1, before its neighbours are pushed. Pixels
                // still on the stack stay marked, so they are lost too, while untouched pixels of
                // the same area can seed new regions later in the raster scan.
                if (count > d.maxPixels) {
                    over = true;
                    break;
                }
                auto push = [&](std::int64_t k) {
                    if (!mark[k] && lum[k] > T) {
                        mark[k] = 1;
                        stack.push_back(k);
                    }
                };
                // The column and row checks keep growth from wrapping round to the next row or
                // leaving the image. The push order is part of the result: the stack is last in,
                // first out, so the pixel below is visited first, which fixes the rounding of the
                // sums and which pixels an oversize area loses.
                if (t % w > 0) push(t - 1);
                if (t % w < w - 1) push(t + 1);
                if (t / w > 0) push(t - w);
                if (t / w < h - 1) push(t + w);
            }
            if (!over && count >= d.minPixels && count <= d.maxPixels && S > 0) stars.emplace_back(Sx / S, Sy / S, S);
        }
    // Brightest first, then by row, then by column. The full ordering makes the list independent
    // of the order in which regions were found, unless flux and position are all equal.
    std::stable_sort(stars.begin(), stars.end(), [](const Star& a, const Star& b) {
        if (a.flux != b.flux) return a.flux > b.flux;
        if (a.y != b.y) return a.y < b.y;
        return a.x < b.x;
    });
    // The count is taken before the cut, so it tells how many stars qualified and not how many are
    // returned.
    out.detected = std::int64_t(stars.size());
    if (out.detected > d.maxStars) stars.erase(stars.begin() + d.maxStars, stars.end());
    out.stars = stars;
    return out;
}

// A field with everything that makes the scan order matter: many faint noise
// regions, stars on band borders, blobs larger than maxPixels, long thin lines
// crossing many bands and a ring.
ImageBuffer awkwardField() {
    ImageBuffer image = skyFrame(333, 290, 0.05, 0.004, 11);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ux(2, 330), uy(2, 287), up(0.01, 0.5), us(0.6, 2.5);
    // The last argument reuses ux as an angle, giving 2 to 330 degrees. Peaks from 0.01 to 0.5
    // over noise of 0.004 place some stars near the threshold and others far above it.
    for (int k = 0; k < 160; ++k) addGaussianStar(image, ux(rng), uy(rng), up(rng), us(rng), us(rng), ux(rng));
    // These rows lie on or close to multiples of 64 (64, 128, 192, 256), and the fractional
    // centres spread the light over rows on both sides.
    for (double y : {63.5, 64.0, 127.7, 128.2, 191.0, 255.9}) addGaussianStar(image, 40 + y / 2, y, 0.3, 1.5, 1.2);
    addGaussianStar(image, 200, 120, 0.8, 18, 9, 30);  // a blob of many hundred pixels
    addGaussianStar(image, 90, 200, 0.6, 25, 25);
    for (std::int64_t y = 5; y < 280; ++y) setPixel(image, 310, y, 0.4f);           // vertical line
    // The column moves by one every three rows: rows 30 to 32 use column 23, rows 33 to 35 column
    // 24. Such steps touch only at a corner, so by itself the line falls into four-connected
    // pieces of three pixels.
    for (std::int64_t y = 30; y < 260; ++y) setPixel(image, 20 + (y / 3) % 7, y, 0.4f);  // wiggly line
    // Half-degree steps move less than one pixel at radii 22 and 40, so the outline has no gaps.
    // Its hollow middle makes growth run round both sides from the topmost pixels.
    for (int a = 0; a < 720; ++a) {
        double t = a * std::numbers::pi / 360;
        setPixel(image, std::int64_t(260 + 22 * std::cos(t)), std::int64_t(230 + 40 * std::sin(t)), 0.5f);
    }
    return image;
}

// Detector settings for one run, in the order of the constructor's arguments.
struct ScanCase {
    double sigma;
    std::int64_t maxStars, minPixels, maxPixels;
    bool robust;
};

class BandedScanEqualsRasterScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BandedScanEqualsRasterScan, SameStarsSameOrderSameBits) {
    const ScanCase c = GetParam();
    const StarDetector d(c.sigma, c.maxStars, c.minPixels, c.maxPixels, c.robust);
    const ImageBuffer image = awkwardField();
    const auto got = d.analyze(image, CancellationToken::none);
    const auto want = referenceAnalyze(d, image);
    EXPECT_EQ(got.background, want.background);
    // Fatal checks on count and size come first, because the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(got.detected, want.detected);
    ASSERT_EQ(got.stars.size(), want.stars.size());
    // Guards against a hollow pass in which both scans find nothing.
    EXPECT_GT(got.detected, 0);
    for (size_t i = 0; i < got.stars.size(); ++i) {
        EXPECT_EQ(got.stars[i].x, want.stars[i].x) << i;
        EXPECT_EQ(got.stars[i].y, want.stars[i].y) << i;
        EXPECT_EQ(got.stars[i].flux, want.stars[i].flux) << i;
    }
}

// The settings push different limits: maxPixels 4 cuts up nearly every real star, maxStars 300 and
// 50 shorten the list, and maxPixels 1000000 exceeds the 333 * 290 = 96570 pixels of the field, so
// no region can be oversize. The low sigmas 0.5 and 1.5 turn noise into a great many regions.
INSTANTIATE_TEST_SUITE_P(Settings, BandedScanEqualsRasterScan,
                         ::testing::Values(ScanCase{5, 30000, 2, 400, false}, ScanCase{3, 100000, 1, 4, true},
                                           ScanCase{8, 300, 2, 400, true}, ScanCase{1.5, 50, 1, 30, false},
                                           ScanCase{2, 100000, 1, 1000000, true}, ScanCase{0.5, 100000, 3, 90, true}));

TEST(StarDetector, RobustSkyIsUpperMedianAndScaledMad) {
    const std::vector<float> v{1, 2, 3, 4};
    // With an even count the upper middle value is taken, here index 2, which is 3. The deviations
    // from it are 2, 1, 0, 1; sorted as 0, 1, 1, 2 their upper median is 1, so sigma is 1 *
    // 1.4826.
    const auto sky = StarDetector::robustSky(v);
    EXPECT_EQ(sky.median, 3);
    EXPECT_DOUBLE_EQ(sky.sigma, 1.4826);
    const auto none = StarDetector::robustSky({});
    EXPECT_EQ(none.median, 0);
    EXPECT_EQ(none.sigma, 0);
    // Past 60000 values every k-th is sampled: 120001 values give k = 2, so the
    // odd positions (value 100) are never seen.
    std::vector<float> big(120001, 1.0f);
    for (size_t i = 1; i < big.size(); i += 2) big[i] = 100.0f;
    EXPECT_EQ(StarDetector::robustSky(big).median, 1.0);
    // Non-finite values are no data.
    const std::vector<float> withNaN{1, std::numeric_limits<float>::quiet_NaN(), 2,
                                     std::numeric_limits<float>::infinity(), 3};
    // The finite values left are 1, 2 and 3, whose median is 2.
    EXPECT_EQ(StarDetector::robustSky(withNaN).median, 2);
}

TEST(StarDetector, EmptyImageFindsNothing) {
    const auto r = StarDetector(5, 10, 1, 10).analyze(ImageBuffer(), CancellationToken::none);
    EXPECT_TRUE(r.stars.empty());
    EXPECT_EQ(r.background, 0);
    EXPECT_EQ(r.detected, 0);
}

TEST(StarDetector, SinglePixelStarSitsOnItsPixelWithFluxAboveThreshold) {
    ImageBuffer image(40, 30);
    setPixel(image, 17, 21, 1.0f);
    const auto r = StarDetector(3, 10, 1, 5).analyze(image, CancellationToken::none);
    ASSERT_EQ(r.stars.size(), 1u);
    // Written as the same float sum as a white pixel's luminance, since the flux is compared
    // exactly below.
    const float lum = 0.2126f * 1.0f + 0.7152f * 1.0f + 0.0722f * 1.0f;
    // With one pixel of about 1 among 40 * 30 = 1200, the mean is about 0.00083 and sd about
    // 0.0289, so T is about 0.087 and the flux about 0.913.
    const double mean = double(lum) / 1200, sd = std::sqrt(double(lum) * double(lum) / 1200 - mean * mean);
    const float T = float(mean + 3 * sd);
    // Exact equality holds because a float weight times 17 fits in a double without rounding, so
    // dividing by the weight gives back 17.
    EXPECT_EQ(r.stars[0].x, 17);
    EXPECT_EQ(r.stars[0].y, 21);
    EXPECT_EQ(r.stars[0].flux, double(lum - T));
    EXPECT_EQ(r.background, 0);
    EXPECT_EQ(r.detected, 1);
}

TEST(StarDetector, RegionsAreFourConnectedAndPixelsAtThresholdStayOut) {
    // Robust sky of an all-zero frame is (0, 0), so T = 0 exactly.
    ImageBuffer image(30, 30);
    setPixel(image, 5, 5, 1.0f);
    setPixel(image, 6, 6, 1.0f);  // touches (5, 5) only at a corner
    setPixel(image, 20, 20, 1.0f);
    setPixel(image, 21, 20, 0.0f);  // equal to T: not part of the region
    // maxPixels 1 makes a wrong join visible: if (5, 5) and (6, 6) were connected, or (21, 20)
    // belonged to its neighbour, those regions would have two pixels and be dropped, and the count
    // would fall below 3.
    const auto r = StarDetector(5, 10, 1, 1, true).analyze(image, CancellationToken::none);
    EXPECT_EQ(r.detected, 3);
}

TEST(StarDetector, EqualFluxesGoByRowThenColumn) {
    ImageBuffer image(40, 40);
    setPixel(image, 30, 10, 1.0f);
    setPixel(image, 10, 20, 1.0f);
    setPixel(image, 5, 20, 1.0f);
    // T is 0 here, so all three fluxes are the same. Row 10 comes first although its column is the
    // largest, then row 20 by column: 5 before 10.
    const auto stars = StarDetector(5, 10, 1, 1, true).detect(image);
    ASSERT_EQ(stars.size(), 3u);
    EXPECT_EQ(stars[0].x, 30);
    EXPECT_EQ(stars[1].x, 5);
    EXPECT_EQ(stars[2].x, 10);
}

TEST(StarDetector, MaxStarsCutsTheListButNotTheCount) {
    ImageBuffer image(60, 60);
    // Columns 5, 14, 23, 32, 41 and 50 do not touch, and brightness rises with the column, so the
    // brightest star is at 50.
    for (int k = 0; k < 6; ++k) setPixel(image, 5 + 9 * k, 30, 0.1f * float(k + 1));
    const auto r = StarDetector(5, 0, 1, 1, true).analyze(image, CancellationToken::none);
    EXPECT_TRUE(r.stars.empty());
    EXPECT_EQ(r.detected, 6);
    const auto three = StarDetector(5, 3, 1, 1, true).detect(image);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].x, 50);  // brightest first
    // With maxPixels 0 the first pixel of a region is already too many, so nothing is counted,
    // even though minPixels 0 would admit any size.
    EXPECT_EQ(StarDetector(5, 10, 0, 0, true).analyze(image, CancellationToken::none).detected, 0);
}

TEST(StarDetector, OversizeAreaYieldsStarsFromItsRemainder) {
    // Growth of a straight line stops after maxPixels + 1 pixels; those pixels
    // are lost, the rest is grown anew. 11 pixels with maxPixels 4 leave the
    // last one as a one-pixel star. The vertical line crosses scan bands.
    ImageBuffer image(200, 200);
    // The scan meets the left end first and growth runs right: 50 to 54 are lost, then 55 to 59,
    // and 60 remains.
    for (int x = 50; x <= 60; ++x) setPixel(image, x, 10, 1.0f);
    // 151 pixels make 30 lost groups of five and one pixel over, at row 20 + 150 = 170.
    for (int y = 20; y <= 20 + 150; ++y) setPixel(image, 150, y, 1.0f);  // 151 pixels
    const auto stars = StarDetector(5, 10, 1, 4, true).detect(image);
    ASSERT_EQ(stars.size(), 2u);
    EXPECT_EQ(stars[0].x, 60);
    EXPECT_EQ(stars[0].y, 10);
    EXPECT_EQ(stars[1].x, 150);
    EXPECT_EQ(stars[1].y, 170);
}

// One star shape to draw, with the direction expected back in degrees. The elongated flag selects
// which set of checks applies.
struct ShapeCase {
    const char* name;
    double sigmaMajor, sigmaMinor, angle;
    double wantAngle;  // NaN: either +90 or -90
    bool elongated;
};

class StarShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(StarShape, MomentsGiveSizeRoundnessAndDirection) {
    const ShapeCase c = GetParam();
    ImageBuffer image = skyFrame(80, 80, 0.05, 0.001);
    addGaussianStar(image, 40.3, 39.6, 1.0, c.sigmaMajor, c.sigmaMinor, c.angle);
    const auto stars = StarDetector(5, 10, 2, 400, true).detect(image);
    ASSERT_EQ(stars.size(), 1u);
    const Star& s = stars[0];
    EXPECT_NEAR(s.x, 40.3, 0.05);
    EXPECT_NEAR(s.y, 39.6, 0.05);
    EXPECT_GT(s.fwhm, 0);
    if (!c.elongated) {
        // 2.3548 is the ratio of full width at half maximum to sigma for a Gaussian: sigma 1.5
        // should give about 3.53, within ten percent. The angle is not checked here, since a round
        // star has no long axis.
        EXPECT_NEAR(s.fwhm, 2.3548 * c.sigmaMajor, 0.1 * 2.3548 * c.sigmaMajor);
        EXPECT_LT(s.eccentricity, 0.1);
        EXPECT_LT(s.trailLength, 0.5);
        return;
    }
    EXPECT_GT(s.eccentricity, 0.8);
    EXPECT_GT(s.trailLength, 3 * c.sigmaMinor);
    // A vertical axis is the same line at +90 and -90 degrees, and noise can tip the result either
    // way, so only the magnitude is compared.
    if (std::isnan(c.wantAngle))
        EXPECT_NEAR(std::abs(s.trailAngle), 90, 0.5);
    else
        EXPECT_NEAR(s.trailAngle, c.wantAngle, 0.5);
}

// The last argument names each case after its shape; the test framework needs these names to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Shapes, StarShape,
                         ::testing::Values(ShapeCase{"round", 1.5, 1.5, 0, 0, false},
                                           ShapeCase{"horizontal", 4, 1, 0, 0, true},
                                           ShapeCase{"vertical", 4, 1, 90, NAN, true},
                                           ShapeCase{"diagonal", 4, 1, 45, 45, true},
                                           ShapeCase{"steep", 4, 1, -60, -60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StarDetector, StarsWhoseWindowLeavesTheImageAreNotMeasured) {
    ImageBuffer image = skyFrame(60, 60, 0.05, 0.001);
    // The falling peaks 1.0, 0.9, 0.8 and 0.7 fix the order of the result, so each index below
    // belongs to a known star. Measuring needs 10 pixels on each side of the truncated centre,
    // which in a 60 pixel image allows 10 to 49.
    addGaussianStar(image, 9.6, 30, 1.0, 1.5, 1.5);   // column truncates to 9
    addGaussianStar(image, 30, 49.4, 0.9, 1.5, 1.5);  // row 49 = height - 11: fits
    addGaussianStar(image, 30, 10.4, 0.8, 1.5, 1.5);  // row 10: fits
    addGaussianStar(image, 50.4, 30, 0.7, 1.5, 1.5);  // column 50 > width - 11
    const auto stars = StarDetector(5, 10, 2, 400, true).detect(image);
    ASSERT_EQ(stars.size(), 4u);
    // An unmeasured star stays in the list with its position and flux; zero in the shape fields
    // marks that nothing was measured.
    EXPECT_EQ(stars[0].fwhm, 0);
    EXPECT_EQ(stars[0].eccentricity, 0);
    EXPECT_EQ(stars[0].trailLength, 0);
    EXPECT_EQ(stars[0].trailAngle, 0);
    EXPECT_GT(stars[1].fwhm, 0);
    EXPECT_GT(stars[2].fwhm, 0);
    EXPECT_EQ(stars[3].fwhm, 0);
}

TEST(StarDetector, CancelledTokenFailsAndDetectWithoutTokenSucceeds) {
    ImageBuffer image = skyFrame(100, 100, 0.05, 0.002);
    addGaussianStar(image, 50, 50, 1.0, 1.5, 1.5);
    const StarDetector d(5, 10, 2, 400);
    CancellationSource source;
    // Cancelling before the call makes the outcome independent of timing.
    source.cancel();
    EXPECT_THROW(d.analyze(image, source.token()), CancellationError);
    // With maxPixels 0 no star could be accepted, yet a cancelled token must still throw instead
    // of returning an empty result.
    EXPECT_THROW(StarDetector(5, 10, 2, 0).analyze(image, source.token()), CancellationError);
    EXPECT_EQ(d.detect(image).size(), 1u);
}

TEST(StarDetector, NonFiniteSamplesAreNoData) {
    ImageBuffer image = skyFrame(64, 64, 0.05, 0.002);
    addGaussianStar(image, 32, 32, 1.0, 1.5, 1.5);
    const auto clean = StarDetector(5, 10, 2, 400).analyze(image, CancellationToken::none);
    ImageBuffer dirty = image;
    // Two infinite pixels side by side reach minPixels 2, so they would show up as an extra star
    // if infinity were allowed above the threshold.
    setPixel(dirty, 5, 5, std::numeric_limits<float>::infinity());
    setPixel(dirty, 6, 5, std::numeric_limits<float>::infinity());
    setPixel(dirty, 40, 12, std::numeric_limits<float>::quiet_NaN());
    // Only the first channel is changed, so one bad channel has to be enough to affect the pixel.
    // It sits right beside the star's centre, where it would spoil the centroid and the width.
    dirty.pixels[dirty.index(33, 32)] = -std::numeric_limits<float>::infinity();  // inside the star
    // This runs in mean and standard deviation mode, where a single infinity or NaN let into the
    // sums would ruin the threshold for the whole frame.
    const auto r = StarDetector(5, 10, 2, 400).analyze(dirty, CancellationToken::none);
    ASSERT_EQ(r.stars.size(), 1u);
    ASSERT_EQ(clean.stars.size(), 1u);
    EXPECT_TRUE(std::isfinite(r.stars[0].flux) && std::isfinite(r.stars[0].fwhm));
    EXPECT_NEAR(r.stars[0].x, clean.stars[0].x, 0.3);
    EXPECT_NEAR(r.background, clean.background, 1e-3);
}

TEST(StarDetector, AGreyFramesOnePlaneGivesWhatItsThreeEqualChannelsGive) {
    // The awkward field's green channel as a grey frame, with samples that are no data.
    const ImageBuffer colour = awkwardField();
    std::vector<float> plane(colour.pixelCount());
    // Pixels hold three interleaved floats, so 3 * i + 1 picks the green sample of pixel i.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = colour.pixels[3 * i + 1];
    plane[77] = std::numeric_limits<float>::quiet_NaN();
    plane[5000] = std::numeric_limits<float>::infinity();
    ImageBuffer grey(colour.width, colour.height);
    for (std::size_t i = 0; i < plane.size(); ++i)
        grey.pixels[3 * i] = grey.pixels[3 * i + 1] = grey.pixels[3 * i + 2] = plane[i];

    for (const ScanCase& c : {ScanCase{5, 30000, 2, 400, false}, ScanCase{2, 40, 1, 1000, true}}) {
        const StarDetector d(c.sigma, c.maxStars, c.minPixels, c.maxPixels, c.robust);
        const auto want = d.analyze(grey, CancellationToken::none);
        const auto got = d.analyzePlane(plane, grey.width, grey.height, CancellationToken::none);
        EXPECT_EQ(got.background, want.background);
        EXPECT_EQ(got.detected, want.detected);
        ASSERT_EQ(got.stars.size(), want.stars.size());
        // More than five stars must be found, so that the comparison below cannot pass on a nearly
        // empty list.
        ASSERT_GT(got.stars.size(), 5u);
        for (std::size_t i = 0; i < got.stars.size(); ++i) {
            const Star &g = got.stars[i], &w = want.stars[i];
            // Equality is exact and includes the shape values, so the plane path must match the
            // colour path down to rounding. A NaN in any field would fail too, since NaN never
            // equals itself.
            EXPECT_TRUE(g.x == w.x && g.y == w.y && g.flux == w.flux && g.fwhm == w.fwhm &&
                        g.eccentricity == w.eccentricity && g.trailLength == w.trailLength &&
                        g.trailAngle == w.trailAngle)
                << i;
        }
        // The quality measure must agree as well when it gets the bare plane instead of the
        // three-channel image.
        EXPECT_EQ(FrameQuality::measurePlane(got.stars, got.background, got.detected, plane, grey.width, grey.height),
                  FrameQuality::measure(want.stars, want.background, want.detected, grey));
    }
    // The plane has 333 * 290 = 96570 samples while the claimed size needs 334 * 290 = 96860. The
    // mismatch must be refused, as scanning it would read past the end.
    EXPECT_THROW((void)StarDetector(5, 10, 2, 400).analyzePlane(plane, grey.width + 1, grey.height,
                                                                 CancellationToken::none),
                 PreconditionError);
}

}  // namespace
}  // namespace velnor
