/*
 * Checks how a night's frames become a track of residual pixels over time. The helpers turn a time
 * offset and a planted field move into frames; FieldTrack::samples drops the ones that do not
 * count, cuts the rest into numbered segments and yields what a quadratic fit per segment leaves
 * along an axis. The tests plant drifts, wobbles, jumps and pauses whose outcome can be worked out
 * beforehand. The wobble test builds its expected values with quadraticFit, so it leans on the
 * separate test of that function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "core/report/FieldTrack.hpp"
#include "core/report/StackReport.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;
using Status = StackReport::Status;

// Times are offsets from one fixed start, cut to whole microseconds, so equal offsets give equal
// dates and can be compared exactly.
Date at(double seconds) {
    return *IsoDate::parse("2025-03-01T21:00:00Z") +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

// The defaults make a frame that counts: stacked, with a time and no panel. The turn is fixed at
// 0, as the tests here vary only the shift.
Frame frameAt(double seconds, double dx, double dy, std::optional<std::int64_t> panel = {},
              Status status = Status::stacked()) {
    Frame f;
    f.path = "f";
    f.time = at(seconds);
    f.fieldMove = FrameQuality::FieldMove(dx, dy, 0);
    f.panel = panel;
    f.status = status;
    return f;
}

// Collapses runs of the same number only, so a segment that came back after another would show up
// twice. No samples give an empty list.
std::vector<std::int64_t> segmentsOf(const std::vector<FieldTrack::Sample>& samples) {
    std::vector<std::int64_t> segments;
    for (const auto& s : samples)
        if (segments.empty() || segments.back() != s.segment) segments.push_back(s.segment);
    return segments;
}

TEST(FieldTrackTests, FollowsAPlantedWobbleAlongItsAxisSegmentBySegment) {
    // A slow quadratic drift plus a wobble along 30°, in two segments split by a re-framing.
    const double axis = 30.0 * std::numbers::pi / 180;
    std::vector<Frame> frames;
    std::vector<double> wobble;
    for (int i = 0; i < 40; ++i) {
        const double h = i / 60.0;
        // One period is 8 frames and the amplitude 3 px, so frame 2 sits on a crest: sin(pi / 2) =
        // 1.
        const double w = 3 * std::sin(2 * std::numbers::pi * i / 8.0);
        const double offset = i < 20 ? 0 : 400;
        // The drift and the 400 px offset are at most quadratic in time within a segment, so the
        // fit takes them out completely and only the wobble's own residual remains.
        frames.push_back(frameAt(60.0 * i, offset + 5 + 2 * h - 4 * h * h + w * std::cos(axis),
                                 -3 + 7 * h + w * std::sin(axis), std::nullopt));
        wobble.push_back(w);
    }
    // Frames that never count, interleaved.
    frames.push_back(frameAt(30, 900, 900, {}, Status::leftOut(QualityFlag::trailed)));
    frames.push_back(frameAt(90, 900, 900, {}, Status::skipped()));
    // A frame without a time has no place on the track, even though it is stacked and has a field
    // move.
    Frame timeless = frameAt(150, 0, 0);
    timeless.time.reset();
    frames.push_back(timeless);

    const auto samples = FieldTrack::samples(frames);
    // Only the 40 planted frames may remain. The extra ones sit at the end of the list but fall
    // between the others in time, and their 900 px moves would break the first segment if they
    // counted.
    ASSERT_EQ(samples.size(), 40u);
    EXPECT_EQ(segmentsOf(samples), (std::vector<std::int64_t>{0, 1}));
    // The residual along the axis is the wobble less its own quadratic fit in
    // each segment; its sign follows the axis, which may point either way.
    std::vector<double> expected;
    for (int segment = 0; segment < 2; ++segment) {
        std::vector<double> hours, w;
        for (int i = 0; i < 20; ++i) {
            // Hours restart at 0 in both segments. That does not change the residuals, because a
            // quadratic shifted in time is still a quadratic.
            hours.push_back(i / 60.0);
            w.push_back(wobble[static_cast<std::size_t>(segment * 20 + i)]);
        }
        const auto fit = FieldTrack::quadraticFit(w, hours);
        ASSERT_TRUE(fit.has_value());
        for (int i = 0; i < 20; ++i)
            expected.push_back(w[static_cast<std::size_t>(i)] - ((*fit)[0] + (*fit)[1] * hours[static_cast<std::size_t>(i)] +
                                                                 (*fit)[2] * hours[static_cast<std::size_t>(i)] * hours[static_cast<std::size_t>(i)]));
    }
    // One sign is taken from the crest at frame 2 and used for all samples, so both segments must
    // be projected on the same direction of the axis.
    const double sign = samples[2].pixels * expected[2] > 0 ? 1 : -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].time, at(60.0 * static_cast<double>(i)));
        EXPECT_NEAR(sign * samples[i].pixels, expected[i], 1e-6) << i;
    }
    // Makes sure that a real wobble is left after the fit, not just numerical noise.
    EXPECT_GT(std::abs(samples[2].pixels), 1.0);
}

TEST(FieldTrackTests, SegmentsAtJumpsPausesAndPanels) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::int64_t> segments;
    };
    // Frames are a minute apart and creep by 0.1 px, so a run of 10 starting at 0 ends at 540 s
    // and 0.9 px. The cases count their jumps and pauses from there.
    const auto run = [](double start, int count, double dx, std::optional<std::int64_t> panel = {}) {
        std::vector<Frame> frames;
        for (int i = 0; i < count; ++i) frames.push_back(frameAt(start + 60.0 * i, dx + 0.1 * i, 0, panel));
        return frames;
    };
    const auto join = [](std::vector<std::vector<Frame>> parts) {
        std::vector<Frame> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // A step from 0.9 to 150.9 px is a jump of 150 and splits, while one of 100 does not. A pause
    // of 480 s still holds a segment together and 481 s ends it. In "short middle" the panel
    // changes three times; the two runs of 2 frames are dropped but keep their numbers, which
    // leaves 0 and 3. Six frames are enough for a segment, five are not.
    const std::vector<Case> cases = {
        {"jump 150", join({run(0, 10, 0), run(600, 10, 150.9)}), {0, 1}},
        {"jump 100", join({run(0, 10, 0), run(600, 10, 100.9)}), {0}},
        {"pause 480", join({run(0, 10, 0), run(540 + 480, 10, 1)}), {0}},
        {"pause 481", join({run(0, 10, 0), run(540 + 481, 10, 1)}), {0, 1}},
        {"short middle", join({run(0, 6, 0, 1), run(360, 2, 0, 2), run(480, 2, 0, 1), run(600, 6, 0, 2)}), {0, 3}},
        {"too few", run(0, 5, 0), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(segmentsOf(FieldTrack::samples(c.frames)), c.segments) << c.name;
}

TEST(FieldTrackTests, QuadraticFitAndPrincipalAxis) {
    // Unevenly spaced times, so the fit cannot rely on a constant step.
    const std::vector<double> t = {0, 0.5, 1, 2, 3.5};
    std::vector<double> y;
    for (double v : t) y.push_back(1.5 - 2 * v + 0.25 * v * v);
    const auto fit = FieldTrack::quadraticFit(y, t);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR((*fit)[0], 1.5, 1e-9);
    EXPECT_NEAR((*fit)[1], -2, 1e-9);
    EXPECT_NEAR((*fit)[2], 0.25, 1e-9);
    // Three values at one time do not determine a curve, and two points are too few for three
    // coefficients; both give no fit instead of arbitrary numbers.
    EXPECT_FALSE(FieldTrack::quadraticFit(std::vector<double>{1, 2, 3}, std::vector<double>{2, 2, 2}));
    EXPECT_FALSE(FieldTrack::quadraticFit(std::vector<double>{1, 2}, std::vector<double>{0, 1}));

    const std::vector<std::pair<double, double>> diagonal = {{1, 1}, {-2, -2}, {3, 3}};
    // The result is a unit vector (cosine, sine), here that of 45°.
    const auto [c, s] = FieldTrack::principalAxis(diagonal);
    EXPECT_NEAR(c, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(s, std::sqrt(0.5), 1e-12);
    // Without any spread there is no direction to find, and the x axis is returned exactly.
    EXPECT_EQ(FieldTrack::principalAxis(std::vector<std::pair<double, double>>{{0, 0}}), std::make_pair(1.0, 0.0));
}

// With nothing but quadratic drift the residuals are rounding noise, so the axis has no real
// direction and the samples must still come out near zero.
TEST(FieldTrackTests, ExactQuadraticDriftLeavesZeroResiduals) {
    std::vector<Frame> frames;
    for (int i = 0; i < 12; ++i) {
        const double h = i / 60.0;
        frames.push_back(frameAt(60.0 * i, 4 + 3 * h + 9 * h * h, -1 - 5 * h * h));
    }
    for (const auto& sample : FieldTrack::samples(frames)) EXPECT_NEAR(sample.pixels, 0, 1e-9);
}

}  // namespace
}  // namespace velnor
