/*
 * Checks how a coverage fraction becomes a frame count, and how that count selects the rectangle
 * of a stacked canvas worth keeping. The area is tested from per-pixel counts and from frame
 * footprints, which must agree. The plan tests then run the whole path from frame transforms to
 * canvas offset and kept area.
 */
#include "core/stacking/DriftTrim.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velnor {
namespace {

struct NeededCase {
    double coverage;
    std::int64_t frames;
    std::int64_t needed;
};

class DriftTrimFramesNeeded : public ::testing::TestWithParam<NeededCase> {};

TEST_P(DriftTrimFramesNeeded, RoundsUp) {
    EXPECT_EQ(DriftTrim(GetParam().coverage).framesNeeded(GetParam().frames), GetParam().needed);
}

// Half of 7 frames is 3.5, so 4 are needed, while 0.9 of 40 must stay 36 despite floating-point
// rounding. The result is at least 1, even for zero coverage, no frames or NaN, and infinity
// saturates at the largest integer.
INSTANTIATE_TEST_SUITE_P(Cases, DriftTrimFramesNeeded,
                         ::testing::Values(NeededCase{1, 10, 10}, NeededCase{0.95, 10, 10}, NeededCase{0.5, 7, 4},
                                           NeededCase{0.9, 40, 36}, NeededCase{0, 10, 1}, NeededCase{1, 0, 1},
                                           NeededCase{std::nan(""), 10, 1},
                                           NeededCase{std::numeric_limits<double>::infinity(), 10,
                                                      std::numeric_limits<std::int64_t>::max()}));

TEST(DriftTrim, KeptAreaFromCountsNeedsSixteenBySixteen) {
    const std::int64_t w = 60, h = 420;
    // Only the rw × rh block at (5, 10) reaches the 3 frames that full coverage needs; the other
    // pixels have 1.
    auto area = [&](std::int64_t rw, std::int64_t rh) {
        std::vector<std::int32_t> counts(w * h, 1);
        for (std::int64_t y = 10; y < 10 + rh; ++y)
            for (std::int64_t x = 5; x < 5 + rw; ++x) counts[x + y * w] = 3;
        return DriftTrim(1).keptArea(counts, 3, w, h);
    };
    // 400 rows do not make up for 15 columns: one side under 16 gives back the whole canvas.
    EXPECT_EQ(area(15, 400), (DriftTrim::Area{0, 0, w, h}));
    EXPECT_EQ(area(16, 16), (DriftTrim::Area{5, 10, 16, 16}));
    // Coverage above 1: no pixel qualifies.
    std::vector<std::int32_t> all(w * h, 3);
    // 1.5 × 3 is 4.5, so 5 frames would be needed where only 3 exist.
    EXPECT_EQ(DriftTrim(1.5).keptArea(all, 3, w, h), (DriftTrim::Area{0, 0, w, h}));
}

// The footprint grid must agree with counting `covers` pixel by pixel.
TEST(DriftTrim, KeptAreaFromFootprintsMatchesCountedCoverage) {
    const std::int64_t w = 90, h = 140;  // more than one chunk of 64 rows
    const std::vector<AlignedFrames::Footprint> footprints{
        {{1, 0, 3, -2}, 90, 140},
        {{1, 0, -4, 5}, 90, 140},
        {{0.999, 0.03, 0, 0}, 90, 140},
        {{1, 0, 89 - 89, 0}, 90, 140},  // ends exactly at the last column
    };
    // With four footprints these fractions need 4, 3 and 2 frames.
    for (double coverage : {1.0, 0.75, 0.5}) {
        const DriftTrim trim(coverage);
        std::vector<std::int32_t> counts(w * h, 0);
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x)
                for (const auto& f : footprints) counts[x + y * w] += f.covers(x, y) ? 1 : 0;
        EXPECT_EQ(trim.keptArea(footprints, w, h), trim.keptArea(counts, 4, w, h)) << coverage;
    }
}

TEST(DriftTrim, PlanWithoutDriftKeepsTheWholeCanvas) {
    const std::vector<SimilarityTransform> none(5, SimilarityTransform::identity);
    const auto plan = DriftTrim(1).plan(none, 120, 80, std::nullopt);
    EXPECT_EQ(plan.canvas, (StackCanvas{120, 80, 0, 0, 0, 0}));
    EXPECT_EQ(plan.keptArea, (DriftTrim::Area{0, 0, 120, 80}));
    // No frames means no median pointing, yet the plan must match the one without drift.
    const auto empty = DriftTrim(1).plan({}, 120, 80, std::nullopt);
    EXPECT_EQ(empty.canvas, (StackCanvas{120, 80, 0, 0, 0, 0}));
    EXPECT_EQ(empty.keptArea, (DriftTrim::Area{0, 0, 120, 80}));
}

TEST(DriftTrim, PlanCentresOnTheTypicalPointingAndWorksInCropCoordinates) {
    // Frames drift +2 px per frame in x: offsets 0, 2, …, 18; median (index 5) 10.
    std::vector<SimilarityTransform> drift;
    for (int i = 0; i < 10; ++i) drift.push_back({1, 0, 2.0 * i, 0});
    const auto plan = DriftTrim(1).plan(drift, 200, 100, std::nullopt);
    EXPECT_EQ(plan.canvas, (StackCanvas{200, 100, -10, 0, 0, 0}));
    // Frame i covers canvas x with 0 ≤ x − 10 + 2i ≤ 199: all frames cover 10 … 191.
    EXPECT_EQ(plan.keptArea, (DriftTrim::Area{10, 0, 182, 100}));

    // Crop columns 50 … 109 read frame columns 40 … 117 over the whole drift, within 0 … 199.
    const auto cropped = DriftTrim(1).plan(drift, 200, 100, CropRect{50, 20, 60, 40});
    EXPECT_EQ(cropped.canvas, (StackCanvas{60, 40, -10, 0, 50, 20}));
    // Inside the sensor everywhere: the whole crop canvas is kept.
    EXPECT_EQ(cropped.keptArea, (DriftTrim::Area{0, 0, 60, 40}));
}

}  // namespace
}  // namespace velnor
