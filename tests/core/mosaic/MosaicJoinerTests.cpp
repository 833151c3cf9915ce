/*
 * Checks MosaicJoiner from both ends: the full join on noisy panels cut from a synthetic sky, and
 * the single steps matchLevels, blend, trimmed and apply on small buffers whose results can be
 * worked out by hand. A join takes panels, the mosaic's extent in panel widths and heights, a log
 * callback and a cancellation token, and returns a master with a report. The tests lean on the
 * report's transforms, which lead from canvas pixels to panel pixels, to get back to the known
 * sky. The smaller joins share one constant sky, so they can run in any order. The last test
 * covers how a MosaicPanel fills in its trim and frame size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/mosaic/MosaicJoiner.hpp"
#include "core/mosaic/MosaicSession.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/core/mosaic/MosaicSky.hpp"

namespace velnor {
namespace {

using test::MosaicSky;
using test::standardPlacement;

// Takes its values by copy because nth_element reorders them. An even count gives the upper of the
// two middle values, so {1, 2, 3, 4} gives 3. The list must not be empty, since index 0 is read
// even then.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Holds for negative whole numbers too, which matters because a canvas origin can lie on either
// side of zero.
bool isWhole(double v) { return v == std::floor(v); }

/// The done-when scene: a 3000 × 2000 sky (plus a 16 px margin for the jitter)
/// cut into two 2000 × 2000 panels overlapping by 1000 px, each the mean of 6
/// jittered lights; the second panel is 2 % brighter. A star field on a flat
/// sky: the sky match measures the gain on the blocks that stand out, and the
/// broad faint wings of nebulosity would pull its estimate towards 1.
TEST(MosaicJoiner, JoinsTwoOverlappingPanelsWithoutSeam) {
    // 16 px of margin on both sides of 3000 × 2000 leaves room for jitter of up to 6 px. The last
    // argument turns the nebula off.
    const MosaicSky sky = MosaicSky::render(3032, 2032, 150, 2024, false);
    const double lightNoise = 0.01;
    // The panels start at sky columns 16 and 1016 and are 2000 wide, so they share columns 1016 to
    // 2015. The different seeds give them independent jitter and noise, so agreement in the
    // overlap cannot come from identical pixels.
    const std::vector<MosaicPanel> panels = {sky.panel(1, 16, 16, 2000, 2000, 6, 1.0, lightNoise, 31),
                                             sky.panel(2, 1016, 16, 2000, 2000, 6, 1.02, lightNoise, 32)};
    std::vector<std::string> lines;
    // The extent 1.5 × 1.0 is the 3000 × 2000 scene measured in 2000 × 2000 panels.
    const auto result = MosaicJoiner(standardPlacement())
                            .join(panels, 1.5, 1.0, [&](std::string_view line) { lines.emplace_back(line); },
                                  CancellationToken::none);
    const auto& report = result.report;
    ASSERT_EQ(report.panels.size(), 2u);
    const auto& first = report.panels[0];
    const auto& second = report.panels[1];

    // Placement: the second panel against the first by shared stars, within a pixel.
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(second.placedAgainst, 1);
    EXPECT_GE(second.sharedStars, 8);
    EXPECT_LT(second.rmsPixels, 1.0);
    // The first panel is the one the others hang on, so it has no reference and no shared stars.
    EXPECT_FALSE(first.placedAgainst);
    EXPECT_EQ(first.sharedStars, 0);

    // The first panel's canvas transform is a whole-pixel translation by the canvas origin.
    EXPECT_EQ(first.transform.a, 1);
    EXPECT_EQ(first.transform.b, 0);
    EXPECT_TRUE(isWhole(first.transform.tx) && isWhole(first.transform.ty));
    EXPECT_FALSE(first.transform.distortion);
    // Canvas pixel → sky position through either panel agrees within a fraction of a pixel.
    const double skyX1 = 16 + static_cast<double>(panels[0].trimX), skyY1 = 16 + static_cast<double>(panels[0].trimY);
    const double skyX2 = 1016 + static_cast<double>(panels[1].trimX), skyY2 = 16 + static_cast<double>(panels[1].trimY);
    // All three points lie in the overlap, roughly canvas columns 1000 to 2000, where both
    // transforms land inside their own panel.
    for (const PixelPoint p : {PixelPoint{1500, 1000}, PixelPoint{1200, 300}, PixelPoint{1900, 1700}}) {
        // apply gives a pixel of the trimmed master. Adding the trim and the panel's sky origin,
        // as summed in skyX and skyY, makes the two results comparable.
        const PixelPoint a = first.transform.apply(p), b = second.transform.apply(p);
        EXPECT_NEAR(a.x + skyX1, b.x + skyX2, 0.3);
        EXPECT_NEAR(a.y + skyY1, b.y + skyY2, 0.3);
    }

    // The canvas spans both panels: about 3000 px wide.
    EXPECT_NEAR(static_cast<double>(report.canvasWidth), 3000, 20);
    // Jitter takes up to 6 px off each side of a master, so the canvas can fall about 12 px short
    // of the full scene. The tolerance of 20 allows for that.
    EXPECT_NEAR(static_cast<double>(report.canvasHeight), 2000, 20);
    // Must stop the test on failure, because the trim is dereferenced from here on.
    ASSERT_TRUE(report.trim);
    EXPECT_EQ(result.master.width, report.trim->width);
    EXPECT_EQ(result.master.height, report.trim->height);
    EXPECT_GT(result.master.width, 2950);

    // The level match recovers the gain.
    ASSERT_EQ(second.levels.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // The scale is the panel's brightness relative to its reference, so a panel 2 % brighter
        // reads 1.02 and not its inverse. The first panel sets the level and stays neutral.
        EXPECT_NEAR(second.levels[c].scale, 1.02, 0.0051);
        EXPECT_EQ(first.levels[c], SkyLevelMatch::Normalization::neutral);
    }

    // No seam: master minus truth has the same level left of, inside and right of the overlap.
    const auto& trim = *report.trim;
    // The bands are sky columns 300 to 899, seen by panel 1 only, 1300 to 1699, well inside the
    // overlap, and 2150 to 2749, seen by panel 2 only. The gaps between them keep the feathered
    // zones out of the medians.
    std::vector<double> bands[3];
    // Leaves out 200 rows at the top and bottom, and takes every second row, which still gives
    // plenty of samples for a median.
    for (std::int64_t y = 200; y < result.master.height - 200; y += 2)
        for (std::int64_t x = 0; x < result.master.width; ++x) {
            // Adding the trim corner turns a master pixel into a canvas pixel, which is what the
            // transform expects. The first panel's transform serves the whole canvas, even beyond
            // that panel's edge, because it is a plain shift.
            const PixelPoint p = first.transform.apply(
                {static_cast<double>(x + trim.x), static_cast<double>(y + trim.y)});
            const auto sx = static_cast<std::int64_t>(std::lround(p.x + skyX1));
            const auto sy = static_cast<std::int64_t>(std::lround(p.y + skyY1));
            const int band = sx >= 300 && sx < 900 ? 0 : sx >= 1300 && sx < 1700 ? 1 : sx >= 2150 && sx < 2750 ? 2 : -1;
            if (band < 0) continue;
            // Channel 1 has a tint of exactly 1, so it compares with the sky's truth without
            // scaling.
            bands[band].push_back(result.master.pixels[result.master.index(x, y) + 1] - sky.at(sx, sy));
        }
    // The mean of 6 lights has noise of 0.01 / √6, about 0.0041, so the limit below is about
    // 0.001. An uncorrected gain of 2 % on a sky of 0.25 would lift the right band by 0.005 and
    // the overlap by about half that, and both would fail.
    const double noise = lightNoise / std::sqrt(6.0);
    const double left = median(bands[0]), overlap = median(bands[1]), right = median(bands[2]);
    EXPECT_LT(std::fabs(overlap - left), 0.25 * noise) << left << " " << overlap << " " << right;
    EXPECT_LT(std::fabs(overlap - right), 0.25 * noise) << left << " " << overlap << " " << right;

    // The log tells what was done.
    ASSERT_EQ(lines.size(), 3u);
    // The pattern also fixes the format: an error below one pixel, printed with two decimals.
    // Panel 1 gets no such line, as it is placed against nothing.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Mosaic: panel 2 placed against panel 1 by \d+ stars, 0\.\d\d px)")))
        << lines[0];
    EXPECT_EQ(lines[1], "Mosaic: canvas " + std::to_string(report.canvasWidth) + "x" + std::to_string(report.canvasHeight));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Mosaic: panel 2 exposure 1\.0[12]\d 1\.0[12]\d 1\.0[12]\d of panel 1)")))
        << lines[2];
}

// Rendered on the first call and then shared as a constant, since drawing it costs more than
// cutting panels from it. Its 932 × 432 pixels are a 900 × 400 scene with the same 16 px margin,
// and here the nebula is on.
const MosaicSky& joinerSky() {
    static const MosaicSky sky = MosaicSky::render(932, 432, 600, 8);
    return sky;
}

// With one panel there is nothing to place, match or trim, so the extent of 1.8 must not widen the
// canvas, and the canvas line is the only thing logged.
TEST(MosaicJoiner, SinglePanelComesBackAsItIs) {
    const MosaicPanel panel = joinerSky().panel(3, 16, 16, 300, 200, 2, 1.0, 0.01, 5);
    std::vector<std::string> lines;
    const auto result = MosaicJoiner(standardPlacement())
                            .join({panel}, 1.8, 1.0, [&](std::string_view line) { lines.emplace_back(line); },
                                  CancellationToken::none);
    EXPECT_EQ(result.report.canvasWidth, panel.image.width);
    EXPECT_EQ(result.report.canvasHeight, panel.image.height);
    EXPECT_FALSE(result.report.trim);
    ASSERT_EQ(result.master.pixels.size(), panel.image.pixels.size());
    // An assertion inside the loop ends the test at the first wrong value instead of reporting it
    // for well over a hundred thousand samples.
    for (std::size_t i = 0; i < panel.image.pixels.size(); ++i)
        ASSERT_NEAR(result.master.pixels[i], panel.image.pixels[i], 1e-6);
    ASSERT_EQ(result.report.panels.size(), 1u);
    EXPECT_EQ(result.report.panels[0].levels, std::vector<SkyLevelMatch::Normalization>(
                                                  3, SkyLevelMatch::Normalization::neutral));
    EXPECT_EQ(lines, (std::vector<std::string>{"Mosaic: canvas " + std::to_string(panel.image.width) + "x" +
                                               std::to_string(panel.image.height)}));
}

// Two 600 × 400 panels 300 px apart, which makes 900 px in all and an extent of 1.5. The second is
// 5 % brighter.
std::vector<MosaicPanel> smallPair() {
    return {joinerSky().panel(1, 16, 16, 600, 400, 3, 1.0, 0.01, 41),
            joinerSky().panel(2, 316, 16, 600, 400, 3, 1.05, 0.01, 42)};
}

TEST(MosaicJoiner, TrimsTheUncoveredCorners) {
    const auto panels = smallPair();
    const auto result = MosaicJoiner(standardPlacement()).join(panels, 1.5, 1.0, {}, CancellationToken::none);
    ASSERT_TRUE(result.report.trim);
    EXPECT_EQ(result.master.width, result.report.trim->width);
    EXPECT_EQ(result.master.height, result.report.trim->height);
    EXPECT_NEAR(static_cast<double>(result.report.canvasWidth), 900, 15);
    // Every kept pixel is covered by some panel: the sky never reads 0.
    EXPECT_GT(*std::min_element(result.master.pixels.begin(), result.master.pixels.end()), 0.1f);
}

TEST(MosaicJoiner, StreamedJoinGivesWhatTheWholeSetGives) {
    // A 2 × 2 grid, so that some panel is matched against one other than the last matched.
    const MosaicSky& sky = joinerSky();
    // The panels are 500 × 280 and step by 300 and 120 px, so the grid covers 800 × 400. That is
    // where the extents 800 / 500 = 1.6 and 400 / 280 = 1 + 120 / 280 come from.
    const std::vector<MosaicPanel> panels = {sky.panel(1, 16, 16, 500, 280, 2, 1.0, 0.01, 51),
                                             sky.panel(2, 316, 16, 500, 280, 2, 1.04, 0.01, 52),
                                             sky.panel(3, 16, 136, 500, 280, 2, 0.97, 0.01, 53),
                                             sky.panel(4, 316, 136, 500, 280, 2, 1.02, 0.01, 54)};
    const MosaicJoiner joiner(standardPlacement());
    const auto result = joiner.join(panels, 1.6, 1.0 + 120.0 / 280.0, {}, CancellationToken::none);
    const auto& report = result.report;
    ASSERT_EQ(report.panels.size(), 4u);
    // Guards the scene itself: if each later panel were matched against the one just before it,
    // the comparison below would not exercise a reference that has to be kept for longer. The
    // check starts at the third panel, because the second has only one panel before it.
    bool referenceOtherThanPrevious = false;
    for (std::size_t i = 2; i < report.panels.size(); ++i)
        referenceOtherThanPrevious |= report.panels[i].placedAgainst != report.panels[i - 1].id;
    EXPECT_TRUE(referenceOtherThanPrevious);

    // Every panel warped and held at once, then matched, blended and trimmed as a set.
    std::vector<ImageBuffer> warped;
    std::vector<AlignedFrames::Footprint> footprints;
    std::vector<MosaicPlacement::Placed> placed;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto& panel = report.panels[i];
        warped.push_back(joiner.placement.aligner.warp(panels[i].image, panel.transform,
                                                       PixelSize{report.canvasWidth, report.canvasHeight}));
        // A footprint pairs the canvas-to-panel transform with the size of the unwarped panel,
        // which together tell which canvas pixels the panel covers.
        footprints.push_back({panel.transform, panels[i].image.width, panels[i].image.height});
        placed.push_back({panel.id, {}, panel.sharedStars, panel.rmsPixels, panel.placedAgainst});
    }
    // Has to run before blend: blend is given no levels, so the buffers it reads must already
    // carry the correction.
    const auto levels = MosaicJoiner::matchLevels(warped, footprints, placed);
    const auto blended = MosaicJoiner::blend(warped, footprints, MosaicJoiner::featherPixels);
    const auto cut = MosaicJoiner::trimmed(blended.image, blended.covered);

    for (std::size_t i = 0; i < panels.size(); ++i) EXPECT_EQ(report.panels[i].levels, levels[i]) << i;
    EXPECT_EQ(report.trim, cut.trim);
    ASSERT_EQ(result.master.width, cut.image.width);
    ASSERT_EQ(result.master.height, cut.image.height);
    // Compares bytes, not values within a tolerance, so both routes must do the same arithmetic in
    // the same order. The size assertions above keep the comparison within both buffers.
    EXPECT_EQ(std::memcmp(result.master.pixels.data(), cut.image.pixels.data(), cut.image.pixels.size() * sizeof(float)),
              0);
}

TEST(MosaicJoiner, CancellingDuringTheWarpsEndsWithoutAMaster) {
    // Atomic, so that the token may be polled from a thread other than the one that logs.
    std::atomic<bool> cancelled{false};
    const CancellationToken token([&] { return cancelled.load(); });
    // The canvas line comes just before the warps.
    const auto log = [&](std::string_view line) {
        if (line.starts_with("Mosaic: canvas")) cancelled = true;
    };
    EXPECT_THROW(MosaicJoiner(standardPlacement()).join(smallPair(), 1.5, 1.0, log, token), CancellationError);
    // Shows that the join got as far as the canvas line, so the error was not raised at an earlier
    // stage.
    EXPECT_TRUE(cancelled);
}

TEST(MosaicJoiner, PlacementErrorsComeFirst) {
    auto panels = smallPair();
    // Gives both panels id 1. The join must refuse this with the error for that id, not with some
    // later failure.
    panels[1].id = 1;
    try {
        MosaicJoiner(standardPlacement()).join(panels, 1.5, 1.0, {}, CancellationToken::none);
        ADD_FAILURE() << "joined";
    } catch (const MosaicError& error) {
        EXPECT_EQ(error, MosaicError::duplicatePanel(1));
    }
}

TEST(MosaicJoiner, BlendFeathersTowardsEachPanelsEdge) {
    // Two constant panels 200 × 300 on a 300 × 300 canvas, the second 100 px to the right.
    const std::int64_t W = 300, H = 300;
    ImageBuffer left(W, H), right(W, H);
    AlignedFrames::Footprint leftPrint{SimilarityTransform::identity, 200, 300};
    // The shift of -100 takes canvas column 100 to panel column 0, as footprints lead from the
    // canvas to the panel.
    AlignedFrames::Footprint rightPrint{SimilarityTransform{1, 0, -100, 0}, 200, 300};
    for (std::int64_t y = 0; y < H; ++y)
        for (std::int64_t x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                // The panels hold 1 and 3, so a blended value shows the weights directly. Outside
                // its footprint a panel's pixels must not count.
                if (x < 200) left.pixels[left.index(x, y) + c] = 1;
                if (x >= 100) right.pixels[right.index(x, y) + c] = 3;
            }
    const auto blended = MosaicJoiner::blend({left, right}, {leftPrint, rightPrint}, MosaicJoiner::featherPixels);
    const auto at = [&](std::int64_t x, std::int64_t y) { return blended.image.pixels[blended.image.index(x, y)]; };
    // The expected value is the weighted mean, so only the ratio of the weights matters.
    const auto mix = [](double w1, double w2) { return (w1 * 1 + w2 * 3) / (w1 + w2); };
    EXPECT_NEAR(at(50, 150), 1.0, 1e-6);
    EXPECT_NEAR(at(250, 150), 3.0, 1e-6);
    EXPECT_NEAR(at(100, 150), mix(1.0, 1.0 / 96), 1e-5);     // the second panel's outermost column weighs 1/96
    // Column 150 is 50 px from the left panel's end, counting itself, and the 51st column of the
    // right one. The result is (50 + 3 × 51) / 101, about 2.01.
    EXPECT_NEAR(at(150, 150), mix(50.0 / 96, 51.0 / 96), 1e-5);
    EXPECT_NEAR(at(199, 150), mix(1.0 / 96, 96.0 / 96), 1e-5);  // full weight 95 px inside the edge
    // In the top row both weights drop to 1/96 and the mix is exactly 2. The nearest edge alone
    // decides the weight; multiplying the two directions would give about 2.01 here.
    EXPECT_NEAR(at(150, 0), mix(1.0 / 96, 1.0 / 96), 1e-5);
    EXPECT_TRUE(std::all_of(blended.covered.begin(), blended.covered.end(), [](bool b) { return b; }));

    // A canvas with a bare corner is trimmed to the covered rectangle.
    std::vector<bool> covered(static_cast<std::size_t>(W * H), true);
    for (std::int64_t y = 0; y < 20; ++y)
        for (std::int64_t x = 290; x < W; ++x) covered[static_cast<std::size_t>(x + y * W)] = false;
    const auto cut = MosaicJoiner::trimmed(blended.image, covered);
    ASSERT_TRUE(cut.trim);
    // Dropping the 10 right columns keeps 290 × 300 = 87000 pixels, while dropping the 20 top rows
    // would keep only 300 × 280 = 84000, so the larger rectangle wins.
    EXPECT_EQ(*cut.trim, (CropRect{0, 0, 290, 300}));
    EXPECT_EQ(cut.image.width, 290);
    EXPECT_FALSE(MosaicJoiner::trimmed(blended.image, blended.covered).trim);
}

// Panel 3 hangs on panel 2, which hangs on an id that is not in the set. The lookup must end there
// and still return three neutral channels for each image.
TEST(MosaicJoiner, LevelMatchingStopsWhenAChainLeadsNowhere) {
    std::vector<ImageBuffer> images(3, ImageBuffer(8, 8));
    const AlignedFrames::Footprint print{SimilarityTransform::identity, 8, 8};
    std::vector<MosaicPlacement::Placed> placed(3);
    placed[0].id = 1;
    placed[1].id = 2;
    placed[1].placedAgainst = 7;  // no such panel
    placed[2].id = 3;
    placed[2].placedAgainst = 2;
    const auto levels = MosaicJoiner::matchLevels(images, {print, print, print}, placed);
    ASSERT_EQ(levels.size(), 3u);
    for (const auto& panel : levels)
        EXPECT_EQ(panel, std::vector<SkyLevelMatch::Normalization>(3, SkyLevelMatch::Normalization::neutral));
}

TEST(MosaicJoiner, ApplyCorrectsOnlyInsideTheFootprint) {
    ImageBuffer image(6, 2);
    for (float& v : image.pixels) v = 5;
    const AlignedFrames::Footprint print{SimilarityTransform{1, 0, -2, 0}, 3, 2};  // canvas columns 2 to 4
    // A channel becomes (value - second number) / first number: (5 - 1) / 2 = 2 for the first and
    // (5 - 3) / 4 = 0.5 for the third. The middle channel is neutral and stays 5.
    MosaicJoiner::apply({{2, 1, 0}, {1, 0, 0}, {4, 3, 0}}, image, print);
    for (std::int64_t x = 0; x < 6; ++x) {
        const bool inside = x >= 2 && x <= 4;
        EXPECT_EQ(image.pixels[image.index(x, 1)], inside ? 2.0f : 5.0f) << x;
        EXPECT_EQ(image.pixels[image.index(x, 1) + 1], 5.0f);
        EXPECT_EQ(image.pixels[image.index(x, 1) + 2], inside ? 0.5f : 5.0f);
    }
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

TEST(MosaicPanel, TakesTrimAndFrameFromTheStackReport) {
    StackingPipeline::Report withGeometry;
    withGeometry.geometry = StackRecord::MasterGeometry("/l/a.fits", 5, 7);
    withGeometry.frameWidth = 100;
    withGeometry.frameHeight = 80;
    StackingPipeline::Report bare;
    // A frame width of -1 stands for an unusable size and must give way to the image's own width;
    // without geometry the trim is 0.
    bare.frameWidth = -1;

    const MosaicPanel fromReport(4, ImageBuffer(90, 70), withGeometry);
    EXPECT_EQ(fromReport.id, 4);
    EXPECT_EQ(fromReport.trimX, 5);
    EXPECT_EQ(fromReport.trimY, 7);
    EXPECT_EQ(fromReport.frameWidth, 100);
    EXPECT_EQ(fromReport.frameHeight, 80);

    const MosaicPanel fromBare(2, ImageBuffer(90, 70), bare);
    EXPECT_EQ(fromBare.trimX, 0);
    EXPECT_EQ(fromBare.trimY, 0);
    EXPECT_EQ(fromBare.frameWidth, 90);
    EXPECT_EQ(fromBare.frameHeight, 70);

    // Width and height fall back separately: the absent width becomes the image's 90, while the
    // given height of 75 is kept.
    const MosaicPanel memberwise(1, ImageBuffer(90, 70), 3, 4, std::nullopt, 75);
    EXPECT_EQ(memberwise.frameWidth, 90);
    EXPECT_EQ(memberwise.frameHeight, 75);
}

}  // namespace
}  // namespace velnor
