/*
 * Checks star-based registration: matching two star lists into a similarity, adding a quadratic
 * distortion when the field is bent, and resampling an image through the result. Seeded random
 * star fields are mapped by a known transform, disturbed with noise, losses and strays, and the
 * estimate is compared with the truth. Transforms run from reference to frame throughout, and the
 * warp takes that same direction, reading the frame at the mapped place of each output pixel. Star
 * lists are brightest first, because the estimate votes with only the leading stars. One test at
 * the end chains star detection, estimate and warp on rendered images.
 */
#include "core/stars/Aligner.hpp"
#include "core/stars/StarDetector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velnor {
namespace {

constexpr double kWidth = 3000;
constexpr double kHeight = 2000;

// The settings shared by nearly all tests. The second value caps how many of the brightest stars
// vote, which is why no case asks for more than 40 votes, and the scaled cases (0.93 and 1.05)
// stay within 0.9 to 1.1.
Aligner stackerAligner() { return Aligner(2.0, 40, {0.9, 1.1}, 100.0); }

/// A star list brightest first, stars at least `spacing` px apart.
std::vector<Star> starField(int count, std::uint32_t seed, double spacing = 12.0) {
    // The 40 px margin keeps stars from leaving the frame under small shifts and turns.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(40, kWidth - 40), uy(40, kHeight - 40), lf(0, 5);
    std::vector<Star> stars;
    // Candidates too close to an accepted star are thrown away and redrawn. The loop ends only
    // when `count` stars fit, so a count and spacing that overfill the frame would never return.
    while (static_cast<int>(stars.size()) < count) {
        const double x = ux(rng), y = uy(rng);
        bool crowded = false;
        for (const Star& s : stars) crowded = crowded || std::hypot(s.x - x, s.y - y) < spacing;
        // The exponent is drawn evenly, so fluxes spread from 1 to 100000 and the brightness order
        // is well separated.
        if (!crowded) stars.emplace_back(x, y, std::pow(10.0, lf(rng)));
    }
    std::sort(stars.begin(), stars.end(), [](const Star& l, const Star& r) { return l.flux > r.flux; });
    return stars;
}

/// A similarity turning by `degrees` and scaling by `scale` about the frame
/// centre, then shifting by (sx, sy).
SimilarityTransform aboutCentre(double degrees, double scale, double sx, double sy) {
    // The translation is solved so that the centre lands on itself plus (sx, sy). For 180 degrees,
    // scale 1 and a shift of (4, 9), a = -1 and b = 0, giving tx = 1500 + 4 + 1500 = 3004 and ty =
    // 1000 + 9 + 1000 = 2009.
    const double r = degrees * std::numbers::pi / 180.0;
    const double a = scale * std::cos(r), b = scale * std::sin(r);
    const double cx = kWidth / 2, cy = kHeight / 2;
    return {a, b, cx + sx - (a * cx - b * cy), cy + sy - (b * cx + a * cy)};
}

// How the frame's star list departs from a perfect view of the reference. With the defaults it is
// exact, apart from stars that fall outside the frame.
struct Scene {
    double noise = 0;        // px, Gaussian per axis
    double missing = 0;      // share of reference stars not seen in the frame
    int spurious = 0;        // extra stars in the frame only
    double fluxJitter = 0;   // relative flux change, reorders the brightest
    bool clipToFrame = true; // drop stars that land outside the frame
    double confuser = 0;     // px: a missing star leaves a stray star this far from where it should be
};

/// The frame's star list: every reference star mapped through `truth`.
std::vector<Star> observe(const std::vector<Star>& reference, const SimilarityTransform& truth, const Scene& scene,
                          std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 1);
    std::uniform_real_distribution<double> u(0, 1), ux(0, kWidth - 1), uy(0, kHeight - 1), lf(0, 5);
    std::vector<Star> target;
    for (const Star& s : reference) {
        const PixelPoint p = truth.apply({s.x, s.y});
        if (u(rng) < scene.missing) {
            // The stray star takes the lost star's flux, so it holds a similar rank in the list
            // and competes for the same partner.
            const double angle = u(rng) * 2 * std::numbers::pi;
            if (scene.confuser > 0)
                target.emplace_back(p.x + scene.confuser * std::cos(angle), p.y + scene.confuser * std::sin(angle), s.flux);
            continue;
        }
        const double x = p.x + scene.noise * n(rng), y = p.y + scene.noise * n(rng);
        if (scene.clipToFrame && (x < 0 || y < 0 || x > kWidth - 1 || y > kHeight - 1)) continue;
        // The floor of 0.1 keeps the flux positive when a large negative draw would push it below
        // zero.
        target.emplace_back(x, y, s.flux * std::max(0.1, 1 + scene.fluxJitter * n(rng)));
    }
    for (int k = 0; k < scene.spurious; ++k) target.emplace_back(ux(rng), uy(rng), std::pow(10.0, lf(rng)));
    // Flux jitter and added stars break the order inherited from the reference, and the estimate
    // relies on brightest first.
    std::sort(target.begin(), target.end(), [](const Star& l, const Star& r) { return l.flux > r.flux; });
    return target;
}

// Compares where the two transforms send a 9 by 9 grid that includes the frame's corners. Between
// two plain similarities the difference is greatest at a corner; the inner points matter once a
// distortion is involved. It also shows errors in pixels: being 1e-4 off in a moves the far right
// edge by about 0.3 px.
double largestMisfit(const SimilarityTransform& est, const SimilarityTransform& truth) {
    double worst = 0;
    for (int j = 0; j <= 8; ++j)
        for (int i = 0; i <= 8; ++i) {
            const PixelPoint p{(kWidth - 1) * i / 8, (kHeight - 1) * j / 8};
            const PixelPoint e = est.apply(p), t = truth.apply(p);
            worst = std::max(worst, std::hypot(e.x - t.x, e.y - t.y));
        }
    return worst;
}

// ---------------------------------------------------------------------------
// Matching of star lists with a known similarity.

struct MatchCase {
    std::string name;
    int stars;
    SimilarityTransform truth;
    Scene scene;
    // Lower bound only. It is set well below 40 where stars leave the frame or go missing, since
    // the brightest stars of the two lists then overlap only in part.
    int minVotes;
    double abTolerance;
    double misfitTolerance;  // px, largest over the frame
};
// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the object.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class AlignerMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(AlignerMatch, RecoversTheSimilarity) {
    const MatchCase& c = GetParam();
    const std::vector<Star> reference = starField(c.stars, 7);
    // The seed differs from the field's, so the disturbances do not follow the random sequence
    // that placed the stars.
    const std::vector<Star> target = observe(reference, c.truth, c.scene, 11);

    const auto found = stackerAligner().estimate(reference, target);
    // Has to be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(found->votes, c.minVotes);
    EXPECT_NEAR(found->transform.a, c.truth.a, c.abTolerance);
    EXPECT_NEAR(found->transform.b, c.truth.b, c.abTolerance);
    EXPECT_LE(largestMisfit(found->transform, c.truth), c.misfitTolerance);
    // A purely similar field never earns a distortion.
    EXPECT_FALSE(found->transform.distortion.has_value());
}

// The shift given is that of the frame centre, not tx and ty. Turning by 0.4 degrees about (1500,
// 1000) makes those about 19.3 and -18.2.
const SimilarityTransform kSmallTurn = aboutCentre(0.4, 1.0, 12.3, -7.8);

// Cases without noise demand near machine precision; noisy ones allow about a tenth of a pixel.
// The large shift leaves 2100 by 1500 px of overlap, about half the area, and the scaled quarter
// turn pushes about a third of the reference width out of the frame, so both ask for only 8 votes.
INSTANTIATE_TEST_SUITE_P(
    Fields, AlignerMatch,
    ::testing::ValuesIn(std::vector<MatchCase>{
        {"Identical", 300, SimilarityTransform::identity, {}, 40, 1e-12, 1e-9},
        {"PureShift", 300, {1, 0, 5, -3}, {}, 40, 1e-12, 1e-9},
        {"SmallTurn", 400, kSmallTurn, {}, 30, 1e-9, 1e-6},
        {"SmallTurnNoisy", 400, kSmallTurn, {.noise = 0.15, .fluxJitter = 0.05}, 20, 1e-4, 0.1},
        {"HalfTurn", 300, aboutCentre(180, 1.0, 4, 9), {.noise = 0.1}, 20, 1e-4, 0.1},
        {"QuarterTurnScaled", 300, aboutCentre(90, 1.05, -20, 15), {.noise = 0.1, .fluxJitter = 0.05}, 8, 1e-4, 0.15},
        {"ScaledAndTurnedBack", 300, aboutCentre(-3, 0.93, 40, 25), {.noise = 0.1}, 20, 1e-4, 0.1},
        {"MissingAndSpurious", 400, aboutCentre(1.5, 1.0, -60, 33),
         {.noise = 0.2, .missing = 0.3, .spurious = 150, .fluxJitter = 0.1}, 8, 2e-4, 0.2},
        {"LargeShift", 300, aboutCentre(0, 1.0, 900, -500), {.noise = 0.1}, 8, 1e-4, 0.1},
    }),
    [](const auto& info) { return info.param.name; });

TEST(Aligner, IdenticalListsMatchEveryBrightStarExactly) {
    const std::vector<Star> stars = starField(60, 3);
    const auto found = stackerAligner().estimate(stars, stars);
    ASSERT_TRUE(found.has_value());
    // Of the 60 stars only the 40 brightest vote, and each of them finds its own twin.
    EXPECT_EQ(found->votes, 40);
    EXPECT_NEAR(found->transform.a, 1, 1e-12);
    EXPECT_NEAR(found->transform.b, 0, 1e-12);
    EXPECT_NEAR(found->transform.tx, 0, 1e-9);
    EXPECT_NEAR(found->transform.ty, 0, 1e-9);
    EXPECT_FALSE(found->transform.distortion.has_value());
}

TEST(Aligner, HalfTurnGivesMinusOne) {
    const std::vector<Star> reference = starField(200, 5);
    // Maps (x, y) to (2999 - x, 1999 - y), which carries the frame onto itself, so no star is
    // clipped.
    const SimilarityTransform truth{-1, 0, kWidth - 1, kHeight - 1};
    const auto found = stackerAligner().estimate(reference, observe(reference, truth, {}, 2));
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(found->transform.a, -1, 1e-12);
    EXPECT_NEAR(found->transform.b, 0, 1e-12);
}

// Two lists for which the estimate must return no value at all, not a poor guess.
struct AbsentCase {
    std::string name;
    std::vector<Star> reference;
    std::vector<Star> target;
};
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class AlignerAbsent : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AlignerAbsent, FindsNothing) {
    EXPECT_FALSE(stackerAligner().estimate(GetParam().reference, GetParam().target).has_value());
}

std::vector<Star> clustered() {
    std::vector<Star> stars;
    // Six columns by five rows, 12 px apart: the farthest pair is 60 by 48 px, about 77 px, which
    // is under the 100 given to the aligner. The integer division k / 6 picks the row, and the
    // falling flux keeps the list sorted.
    for (int k = 0; k < 30; ++k) stars.emplace_back(500 + (k % 6) * 12.0, 500 + (k / 6) * 12.0, 100.0 - k);
    return stars;
}

// All three pairs are more than 700 px apart, so distance is no obstacle here and only the vote
// count can reject the match.
std::vector<Star> threeWide() { return {Star(100, 100, 3), Star(900, 150, 2), Star(400, 800, 1)}; }

INSTANTIATE_TEST_SUITE_P(
    Lists, AlignerAbsent,
    ::testing::ValuesIn(std::vector<AbsentCase>{
        {"BothEmpty", {}, {}},
        {"EmptyTarget", starField(50, 1), {}},
        {"OneStar", {Star(10, 10, 1)}, starField(50, 1)},
        {"AllCloserThanBaseline", clustered(), clustered()},
        // Three stars can give at most three votes, below the four needed.
        {"OnlyThreeVotes", threeWide(), threeWide()},
        // Two unrelated fields: no hypothesis reaches four votes.
        {"UnrelatedFields", starField(15, 101, 150), starField(15, 202, 150)},
    }),
    [](const auto& info) { return info.param.name; });

TEST(Aligner, NegativeBrightestUsedUsesNoStars) {
    const std::vector<Star> stars = starField(50, 4);
    // A negative count is treated as zero stars, so even identical lists give nothing; it must not
    // wrap round to a huge number.
    EXPECT_FALSE(Aligner(2.0, -3, {0.9, 1.1}, 100.0).estimate(stars, stars).has_value());
}

TEST(Aligner, EqualDistancesGoToTheLaterStar) {
    // Two faint target stars lie 1 px either side of where a faint reference
    // star lands. The later one in the list is claimed, and its +1 px residual
    // pulls the least-squares fit towards +x at that star.
    std::vector<Star> reference = starField(40, 9, 150);
    std::vector<Star> target = reference;
    // Its flux of 0.001 is below the field's minimum of 1, so appending keeps the order. The field
    // already has 40 stars, so the probe takes no part in the voting and can only matter when
    // further stars are paired for the fit.
    const Star probe(1500.25, 1000.5, 1e-3);
    reference.push_back(probe);
    target.emplace_back(probe.x - 1, probe.y, 1e-3);
    target.emplace_back(probe.x + 1, probe.y, 1e-3);
    const auto found = stackerAligner().estimate(reference, target);
    ASSERT_TRUE(found.has_value());
    // One residual of 1 px among 41 stars moves the fit there by at least about 1/41 = 0.024 px,
    // well over the threshold. Claiming the earlier star would move it the other way.
    EXPECT_GT(found->transform.apply({probe.x, probe.y}).x, probe.x + 1e-3);
}

// ---------------------------------------------------------------------------
// Quadratic distortion.

/// A field bent so that the corners move by about `bend` px relative to the centre.
QuadraticDistortion bentField(double bend) {
    // dx = k·(X − Xc)·(Y − Yc) + k/2·(X − Xc)², dy = k/2·(Y − Yc)² − k/3·(X − Xc)²
    const double Xc = kWidth / 2000, Yc = kHeight / 2000;
    // Positions are in thousands of pixels, so a corner is 1.5 and 1.0 from the centre. There dx
    // reaches k * (1.5 + 1.125) = 2.625 k, and a bend of 2 gives k of about 0.76.
    const double k = bend / (1.5 * 1.0 + 0.5 * 1.5 * 1.5);
    // The first six coefficients belong to 1, X, Y, X², XY and Y², in that order; the last two
    // stay zero.
    QuadraticDistortion d;
    // Expand k·(X−Xc)(Y−Yc) + k/2·(X−Xc)².
    d.x = {k * Xc * Yc + k / 2 * Xc * Xc, -k * Yc - k * Xc, -k * Xc, k / 2, k, 0, 0, 0};
    // Expand k/2·(Y−Yc)² − k/3·(X−Xc)².
    d.y = {k / 2 * Yc * Yc - k / 3 * Xc * Xc, 2 * k / 3 * Xc, -k * Yc, -k / 3, 0, k / 2, 0, 0};
    return d;
}

struct DistortionCase {
    std::string name;
    int stars;
    Scene scene;
    bool expectDistortion;
    // Read only when a distortion is expected, so the value is idle in the other cases.
    double misfitTolerance;
};
void PrintTo(const DistortionCase& c, std::ostream* os) { *os << c.name; }

class AlignerDistortion : public ::testing::TestWithParam<DistortionCase> {};

TEST_P(AlignerDistortion, AddsTheBendOnlyWhenItIsThere) {
    const DistortionCase& c = GetParam();
    SimilarityTransform truth = kSmallTurn;
    // The bend is added on top of the small turn, so the estimate has to separate the two.
    truth.distortion = bentField(2.0);
    const std::vector<Star> reference = starField(c.stars, 21);
    const std::vector<Star> target = observe(reference, truth, c.scene, 22);

    const auto found = stackerAligner().estimate(reference, target);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->transform.distortion.has_value(), c.expectDistortion);
    if (c.expectDistortion) {
        EXPECT_LE(largestMisfit(found->transform, truth), c.misfitTolerance);
        // Checked for exact zero, even with noisy stars: the fit must leave these two slots alone,
        // not merely find small values for them.
        EXPECT_EQ(found->transform.distortion->x[6], 0);
        EXPECT_EQ(found->transform.distortion->y[7], 0);
        // Without its distortion the found similarity misses the bend by pixels.
        SimilarityTransform flat = found->transform;
        // Guards against a pass in which the similarity alone had absorbed the bend and the
        // distortion added nothing.
        flat.distortion.reset();
        EXPECT_GT(largestMisfit(flat, truth), 1.0);
    }
}

// Clipping is off so that stars near the edges, where the bend is largest and best measured, are
// kept. The last case has the same bend but too few stars, so the plain similarity must come back.
INSTANTIATE_TEST_SUITE_P(
    Fields, AlignerDistortion,
    ::testing::ValuesIn(std::vector<DistortionCase>{
        {"Exact", 400, {.clipToFrame = false}, true, 1e-6},
        {"Noisy", 400, {.noise = 0.1, .clipToFrame = false}, true, 0.1},
        // Stray stars 5 px from missing ones pair up within 8 px; the final
        // fit within the inlier tolerance leaves them out again.
        {"StrayStars", 400, {.missing = 0.02, .clipToFrame = false, .confuser = 5}, true, 1e-6},
        // Fewer than 24 stars paired: never a distortion.
        {"TooFewStars", 20, {.clipToFrame = false}, false, 0},
    }),
    [](const auto& info) { return info.param.name; });

TEST(QuadraticDistortion, LargestOffsets) {
    QuadraticDistortion zero;
    EXPECT_EQ(zero.largestOffset(3000, 2000), 0);
    EXPECT_EQ(zero.largestOffsetAlongRow(500, 3000), 0);

    QuadraticDistortion constant;
    constant.x[0] = 3;
    constant.y[0] = -4;
    // The two measures differ: over the frame it is the length of the offset, hypot(3, 4) = 5,
    // while along a row it is the larger of the two components, 4.
    EXPECT_DOUBLE_EQ(constant.largestOffset(3000, 2000), 5);
    EXPECT_DOUBLE_EQ(constant.largestOffsetAlongRow(7, 3000), 4);

    // The bent field moves the corners by about 2 px.
    EXPECT_NEAR(bentField(2.0).largestOffset(3001, 2001), 2.0, 0.35);
}

TEST(QuadraticDistortion, RowBoundMatchesADenseScan) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> c(-2, 2);
    for (int trial = 0; trial < 50; ++trial) {
        QuadraticDistortion d;
        // Only the terms up to second order are drawn. Along one row each component is then a
        // parabola in x, whose extreme lies at an end of the row or at its vertex.
        for (int k = 0; k < 6; ++k) {
            d.x[static_cast<std::size_t>(k)] = c(rng);
            d.y[static_cast<std::size_t>(k)] = c(rng);
        }
        const std::int64_t width = 2500, row = trial * 37;
        double dense = 0;
        // 20001 points over 2499 px are about 0.125 px apart, so the scan misses a peak by far
        // less than 1e-6. The bound must never fall below the scan and must also be tight.
        for (int i = 0; i <= 20000; ++i) {
            const PixelPoint o = d.offset({(width - 1) * i / 20000.0, static_cast<double>(row)});
            dense = std::max({dense, std::abs(o.x), std::abs(o.y)});
        }
        const double bound = d.largestOffsetAlongRow(row, width);
        EXPECT_GE(bound, dense - 1e-12);
        EXPECT_LE(bound, dense + 1e-6);
    }
}

TEST(SimilarityTransform, ApplyAddsTheDistortionOffset) {
    SimilarityTransform t{0.5, 2, 3, -1};
    // x' = a x - b y + tx and y' = b x + a y + ty, here 1 - 8 + 3 = -4 and 4 + 2 - 1 = 5.
    EXPECT_EQ(t.apply({2, 4}), (PixelPoint{0.5 * 2 - 2 * 4 + 3, 2 * 2 + 0.5 * 4 - 1}));
    QuadraticDistortion d;
    d.x = {1, 2, 3, 4, 5, 6, 0, 0};
    d.y = {-1, 0, 0, 0, 0, 1, 0, 0};
    t.distortion = d;
    // The distortion is evaluated at the input point in thousands of pixels, not at the point the
    // similarity has already moved, and its offset is added to the result.
    const double X = 2.0 / 1000, Y = 4.0 / 1000;
    const PixelPoint p = t.apply({2, 4});
    EXPECT_DOUBLE_EQ(p.x, 0.5 * 2 - 2 * 4 + 3 + 1 + 2 * X + 3 * Y + 4 * X * X + 5 * X * Y + 6 * Y * Y);
    EXPECT_DOUBLE_EQ(p.y, 2 * 2 + 0.5 * 4 - 1 - 1 + Y * Y);
    EXPECT_EQ(SimilarityTransform::identity.apply({7.5, -2}), (PixelPoint{7.5, -2}));
}

// ---------------------------------------------------------------------------
// Resampling.

ImageBuffer noiseImage(std::int64_t w, std::int64_t h, std::uint32_t seed) {
    // Neighbouring samples and channels are unrelated, so a sample taken from the wrong place or
    // channel changes the result.
    ImageBuffer image(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, 1);
    for (float& v : image.pixels) v = u(rng);
    return image;
}

TEST(AlignerWarp, IdentityReturnsTheImage) {
    const ImageBuffer image = noiseImage(131, 77, 1);
    // Exact equality: at whole positions the interpolation must give back the sample itself,
    // without rounding.
    EXPECT_EQ(stackerAligner().warp(image, SimilarityTransform::identity, {131, 77}), image);
}

// A mono frame is interpolated once for its three channels: every channel of
// its warp is, bit for bit, what the same plane gives as one channel of a
// colour frame, inside and at the borders.
TEST(AlignerWarp, GreyFrameWarpsAsEachChannelWould) {
    const ImageBuffer colour = noiseImage(37, 29, 3);
    ImageBuffer grey(37, 29);
    for (std::size_t i = 0; i < grey.pixels.size(); i += 3)
        grey.pixels[i] = grey.pixels[i + 1] = grey.pixels[i + 2] = colour.pixels[i];
    // Without this the grey frame might go through the colour path, and the comparison would prove
    // nothing about the mono one.
    ASSERT_TRUE(grey.isGrey());
    const SimilarityTransform turned{0.99, 0.05, 1.7, -2.3};
    const ImageBuffer fromColour = stackerAligner().warp(colour, turned, {37, 29});
    const ImageBuffer fromGrey = stackerAligner().warp(grey, turned, {37, 29});
    // All three grey channels are compared with the colour warp's first channel, since that is the
    // one the grey frame was copied from.
    for (std::size_t i = 0; i < fromGrey.pixels.size(); i += 3)
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fromGrey.pixels[i + c]),
                      std::bit_cast<std::uint32_t>(fromColour.pixels[i]))
                << "sample " << i << " channel " << c;
}

// A mono frame held as its one plane warps to the plane `warp` puts in each
// channel of the same frame with three equal channels, bit for bit: inside,
// at the borders, beyond them, with a lens distortion, onto a larger grid,
// turned so that runs of pixels leave the frame part way, around samples
// that are not numbers.
TEST(AlignerWarp, PlaneWarpsAsItsGreyFrame) {
    const ImageBuffer colour = noiseImage(37, 29, 5);
    ImageBuffer grey(37, 29);
    Samples plane(37 * 29);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = grey.pixels[i * 3] = grey.pixels[i * 3 + 1] = grey.pixels[i * 3 + 2] = colour.pixels[i * 3];
    // Pixels (9, 20) and (30, 6) become NaN in both forms. NaN never equals itself, which is why
    // the results are compared by their bits.
    for (const std::size_t at : {std::size_t{20 * 37 + 9}, std::size_t{6 * 37 + 30}}) {
        plane[at] = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t c = 0; c < 3; ++c) grey.pixels[at * 3 + c] = plane[at];
    }
    SimilarityTransform distorted{1.01, -0.03, -2.2, 1.4};
    QuadraticDistortion d;
    d.x = {0.3, 0.1, -0.2, 0.05, 0, 0.02, 0, 0};
    d.y = {-0.2, 0, 0.1, 0, 0.04, 0, 0, 0};
    distorted.distortion = d;
    struct Case {
        SimilarityTransform transform;
        PixelSize size;
    };
    // Identity, a slight turn, a distortion on a grid larger than the 37 by 29 frame, and a turn
    // of about 20 degrees whose rows enter and leave the frame part way.
    for (const Case& k : {Case{SimilarityTransform::identity, {37, 29}}, Case{{0.99, 0.05, 1.7, -2.3}, {37, 29}},
                          Case{distorted, {41, 33}}, Case{{0.93, 0.35, -6.5, 3.1}, {45, 31}}}) {
        const ImageBuffer fromGrey = stackerAligner().warp(grey, k.transform, k.size);
        const Samples fromPlane = stackerAligner().warpPlane(plane, 37, 29, k.transform, k.size, CancellationToken::none);
        ASSERT_EQ(fromPlane.size(), fromGrey.pixelCount());
        for (std::size_t i = 0; i < fromPlane.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(fromPlane[i]), std::bit_cast<std::uint32_t>(fromGrey.pixels[i * 3]))
                << "pixel " << i;
    }
    // 36 * 29 = 1044 does not match the plane's 1073 samples, so the call must refuse it instead
    // of reading rows with the wrong stride.
    EXPECT_THROW((void)stackerAligner().warpPlane(plane, 36, 29, SimilarityTransform::identity, {37, 29},
                                                  CancellationToken::none),
                 PreconditionError);
}

TEST(AlignerWarp, LastColumnIsInsideAndBeyondIsBlack) {
    const ImageBuffer image = noiseImage(40, 30, 2);
    const Aligner aligner = stackerAligner();
    // Output column 0 reads source column 39, the last one, and column 1 reads 40, which is
    // outside. The second warp shows that there is no tolerance: 0.001 px beyond is already black.
    const ImageBuffer onEdge = aligner.warp(image, {1, 0, 39, 0}, {3, 30});
    const ImageBuffer beyond = aligner.warp(image, {1, 0, 39.001, 0}, {3, 30});
    for (std::int64_t y = 0; y < 30; ++y) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(onEdge.pixels[static_cast<std::size_t>(onEdge.index(0, y) + c)],
                      image.pixels[static_cast<std::size_t>(image.index(39, y) + c)]);
            EXPECT_EQ(onEdge.pixels[static_cast<std::size_t>(onEdge.index(1, y) + c)], 0.0f);
            EXPECT_EQ(beyond.pixels[static_cast<std::size_t>(beyond.index(0, y) + c)], 0.0f);
        }
    }
    // Below row 0 is outside too.
    const ImageBuffer above = aligner.warp(image, {1, 0, 0, -0.5}, {40, 30});
    // Output row 0 reads y = -0.5, outside the image, while row 1 reads y = 0.5, between the first
    // two rows.
    EXPECT_EQ(above.pixels[0], 0.0f);
    EXPECT_NE(above.pixels[static_cast<std::size_t>(above.index(0, 1))], 0.0f);
}

TEST(AlignerWarp, ClampKeepsAStarFromRinging) {
    ImageBuffer image(21, 21);
    for (float& v : image.pixels) v = 0.1f;
    const std::int64_t star = image.index(10, 10);
    // The index addresses a sample, so +1 and +2 are the other channels of the same pixel. The
    // peaks of 5, 3 and 1 check that each channel is clamped by its own neighbours.
    image.pixels[static_cast<std::size_t>(star)] = 5.0f;
    image.pixels[static_cast<std::size_t>(star + 1)] = 3.0f;
    image.pixels[static_cast<std::size_t>(star + 2)] = 1.0f;
    // Half a pixel on both axes lies farthest from the samples, where a kernel that overshoots
    // would do so most visibly.
    const ImageBuffer out = stackerAligner().warp(image, {1, 0, 0.5, 0.5}, {21, 21});
    // Stops at 19 because the last row and column would read at 20.5, beyond the final pixel at
    // 20, and come out black.
    for (std::int64_t y = 0; y < 20; ++y)
        for (std::int64_t x = 0; x < 20; ++x)
            for (int c = 0; c < 3; ++c) {
                float lo = 1e9f, hi = -1e9f;
                for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
                    const float s = image.pixels[static_cast<std::size_t>(image.index(x + dx, y + dy) + c)];
                    lo = std::min(lo, s);
                    hi = std::max(hi, s);
                }
                const float v = out.pixels[static_cast<std::size_t>(out.index(x, y) + c)];
                EXPECT_GE(v, lo);
                EXPECT_LE(v, hi);
            }
    // The four pixels around the star share its light; none dips below the sky.
    EXPECT_GT(out.pixels[static_cast<std::size_t>(out.index(9, 9))], 0.1f);
    EXPECT_GT(out.pixels[static_cast<std::size_t>(out.index(10, 10))], 0.1f);
}

/// Sky 0.05 plus round stars of peak `peak` and FWHM 3 at `stars` positions
/// mapped through `where` (reference → this picture).
ImageBuffer renderField(std::int64_t w, std::int64_t h, const std::vector<Star>& stars, const SimilarityTransform& where,
                        float peak) {
    ImageBuffer image(w, h);
    for (float& v : image.pixels) v = 0.05f;
    // A Gaussian's full width at half maximum is 2.3548 sigma, so a width of 3 px means a sigma of
    // about 1.27.
    const double sigma = 3.0 / 2.3548;
    for (const Star& s : stars) {
        const PixelPoint p = where.apply({s.x, s.y});
        // The 18 px window leaves out only pixels at least 9 px from the centre, about 7 sigma,
        // where the star's light is negligible. The limits below clip the window to the image, so
        // a star near or past the border still adds its tail.
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(p.x)) - 8;
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(p.y)) - 8;
        for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min(y0 + 18, h); ++y)
            for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min(x0 + 18, w); ++x) {
                const double r2 = (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
                const float v = static_cast<float>(peak * std::exp(-r2 / (2 * sigma * sigma)));
                // Light is added, not assigned, so overlapping stars sum on top of the sky.
                for (int c = 0; c < 3; ++c) image.pixels[static_cast<std::size_t>(image.index(x, y) + c)] += v;
            }
    }
    return image;
}

TEST(AlignerWarp, BringsATurnedFrameBackOntoTheReference) {
    const std::int64_t w = 600, h = 400;
    std::vector<Star> stars;
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> ux(0, w - 1), uy(0, h - 1);
    // These stars are only drawn, never passed to the estimate, so neither their order nor their
    // equal fluxes matter.
    for (int k = 0; k < 150; ++k) stars.emplace_back(ux(rng), uy(rng), 1);
    const float peak = 0.8f;
    const double r = 0.4 * std::numbers::pi / 180;
    SimilarityTransform truth{std::cos(r), std::sin(r), 12.3, -7.8};
    QuadraticDistortion bend;
    bend.x[3] = 2.0;
    bend.y[5] = -1.5;
    truth.distortion = bend;

    const ImageBuffer reference = renderField(w, h, stars, SimilarityTransform::identity, peak);
    const ImageBuffer frame = renderField(w, h, stars, truth, peak);
    // No inverse is needed: each output pixel p reads the frame at truth(p), which is where the
    // reference point p was drawn.
    const ImageBuffer back = stackerAligner().warp(frame, truth, {w, h});

    double sum = 0;
    std::int64_t count = 0;
    // The frame is displaced by about 13 px at most, so a 30 px margin keeps the black border and
    // its interpolation edge out of the sum.
    for (std::int64_t y = 30; y < h - 30; ++y)
        for (std::int64_t x = 30; x < w - 30; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = back.pixels[static_cast<std::size_t>(back.index(x, y) + c)] -
                                 reference.pixels[static_cast<std::size_t>(reference.index(x, y) + c)];
                sum += d * d;
                ++count;
            }
    EXPECT_LT(std::sqrt(sum / static_cast<double>(count)), 0.01 * peak);
    // Points mapped beyond the frame's top edge are black.
    EXPECT_EQ(back.pixels[static_cast<std::size_t>(back.index(300, 0))], 0.0f);
}

/// Sky 0.05, round stars of FWHM 3 with peaks equal to their fluxes at the
/// reference positions mapped through `where`, and Gaussian noise; a mono frame.
ImageBuffer noisyField(std::int64_t w, std::int64_t h, const std::vector<Star>& stars, const SimilarityTransform& where,
                       double noise, std::uint32_t seed) {
    ImageBuffer image(w, h);
    std::fill(image.pixels.begin(), image.pixels.end(), 0.05f);
    const double sigma = 3.0 / 2.3548;
    for (const Star& s : stars) {
        const PixelPoint p = where.apply({s.x, s.y});
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(p.x)) - 8;
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(p.y)) - 8;
        for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min(y0 + 18, h); ++y)
            for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min(x0 + 18, w); ++x) {
                const double r2 = (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
                // Light goes into the first channel only; the noise loop below fills the other two
                // from it.
                image.pixels[static_cast<std::size_t>(image.index(x, y))] +=
                    static_cast<float>(s.flux * std::exp(-r2 / (2 * sigma * sigma)));
            }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0, static_cast<float>(noise));
    // One draw per pixel is copied to all three channels. Separate draws would make them differ,
    // and the frame would no longer be mono.
    for (std::int64_t k = 0; k < w * h; ++k) {
        float& v = image.pixels[static_cast<std::size_t>(k * 3)];
        v += n(rng);
        image.pixels[static_cast<std::size_t>(k * 3 + 1)] = v;
        image.pixels[static_cast<std::size_t>(k * 3 + 2)] = v;
    }
    return image;
}

TEST(AlignerEndToEnd, DetectedStarsOfAShiftedTurnedAndBentFrame) {
    const std::int64_t w = 3000, h = 2000;
    // ~400 stars with peaks from 0.1 to 1, at least 20 px apart.
    std::vector<Star> field = starField(400, 31, 20);
    std::mt19937 rng(32);
    std::uniform_real_distribution<double> peak(0.1, 1.0);
    // The new values are peak heights and leave the list unsorted, which does no harm because
    // matching uses the detector's lists, not this one.
    for (Star& s : field) s.flux = peak(rng);

    const double r = 0.4 * std::numbers::pi / 180;
    SimilarityTransform truth{std::cos(r), std::sin(r), 12.3, -7.8};
    // A bend of 2 px at the corners that no similarity can take up:
    // dx = dy = k·(X − Xc)·(Y − Yc) about the frame centre.
    const double Xc = 1.5, Yc = 1.0, k = 2.0 / (1.5 * 1.0 * std::sqrt(2.0));
    // At a corner each component is 1.5 * 1.0 * k, about 1.41, and the two together make a length
    // of 2.
    QuadraticDistortion bend;
    bend.x = {k * Xc * Yc, -k * Yc, -k * Xc, 0, k, 0, 0, 0};
    bend.y = bend.x;
    truth.distortion = bend;

    // Different noise seeds keep the two pictures independent, as two real exposures would be.
    const ImageBuffer reference = noisyField(w, h, field, SimilarityTransform::identity, 0.002, 1);
    const ImageBuffer frame = noisyField(w, h, field, truth, 0.002, 2);
    const StarDetector detector(5.0, 2000, 3, 400, true);
    const std::vector<Star> referenceStars = detector.detect(reference);
    const std::vector<Star> frameStars = detector.detect(frame);
    // Makes a failure of detection show here, not as a puzzling mismatch in the estimate.
    ASSERT_GT(referenceStars.size(), 300u);

    const auto found = stackerAligner().estimate(referenceStars, frameStars);
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(found->votes, 30);
    const SimilarityTransform& t = found->transform;
    EXPECT_NEAR(t.a, std::cos(r), 1e-4);
    EXPECT_NEAR(t.b, std::sin(r), 1e-4);
    // The truth is built about the origin, so its tx and ty are compared directly with the shift
    // given above.
    EXPECT_NEAR(t.tx, 12.3, 0.05);
    EXPECT_NEAR(t.ty, -7.8, 0.05);
    ASSERT_TRUE(t.distortion.has_value());
    EXPECT_NEAR(t.distortion->largestOffset(w, h), 2.0, 0.3);
    EXPECT_LT(largestMisfit(t, truth), 0.1);

    // Warping the frame back leaves little but noise away from the borders.
    const ImageBuffer back = stackerAligner().warp(frame, t, {w, h});
    double sum = 0;
    std::int64_t count = 0;
    // The turn moves the right edge by about 21 px less the 7.8 px shift, so displacements stay
    // near 15 px and the 40 px margin clears the black border.
    for (std::int64_t y = 40; y < h - 40; ++y)
        for (std::int64_t x = 40; x < w - 40; ++x) {
            // The first channel is enough, since both pictures carry the same value in all three.
            const double d = back.pixels[static_cast<std::size_t>(back.index(x, y))] -
                             reference.pixels[static_cast<std::size_t>(reference.index(x, y))];
            sum += d * d;
            ++count;
        }
    // 0.55 is the mean peak, so the limit is 0.0055. Two independent noise fields of 0.002 already
    // account for roughly 0.0028, leaving little room for misplaced stars.
    EXPECT_LT(std::sqrt(sum / static_cast<double>(count)), 0.01 * 0.55);
}

TEST(AlignerWarp, CancelledTokenThrows) {
    const ImageBuffer image = noiseImage(64, 300, 3);
    CancellationSource source;
    // Cancelled before the call, so the warp has to notice the token and throw instead of
    // returning a partly filled image.
    source.cancel();
    EXPECT_THROW(stackerAligner().warp(image, SimilarityTransform::identity, {64, 300}, source.token()),
                 CancellationError);
}

}  // namespace
}  // namespace velnor
