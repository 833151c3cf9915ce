/*
 * Checks how frames become a smoothed chart series: usable points are picked and sorted by time,
 * split into segments at long pauses, run through a rolling median inside each segment and given a
 * value range. The helpers build frames with a light value, read it back as the measured quantity
 * and flatten the smoothed result for comparison. Passing a ClosedRange fixes the domain, while
 * std::nullopt has it computed from the smoothed values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/report/NightSeries.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;

Frame lightFrame(std::optional<double> seconds, std::optional<double> light) {
    Frame f = test::frame("f", StackReport::Status::stacked(), seconds);
    f.light = light;
    return f;
}

std::optional<double> lightOf(const Frame& frame) { return frame.light; }

std::vector<Frame> everyMinute(const std::vector<double>& values) {
    std::vector<Frame> frames;
    // The 60 s step sets a cadence of one minute without pauses, so these frames stay in one
    // segment.
    for (std::size_t i = 0; i < values.size(); ++i) frames.push_back(lightFrame(60.0 * i, values[i]));
    return frames;
}

std::vector<double> valuesOf(const NightSeries& series) {
    std::vector<double> values;
    for (const auto& sample : series.samples) values.push_back(sample.value);
    return values;
}

TEST(NightSeriesTests, RollingMedianTakesTheUpperMiddleAndCutsWindowsShort) {
    struct Case {
        std::vector<double> in, out;
    };
    // The window reaches two samples either way and shrinks at the ends. In the first row index 0
    // sees 1, 9, 2 and gives 2, while index 1 sees 1, 9, 2, 8, whose middle pair is 2 and 8, and
    // gives the 8.
    const std::vector<Case> cases = {
        {{1, 9, 2, 8, 3}, {2, 8, 3, 8, 3}},
        {{1, 2, 3, 4, 5, 6, 7}, {2, 3, 3, 4, 5, 6, 6}},
        {{1, 9, 2, 8}, {2, 8, 8, 8}},
    };
    for (const auto& c : cases) {
        const auto series = NightSeries::of(everyMinute(c.in), lightOf, ClosedRange{0, 1});
        ASSERT_TRUE(series.has_value());
        EXPECT_EQ(valuesOf(*series), c.out);
    }
}

TEST(NightSeriesTests, NeedsThreeUsablePointsAndSortsThem) {
    EXPECT_FALSE(NightSeries::of(everyMinute({0.5, 0.6}), lightOf, std::nullopt).has_value());
    // A point needs a capture time and a light value that is a number, which leaves the frames at
    // 0, 60 and 120 s, given here out of order.
    const std::vector<Frame> frames = {
        lightFrame(120, 0.3), lightFrame(std::nullopt, 0.9), lightFrame(0, 0.1),
        lightFrame(90, std::nullopt), lightFrame(60, 0.2),
        lightFrame(100, std::numeric_limits<double>::quiet_NaN()),
    };
    const auto series = NightSeries::of(frames, lightOf, ClosedRange{0, 1.05});
    ASSERT_TRUE(series.has_value());
    ASSERT_EQ(series->samples.size(), 3u);
    EXPECT_EQ(series->samples[0].time, test::at(0));
    EXPECT_EQ(series->samples[1].time, test::at(60));
    EXPECT_EQ(series->samples[2].time, test::at(120));
    EXPECT_EQ(series->samples[2].segment, 0);
    EXPECT_EQ(series->domain, (ClosedRange{0, 1.05}));
}

TEST(NightSeriesTests, PausesLongerThanEightCadencesStartSegmentsAndAreNotSmoothedAcross) {
    // The cadence is 60 s, so the limit is 8 × 60 = 480 s: a pause of exactly 480 s still joins,
    // and 481 s splits.
    for (const auto& [gap, segments] : std::vector<std::pair<double, std::int64_t>>{{480, 1}, {481, 2}}) {
        std::vector<Frame> frames;
        for (int i = 0; i < 6; ++i) frames.push_back(lightFrame(60.0 * i, 0.1));
        for (int i = 0; i < 6; ++i) frames.push_back(lightFrame(300 + gap + 60.0 * i, 0.9));
        const auto series = NightSeries::of(frames, lightOf, std::nullopt);
        ASSERT_TRUE(series.has_value());
        EXPECT_EQ(series->samples.back().segment + 1, segments) << gap;
        if (segments == 2) {
            // Each side smoothed on its own: no value of one side leaks into the other.
            EXPECT_EQ(series->samples[5].value, 0.1);
            EXPECT_EQ(series->samples[6].value, 0.9);
        }
    }
    // A segment of two samples: both take the larger value; one sample keeps its own.
    std::vector<Frame> frames;
    // A window running across the pauses would see 0.5, 0.5, 0.2, 0.4, 0.7 around the fifth sample
    // and give 0.5 instead of 0.4.
    for (int i = 0; i < 4; ++i) frames.push_back(lightFrame(60.0 * i, 0.5));
    frames.push_back(lightFrame(5000, 0.2));
    frames.push_back(lightFrame(5060, 0.4));
    frames.push_back(lightFrame(9000, 0.7));
    const auto series = NightSeries::of(frames, lightOf, std::nullopt);
    ASSERT_TRUE(series.has_value());
    EXPECT_EQ(valuesOf(*series), (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.4, 0.4, 0.7}));
    EXPECT_EQ(series->samples.back().segment, 2);
}

TEST(NightSeriesTests, ComputedDomain) {
    std::vector<double> hundred;
    for (int v = 1; v <= 100; ++v) hundred.push_back(v);
    // Monotone values smooth to themselves except the ends (2 → 2, 99 → 99).
    const auto series = NightSeries::of(everyMinute(hundred), lightOf, std::nullopt);
    ASSERT_TRUE(series.has_value());
    // The smoothed values run from 2 to 99, but the bounds start from 3 and 98, so the outermost
    // values do not stretch the range. The margin is 0.15 × (98 − 3) = 14.25 on each side.
    EXPECT_DOUBLE_EQ(series->domain.lowerBound, 3 - 14.25);
    EXPECT_DOUBLE_EQ(series->domain.upperBound, 98 + 14.25);

    // Equal values have no spread to take a margin from, so the range opens by 5 % of the value,
    // 0.025 each way. At zero that would also vanish, and 1e-9 keeps the range from being empty.
    const auto flat = NightSeries::of(everyMinute({0.5, 0.5, 0.5, 0.5}), lightOf, std::nullopt);
    ASSERT_TRUE(flat.has_value());
    EXPECT_DOUBLE_EQ(flat->domain.lowerBound, 0.475);
    EXPECT_DOUBLE_EQ(flat->domain.upperBound, 0.525);
    const auto zero = NightSeries::of(everyMinute({0, 0, 0}), lightOf, std::nullopt);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->domain, (ClosedRange{-1e-9, 1e-9}));
}

}  // namespace
}  // namespace velnor
