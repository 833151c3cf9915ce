/*
 * Checks the summary drawn from a night's frames, its event rows and an optional periodic fit. The
 * frames supply the counts, the reasons for leaving lights out and the spans of cloud. The verdict
 * on the mount weighs all three inputs in a fixed order: a fit first, then trailed frames, then
 * field jumps, and steady if none applies. An unchecked frame can still carry a flag from an
 * earlier verdict, and it then counts towards that flag.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/report/NightSummary.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;
using Status = StackReport::Status;
using Mount = NightSummary::Mount;
using test::at;
using test::frame;

// Without an earlier flag the frame stands for one the user left out by eye; with one, it counts
// under that flag. The verdict names version 1 and holds no trail length.
Frame uncheckedWith(std::optional<QualityFlag> earlier, std::optional<double> seconds = std::nullopt) {
    Frame f = frame("u", Status::unchecked(), seconds);
    if (earlier) f.earlier = StackReport::EarlierVerdict(*earlier, 1, std::nullopt);
    return f;
}

StackReport::Row jumpsRow(std::int64_t count, double largest) {
    StackReport::Event event;
    event.number = 1;
    event.kind = StackReport::Event::FieldJumps{count, largest};
    return StackReport::Row{{event}};
}

// Of these values the mount verdict repeats the period of 600 s; the trailed count beside it comes
// from the frames.
const PeriodicTrails::Fit fit{600, 0.9, at(0), 0.1};

TEST(NightSummaryTests, EmptyNightIsSteady) {
    const NightSummary summary({}, {}, std::nullopt);
    EXPECT_EQ(summary.mount, Mount{Mount::Steady{}});
    EXPECT_TRUE(summary.cloudSpans.empty());
    EXPECT_TRUE(summary.reasons.empty());
    EXPECT_EQ(summary.leftOutCount(), 0);
    EXPECT_EQ(summary.cloudCount(), 0);
}

TEST(NightSummaryTests, MountFollowsFitThenTrailsThenJumps) {
    // One frame is trailed by its status and the other by its earlier verdict, and both count,
    // hence the 2 in the cases below.
    const std::vector<Frame> trailed = {frame("a", Status::leftOut(QualityFlag::trailed)),
                                        uncheckedWith(QualityFlag::trailed)};
    // The row without events is passed over and the first row with jumps decides, so 3 and 42 are
    // reported although the later row has more and larger jumps.
    const std::vector<StackReport::Row> rows = {StackReport::Row{}, jumpsRow(3, 42), jumpsRow(5, 99)};
    struct Case {
        std::vector<Frame> frames;
        std::optional<PeriodicTrails::Fit> fit;
        Mount mount;
    };
    const std::vector<Case> cases = {
        {trailed, std::nullopt, Mount{Mount::Trailed{2}}},
        {trailed, fit, Mount{Mount::Periodic{600, 2}}},
        {{}, fit, Mount{Mount::Periodic{600, 0}}},
        {{frame("s", Status::stacked())}, std::nullopt, Mount{Mount::Jumps{3, 42}}},
    };
    for (const auto& c : cases) EXPECT_EQ(NightSummary(c.frames, rows, c.fit).mount, c.mount);
    EXPECT_EQ(NightSummary(trailed, {}, std::nullopt).reasons.front().unchecked, 1);
}

TEST(NightSummaryTests, ReasonsSortByCountThenRawValue) {
    std::vector<Frame> frames;
    for (int i = 0; i < 2; ++i) frames.push_back(frame("d", Status::leftOut(QualityFlag::dim)));
    for (int i = 0; i < 3; ++i) frames.push_back(frame("s", Status::leftOut(QualityFlag::soft)));
    for (int i = 0; i < 2; ++i) frames.push_back(frame("t", Status::leftOut(QualityFlag::trailed)));
    const NightSummary summary(frames, {}, std::nullopt);
    ASSERT_EQ(summary.reasons.size(), 3u);
    EXPECT_EQ(summary.reasons[0], (NightSummary::Reason{QualityFlag::soft, 3, 0}));
    // Dim and trailed both count two frames, so the raw value of the flag breaks the tie.
    EXPECT_EQ(summary.reasons[1].flag, QualityFlag::dim);
    EXPECT_EQ(summary.reasons[2].flag, QualityFlag::trailed);
}

TEST(NightSummaryTests, CountsOfLeftOutFrames) {
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(frame("s", Status::leftOut(QualityFlag::soft)));
    frames.push_back(frame("k", Status::skipped()));
    frames.push_back(uncheckedWith(std::nullopt));
    frames.push_back(uncheckedWith(std::nullopt));
    frames.push_back(uncheckedWith(QualityFlag::dim));
    frames.push_back(frame("x", Status::stacked()));
    frames.push_back(frame("y", Status::testShot()));
    const NightSummary summary(frames, {}, std::nullopt);
    // Three soft, one skipped and three unchecked frames make 7; the stacked frame and the test
    // shot do not count as left out.
    EXPECT_EQ(summary.leftOutCount(), 7);
    EXPECT_EQ(summary.uncheckedCount, 3);
    // The unchecked frame with an earlier dim verdict is not put down to the user's eye, and it is
    // the one cloud frame.
    EXPECT_EQ(summary.uncheckedByEyeCount, 2);
    EXPECT_EQ(summary.skippedCount, 1);
    EXPECT_EQ(summary.cloudCount(), 1);
    // The dim frame has no capture time: counted, but no span.
    EXPECT_TRUE(summary.cloudSpans.empty());
}

TEST(NightSummaryTests, CloudSpansJoinWithinTenMinutes) {
    const double ten = 600;
    const std::vector<Frame> frames = {
        frame("c", Status::leftOut(QualityFlag::dim), 2 * ten + 1),
        uncheckedWith(QualityFlag::dim, ten),
        frame("a", Status::leftOut(QualityFlag::dim), 0),
        frame("late", Status::leftOut(QualityFlag::dim), 5000),
        frame("late2", Status::leftOut(QualityFlag::dim), 5600),
        frame("late3", Status::leftOut(QualityFlag::dim), 6200),
    };
    const NightSummary summary(frames, {}, std::nullopt);
    // The times are sorted first. From 0 to 600 s is a gap of exactly ten minutes and joins, while
    // 600 to 1201 s is one second too long and leaves a span of zero length. Gaps are measured
    // between neighbours, so 5000, 5600 and 6200 form one span of 1200 s.
    const std::vector<DateRange> expected = {
        {at(0), at(ten)}, {at(2 * ten + 1), at(2 * ten + 1)}, {at(5000), at(6200)}};
    EXPECT_EQ(summary.cloudSpans, expected);
    EXPECT_EQ(summary.cloudCount(), 6);
}

}  // namespace
}  // namespace velnor
