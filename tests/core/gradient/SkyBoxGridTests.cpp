/*
 * Checks how a picture is cut into sky boxes and how each box gets one robust level per channel.
 * Pixels the mask marks live and whose values are finite are gathered per box, and a box with too
 * few of them is left out of the grid. Some tests go through GradientRemover::skyBoxes, while
 * others build SkyBoxGrid directly to choose the mask, box size and parallelism themselves. The
 * last test recomputes every level with GradientRemover::skyLevel, which the first test pins down
 * on small lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkyBoxGrid.hpp"
#include "tests/core/gradient/GradientTestImages.hpp"

using namespace velnor;

namespace {

GradientRemover gridRemover(int boxSize = 96) {
    return GradientRemover(boxSize, 1.5, 4, 2, GradientRemover::ColorFreedom::perChannel());
}

}  // namespace

TEST(SkyLevel, RobustLevelOfSortedLists) {
    struct Case {
        std::vector<float> values;
        double expected;
    };
    // The lists are in ascending order, as skyLevel expects. The mean of the first would be 28.75,
    // yet its level must stay at 6 despite the three values of 100.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 100, 100}, 6},
        {{1, 2, 3, 4, 100}, 3},
        {{5}, 5},
        {{2, 2, 2, 9}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(GradientRemover::skyLevel(c.values), c.expected);
}

TEST(GradientRemoverSettings, DegreeIsClampedAndFlagsStartOn) {
    // Pairs of the degree given and the degree stored: anything below 1 becomes 1 and anything
    // above 6 becomes 6.
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {6, 6}, {9, 6}};
    for (auto [given, stored] : cases) {
        GradientRemover r(96, 1.5, 4, given, GradientRemover::ColorFreedom::perChannel());
        EXPECT_EQ(r.degree, stored) << given;
        EXPECT_TRUE(r.levelsColorCast && r.correctsBoundary && r.masksStructure);
        EXPECT_EQ(r.surface, GradientRemover::Surface::polynomial());
    }
    // Equality has to compare the parameter as well as the kind, or two different settings would
    // pass for the same one.
    EXPECT_EQ(GradientRemover::Surface::thinPlate(2), GradientRemover::Surface::thinPlate(2));
    EXPECT_NE(GradientRemover::Surface::thinPlate(2), GradientRemover::Surface::thinPlate(3));
    EXPECT_NE(GradientRemover::ColorFreedom::sharedShape(true), GradientRemover::ColorFreedom::sharedShape(false));
    EXPECT_NE(GradientRemover::ColorFreedom::sharedShape(false), GradientRemover::ColorFreedom::perChannel());
}

TEST(SkyBoxGrid, LayoutClipsTheLastColumnAndRow) {
    // 200 × 100 with box 96: columns of width 96, 96, 8 and rows of 96, 4 (the 4-high row has 100 %
    // live pixels, so it is measured too).
    const auto image = test::skyImage(200, 100, [](double, double) { return std::array<double, 3>{0.1, 0.2, 0.3}; });
    const auto grid = gridRemover().skyBoxes(image, CancellationToken::none);
    ASSERT_EQ(grid.boxes.size(), 6u);
    // Boxes are stored row by row, so index 2 is the last column of the first row and index 3
    // starts the second row.
    EXPECT_EQ(grid.boxes[2].cell, (SkyBoxGrid::Cell{2, 0}));
    // The centre is that of the clipped box: it spans x = 192 to 200, so its centre is 196 and u =
    // 0.96. Half a full box width would put it at 240, outside the picture.
    EXPECT_DOUBLE_EQ(grid.boxes[2].u, 2.0 * 196 / 200 - 1);
    EXPECT_DOUBLE_EQ(grid.boxes[2].v, 2.0 * 48 / 100 - 1);
    EXPECT_DOUBLE_EQ(grid.boxes[3].v, 2.0 * 98 / 100 - 1);
    EXPECT_EQ(grid.boxes[3].cell, (SkyBoxGrid::Cell{0, 1}));
    for (const auto& box : grid.boxes) {
        // The expected value is the float 0.1f because pixels are stored as floats; widened to
        // double it differs from the literal 0.1.
        EXPECT_DOUBLE_EQ(box.levels[0], 0.1f);
        EXPECT_DOUBLE_EQ(box.levels[2], 0.3f);
    }
}

TEST(SkyBoxGrid, PictureSmallerThanABoxHasOneColumnOrRow) {
    const auto image = test::skyImage(50, 300, [](double, double) { return std::array<double, 3>{0.1, 0.1, 0.1}; });
    const auto grid = gridRemover().skyBoxes(image, CancellationToken::none);
    ASSERT_EQ(grid.boxes.size(), 4u);  // one column of width 50, rows 96, 96, 96, 12
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(grid.boxes[k].cell, (SkyBoxGrid::Cell{0, static_cast<std::int64_t>(k)}));
        // The single column is clipped to the picture's 50 pixels, so its centre is x = 25 and u
        // is exactly 0.
        EXPECT_DOUBLE_EQ(grid.boxes[k].u, 0.0);
    }
}

TEST(SkyBoxGrid, ThirtyPercentLiveIsTheThreshold) {
    // One 10 × 10 box; live pixels are the first `live` in raster order.
    for (int live : {30, 29}) {
        const auto image = test::skyImage(10, 10, [](double, double) { return std::array<double, 3>{0.5, 0.5, 0.5}; });
        std::vector<float> mask(100, 0.0f);
        for (int i = 0; i < live; ++i) mask[static_cast<std::size_t>(i)] = 1.0f;
        SkyBoxGrid grid(image, mask, 10, 10, CancellationToken::none, Parallelism::full);
        // The limit is inclusive: 30 of 100 live pixels keep the box and 29 drop it.
        EXPECT_EQ(grid.boxes.size(), live == 30 ? 1u : 0u) << live;
    }
}

TEST(SkyBoxGrid, DarkPictureGivesAnEmptyGridAndNonFiniteValuesAreNoData) {
    const auto dark = test::skyImage(300, 200, [](double, double) { return std::array<double, 3>{0, 0, 0}; });
    EXPECT_TRUE(gridRemover().skyBoxes(dark, CancellationToken::none).boxes.empty());

    // Infinite values in 80 % of a box leave too few usable pixels, and never reach a level.
    auto image = test::skyImage(10, 10, [](double, double) { return std::array<double, 3>{0.5, 0.5, 0.5}; });
    std::vector<float> live(100, 1.0f);
    // Only the red value is made infinite, and that is enough to lose the whole pixel. The mask
    // still calls all 100 live, but 20 usable ones are below the 30 needed.
    for (int i = 0; i < 80; ++i) image.pixels[static_cast<std::size_t>(3 * i)] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(SkyBoxGrid(image, live, 10, 10, CancellationToken::none, Parallelism::full).boxes.empty());
    // Repairs the first 50 pixels. 30 stay infinite, so 70 are usable and the box returns with a
    // level that no infinity has touched.
    for (int i = 0; i < 50; ++i) image.pixels[static_cast<std::size_t>(3 * i)] = 0.5f;
    const SkyBoxGrid grid(image, live, 10, 10, CancellationToken::none, Parallelism::full);
    ASSERT_EQ(grid.boxes.size(), 1u);
    EXPECT_DOUBLE_EQ(grid.boxes[0].levels[0], 0.5);
}

TEST(SkyBoxGrid, MatchesAcrossParallelismAndThrowsWhenCancelled) {
    const auto image = test::skyImage(
        700, 500, [](double u, double v) { return std::array<double, 3>{0.1 + 0.01 * u, 0.2 + 0.02 * v * v, 0.3}; },
        1e-3);
    // The luminance serves as the live mask: a pixel counts where it is above zero, which holds
    // across this bright picture.
    const auto lum = image.luminance();
    const SkyBoxGrid full(image, lum, 96, 96, CancellationToken::none, Parallelism::full);
    const SkyBoxGrid single(image, lum, 96, 96, CancellationToken::none, Parallelism::single);
    // Exact equality, not a tolerance: the way the work is divided must not change a single level
    // or the order of the boxes.
    EXPECT_EQ(full, single);
    // 700 / 96 and 500 / 96 round up to 8 columns and 6 rows, the last of each clipped.
    EXPECT_EQ(full.boxes.size(), 8u * 6u);
    CancellationToken cancelled([] { return true; });
    EXPECT_THROW(SkyBoxGrid(image, lum, 96, 96, cancelled, Parallelism::full), CancellationError);
    // Cancelled only after every row was measured: still no grid.
    std::atomic<int> polls{0};
    // The first six polls, as many as the grid has rows, answer no and the seventh answers yes, so
    // a token that is not checked again after the last row would let a finished grid through.
    CancellationToken late([&] { return ++polls > 6; });
    EXPECT_THROW(SkyBoxGrid(image, lum, 96, 96, late, Parallelism::single), CancellationError);
}

TEST(SkyBoxGrid, LevelsAreTheRobustLevelOfEachBoxsLivePixels) {
    // Mixed-sign values with outliers, a live mask that drops every fifth pixel, boxes of 40 × 30.
    const std::int64_t W = 130, H = 70;
    ImageBuffer image(W, H);
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 0.02f);
    std::uniform_int_distribution<int> pick(0, 49);
    // About one value in 50 is an outlier of 5.0. The rest scatter around −0.005, so negative
    // values must count as data; only the mask decides what is live.
    for (auto& v : image.pixels) v = pick(rng) == 0 ? 5.0f : gauss(rng) - 0.005f;
    std::vector<float> live(static_cast<std::size_t>(W * H), 1.0f);
    // Dropped pixels get −1 rather than 0, so a test for non-zero instead of above zero would
    // wrongly let them in. Four fifths stay live, well over the threshold in every box.
    for (std::size_t i = 0; i < live.size(); i += 5) live[i] = -1.0f;
    const SkyBoxGrid grid(image, live, 40, 30, CancellationToken::none, Parallelism::full);
    // 130 / 40 gives 4 columns, the last 10 wide, and 70 / 30 gives 3 rows, the last 10 high.
    ASSERT_EQ(grid.boxes.size(), 4u * 3u);
    for (const auto& box : grid.boxes) {
        // The cell index times the full box size gives the corner even for clipped boxes, since
        // only their far edges are cut; the std::min bounds below do that.
        const std::int64_t x0 = box.cell.column * 40, y0 = box.cell.row * 30;
        for (int c = 0; c < 3; ++c) {
            std::vector<float> values;
            for (std::int64_t y = y0; y < std::min(H, y0 + 30); ++y)
                for (std::int64_t x = x0; x < std::min(W, x0 + 40); ++x)
                    if (live[static_cast<std::size_t>(y * W + x)] > 0)
                        values.push_back(image.pixels[static_cast<std::size_t>(image.index(x, y) + c)]);
            // skyLevel takes a sorted list, so the values gathered in raster order are sorted
            // first.
            std::sort(values.begin(), values.end());
            EXPECT_EQ(box.levels[static_cast<std::size_t>(c)], GradientRemover::skyLevel(values));
        }
    }
}
