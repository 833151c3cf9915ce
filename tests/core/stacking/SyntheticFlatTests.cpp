/*
 * Checks how a flat is derived from the lights themselves. Each frame is measured into a grid of
 * 24 x 16 cells with one median per channel, the grids of a night are fitted to a single radial
 * falloff, and the fitted model is turned into a flat with one value per pixel and channel. The
 * first tests run this path on frames whose falloff is known, so the result can be compared with
 * what was put in, and on nights that must give no flat. The later ones take the steps alone:
 * thinning, plausibility, the linear solver, cell medians and cell geometry.
 */
#include "core/stacking/SyntheticFlat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velnor {
namespace {

// A frame of the given size whose brightness is (level + gradient) × (1 + c1·r² + c2·r⁴), r = 1 at the corners.
ImageBuffer vignettedFrame(std::int64_t w, std::int64_t h, double level, double gx, double gy, double c1, double c2 = 0) {
    ImageBuffer frame(w, h);
    const double half = std::hypot(static_cast<double>(w), static_cast<double>(h)) / 2.0;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // Measured from pixel centres: in a frame 240 wide, column 0 lies at 0.5 - 120 =
            // -119.5, so the falloff is symmetric about the middle.
            const double dx = x + 0.5 - w / 2.0, dy = y + 0.5 - h / 2.0;
            // This is r squared already, which is why c1 multiplies s and c2 multiplies s * s.
            const double s = (dx * dx + dy * dy) / (half * half);
            const double sky = level + gx * dx / (w / 2.0) + gy * dy / (h / 2.0);
            // The channels differ in brightness by 0.8, 0.9 and 1.0 but share the falloff, so the
            // corner level relative to the centre is the same in all three.
            for (int c = 0; c < 3; ++c)
                frame.pixels[frame.index(x, y) + c] = static_cast<float>(sky * (0.8 + 0.1 * c) * (1 + c1 * s + c2 * s * s));
        }
    return frame;
}

// Gives all channels the same coefficients and skips the fit, so isPlausible can be tested on
// exact values.
SyntheticFlat::Model modelWith(double c1, double c2, double c3) {
    SyntheticFlat::Model model;
    model.width = 100;
    model.height = 80;
    model.coefficients = {{c1, c2, c3}, {c1, c2, c3}, {c1, c2, c3}};
    model.framesUsed = 2;
    return model;
}

TEST(SyntheticFlat, VignettedNightGivesItsCornerLevel) {
    std::vector<SyntheticFlat::Grid> grids;
    for (int f = 0; f < 20; ++f) {
        // Level and gradient change from frame to frame while the falloff stays at -0.2; the fit
        // has to keep the shared part and not take the sky's slope for vignetting.
        ImageBuffer frame = vignettedFrame(240, 160, 0.3 + 0.01 * f, 0.004 * (f % 5), -0.003 * (f % 3), -0.2);
        if (f == 7) {  // a bright nebula over a few cells of one frame, and a star
            // Cells are 10 x 10 pixels here, so the nebula covers 5 x 3 = 15 of the 384 cells, in
            // one frame of 20.
            for (std::int64_t y = 20; y < 50; ++y)
                for (std::int64_t x = 150; x < 200; ++x)
                    for (int c = 0; c < 3; ++c) frame.pixels[frame.index(x, y) + c] *= 1.6f;
            // Lies in one cell and in red only. Of the nine samples taken there, at offsets 0, 4
            // and 8, it hits one, so the cell's median hardly moves.
            for (std::int64_t y = 80; y < 84; ++y)
                for (std::int64_t x = 40; x < 44; ++x) frame.pixels[frame.index(x, y)] = 50.0f;
        }
        grids.push_back(SyntheticFlat::measure(frame));
    }
    const auto model = SyntheticFlat::fit(grids);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->width, 240);
    EXPECT_EQ(model->height, 160);
    EXPECT_EQ(model->framesUsed, 20);
    const auto summary = model->summary();
    ASSERT_EQ(summary.cornerLevel.size(), 3u);
    EXPECT_EQ(summary.framesUsed, 20);
    for (int c = 0; c < 3; ++c) {
        // At the corner r is 1, so the level is 1 - 0.2 = 0.80.
        EXPECT_NEAR(summary.cornerLevel[c], 0.80, 0.01) << "channel " << c;
        EXPECT_NEAR(model->coefficients[c][0], -0.2, 0.02) << "channel " << c;
        EXPECT_DOUBLE_EQ(model->transmission(c, 0.0), 1.0);
    }

    // The flat divides the vignetting out: mean 1 per channel, corners 0.8 of the centre.
    const auto flat = SyntheticFlat::flatPixels(*model);
    ASSERT_EQ(flat.size(), 240u * 160u * 3u);
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        // Channels are interleaved, so steps of 3 from c stay within one channel.
        for (std::size_t i = c; i < flat.size(); i += 3) sum += flat[i];
        EXPECT_NEAR(sum / (240 * 160), 1.0, 1e-4);
        // flat[c] belongs to pixel (0, 0), the other index to column 120 of row 80.
        const double corner = flat[c], centre = flat[(80 * 240 + 120) * 3 + c];
        EXPECT_NEAR(corner / centre, 0.80, 0.01);
    }
}

TEST(SyntheticFlat, UniformNightGivesNoFlat) {
    std::vector<SyntheticFlat::Grid> grids;
    // The frames differ in level but have no falloff, so there is nothing to correct.
    for (int f = 0; f < 20; ++f) grids.push_back(SyntheticFlat::measure(vignettedFrame(240, 160, 0.3 + 0.01 * f, 0, 0, 0)));
    EXPECT_FALSE(SyntheticFlat::fit(grids));
}

TEST(SyntheticFlat, TooFewOrMismatchedGridsGiveNoFlat) {
    const auto grid = SyntheticFlat::measure(vignettedFrame(96, 64, 0.3, 0, 0, -0.2));
    EXPECT_FALSE(SyntheticFlat::fit({}));
    EXPECT_FALSE(SyntheticFlat::fit({grid}));
    const auto other = SyntheticFlat::measure(vignettedFrame(96, 72, 0.3, 0, 0, -0.2));
    // One grid of another size refuses the whole set; it is not dropped in favour of the two that
    // match.
    EXPECT_FALSE(SyntheticFlat::fit({grid, grid, other}));
    EXPECT_TRUE(SyntheticFlat::fit({grid, grid}));
}

TEST(SyntheticFlat, ThinningKeepsAtMostSixtyEvenlySpread) {
    struct Case {
        int count;
        std::vector<int> expectedFirst;  // first indices taken
        int expectedLast;
    };
    // With 61 grids the 60 taken are 0 to 59 and the last is dropped; with 120 every second one is
    // taken, ending at 2 * 59 = 118.
    for (const Case& c : {Case{1, {0}, 0}, Case{60, {0, 1, 2}, 59}, Case{61, {0, 1, 2}, 59}, Case{120, {0, 2, 4}, 118}}) {
        std::vector<SyntheticFlat::Grid> grids;
        // The width serves as a label for the grid's index, so the checks can tell which grids
        // were taken.
        for (int i = 0; i < c.count; ++i) grids.emplace_back(i, 1, std::vector<float>{});
        const auto thinned = SyntheticFlat::thinned(grids);
        ASSERT_EQ(thinned.size(), static_cast<std::size_t>(std::min(c.count, 60))) << c.count;
        for (std::size_t i = 0; i < c.expectedFirst.size() && i < thinned.size(); ++i)
            EXPECT_EQ(thinned[i].width, c.expectedFirst[i]) << c.count;
        EXPECT_EQ(thinned.back().width, c.expectedLast) << c.count;
    }
}

TEST(SyntheticFlat, Plausibility) {
    struct Case {
        double c1, c2, c3;
        bool plausible;
    };
    // The corner level is 1 plus the coefficients. In the rising case, 1 + 0.6 s - s * s peaks at
    // s = 0.3 with 1.09; the last case ends at 1 - 0.2 + 0.05 = 0.85.
    const std::vector<Case> cases = {
        {-0.2, 0, 0, true},     // corner 0.8
        {-0.9, 0, 0, false},    // corner 0.1: below 0.15
        {-0.85, 0, 0, true},    // corner 0.15: the lower bound itself
        {-0.02, 0, 0, false},   // corner 0.98: too little fall
        {0.6, -1.0, 0, false},  // rises by more than 0.01 near the centre before falling to 0.6
        {-0.2, 0.05, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SyntheticFlat::isPlausible(modelWith(c.c1, c.c2, c.c3)), c.plausible) << c.c1 << " " << c.c2;
    // Comparisons with NaN are false, so a check that only looks for values out of bounds would
    // let this model pass.
    auto nanModel = modelWith(std::numeric_limits<double>::quiet_NaN(), 0, 0);
    EXPECT_FALSE(SyntheticFlat::isPlausible(nanModel));
}

TEST(SyntheticFlat, SolveAndLeastSquares) {
    // A zero leading element needs the pivot swap.
    const auto swapped = SyntheticFlat::solve({{0, 1}, {1, 0}}, {2, 3});
    ASSERT_TRUE(swapped);
    EXPECT_DOUBLE_EQ((*swapped)[0], 3);
    EXPECT_DOUBLE_EQ((*swapped)[1], 2);
    const auto x = SyntheticFlat::solve({{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}}, {8, -11, -3});
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[0], 2, 1e-12);
    EXPECT_NEAR((*x)[1], 3, 1e-12);
    EXPECT_NEAR((*x)[2], -1, 1e-12);
    // The second row is twice the first, so no single solution exists.
    EXPECT_FALSE(SyntheticFlat::solve({{1, 2}, {2, 4}}, {1, 2}));

    // y = 1 + 2t exactly on the weighted rows; the zero-weight outlier is ignored.
    const auto line = SyntheticFlat::leastSquares({{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {1, 3, 5, 100}, {1, 1, 2, 0});
    ASSERT_TRUE(line);
    EXPECT_NEAR((*line)[0], 1, 1e-12);
    EXPECT_NEAR((*line)[1], 2, 1e-12);
    EXPECT_FALSE(SyntheticFlat::leastSquares({}, {}, {}));
    EXPECT_FALSE(SyntheticFlat::leastSquares({{1, 1}, {1, 1}}, {1, 2}, {1, 1}));  // singular
}

TEST(SyntheticFlat, MeasureTakesCellMediansAndSkipsNonFiniteSamples) {
    const std::int64_t w = 48, h = 32;  // cells of 2 × 2 pixels: one sample each
    ImageBuffer frame(w, h);
    // Each value spells out its place: hundreds for the cell row, units for the cell column,
    // quarters for the channel.
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                frame.pixels[frame.index(x, y) + c] = static_cast<float>((y / 2) * 100 + (x / 2) + c * 0.25);
    frame.pixels[frame.index(2, 0)] = std::numeric_limits<float>::quiet_NaN();  // the only sample of cell 1, red
    const auto grid = SyntheticFlat::measure(frame);
    ASSERT_EQ(grid.medians.size(), 24u * 16u * 3u);
    EXPECT_EQ(grid.width, w);
    EXPECT_EQ(grid.height, h);
    // Cell column 7, row 5, channel 2: 500 + 7 + 0.5.
    EXPECT_FLOAT_EQ(grid.medians[(5 * 24 + 7) * 3 + 2], 507.5f);
    EXPECT_FLOAT_EQ(grid.medians[(15 * 24 + 23) * 3 + 0], 1523.0f);
    EXPECT_EQ(grid.medians[1 * 3 + 0], 0.0f);  // no finite sample: 0
    // The lost red sample leaves the cell's green alone: 1 + 0.25.
    EXPECT_FLOAT_EQ(grid.medians[1 * 3 + 1], 1.25f);

    // Upper median of a cell with several samples (every fourth row and column).
    ImageBuffer big(240, 160);
    // Fills green in cell (0, 0) only. The upper median of all 100 values would be 50, so the
    // expected 44 also proves the sampling step.
    for (std::int64_t y = 0; y < 10; ++y)
        for (std::int64_t x = 0; x < 10; ++x) big.pixels[big.index(x, y) + 1] = static_cast<float>(x + 10 * y);
    // Samples at x, y in {0, 4, 8}: values 0, 4, 8, 40, 44, 48, 80, 84, 88; the median is 44.
    EXPECT_FLOAT_EQ(SyntheticFlat::measure(big).medians[1], 44.0f);
}

TEST(SyntheticFlat, CellGeometry) {
    const auto g = SyntheticFlat::cellGeometry(240, 160);
    ASSERT_EQ(g.x.size(), 384u);
    ASSERT_EQ(g.r.size(), 384u);
    // Cell (0, 0): centre at (5, 5), i.e. (−115, −75) from the image centre.
    EXPECT_DOUBLE_EQ(g.x[0], -115.0 / 120.0);
    EXPECT_DOUBLE_EQ(g.y[0], -75.0 / 80.0);
    EXPECT_DOUBLE_EQ(g.r[0], std::hypot(115.0, 75.0) / (std::hypot(240.0, 160.0) / 2));
    // The last cell is column 23, row 15, with its centre at x = 235, which is 115 right of the
    // middle.
    EXPECT_DOUBLE_EQ(g.x[383], 115.0 / 120.0);
}

}  // namespace
}  // namespace velnor
