/*
 * Checks the small derived properties that frames, statuses and rows of events offer to their
 * readers. A frame combines its status, its own trail and its earlier verdict into a mark, a trail
 * length for the chart and whether it is drawn. A row answers from the events it holds, and gives
 * empty results when it has none.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/report/StackReportModel.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;
using Status = StackReport::Status;
using Mark = StackReport::Mark;
using test::at;
using test::frame;

TEST(StackReportModelTests, MarksTrailsAndDrawing) {
    Frame earlierTrailed = frame("/night/a.fits", Status::unchecked());
    // The unchecked frame has no trail of its own, so its mark, trailed state and chart length of
    // 7.5 all come from this verdict.
    earlierTrailed.earlier = StackReport::EarlierVerdict(QualityFlag::trailed, 2, 7.5);
    Frame testShot = frame("b", Status::testShot());
    testShot.trail = FrameQuality::Trail{3, 10};
    Frame byEye = frame("c", Status::unchecked());
    byEye.trail = FrameQuality::Trail{2, 0};
    Frame gateTrailed = frame("d", Status::leftOut(QualityFlag::trailed));
    gateTrailed.trail = FrameQuality::Trail{4, 0};
    gateTrailed.earlier = StackReport::EarlierVerdict(QualityFlag::soft, 1, 9);  // own trail wins

    struct Case {
        Frame frame;
        Mark mark;
        bool trailed;
        std::optional<double> chartTrail;
        bool drawn;
    };
    // The drawn frames here have a trail length and are not test shots: the test shot keeps its
    // chart length of 3 but stays undrawn, and the dim frame has no length to draw.
    const std::vector<Case> cases = {
        {earlierTrailed, Mark::problem(QualityFlag::trailed), true, 7.5, true},
        {testShot, Mark::none(), false, 3, false},
        {frame("s", Status::skipped()), Mark::noStars(), false, std::nullopt, false},
        {frame("k", Status::stacked()), Mark::stacked(), false, std::nullopt, false},
        {byEye, Mark::leftOutByYou(), false, 2, true},
        {gateTrailed, Mark::problem(QualityFlag::trailed), true, 4, true},
        {frame("e", Status::leftOut(QualityFlag::dim)), Mark::problem(QualityFlag::dim), false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.path);
        EXPECT_EQ(c.frame.mark(), c.mark);
        EXPECT_EQ(c.frame.isTrailed(), c.trailed);
        EXPECT_EQ(c.frame.chartTrail(), c.chartTrail);
        EXPECT_EQ(c.frame.isDrawn(), c.drawn);
    }
    // The name is the last path component, while the id keeps the whole path, so files of the same
    // name in different folders stay distinct.
    EXPECT_EQ(earlierTrailed.name(), "a.fits");
    EXPECT_EQ(earlierTrailed.id(), "/night/a.fits");
    EXPECT_EQ(Mark::problem(QualityFlag::dim).flag(), QualityFlag::dim);
    // A flag belongs to a problem mark; a light the user left out has none to give.
    EXPECT_FALSE(Mark::leftOutByYou().flag().has_value());
}

TEST(StackReportModelTests, StatusEqualityIncludesTheFlag) {
    EXPECT_NE(Status::leftOut(QualityFlag::soft), Status::leftOut(QualityFlag::dim));
    EXPECT_EQ(Status::leftOut(QualityFlag::soft), Status::leftOut(QualityFlag::soft));
    EXPECT_NE(Status::skipped(), Status::unchecked());
    // Unequal values may legally share a hash, so this pins a property of the hash in use rather
    // than a rule of std::hash.
    EXPECT_NE(std::hash<Status>{}(Status::leftOut(QualityFlag::soft)), std::hash<Status>{}(Status::stacked()));
}

TEST(StackReportModelTests, RowProperties) {
    StackReport::Event first;
    first.number = 4;
    first.kind = StackReport::Event::Trailed{};
    // The first event has an end but no start, which shows which of the two events each property
    // is read from.
    first.end = at(100);
    first.frames = {frame("a", Status::stacked())};
    StackReport::Event second;
    second.number = 6;
    second.kind = StackReport::Event::Skipped{};
    second.start = at(50);
    second.end = at(300);
    second.frames = {frame("b", Status::stacked()), frame("a", Status::stacked())};
    const StackReport::Row row{{first, second}};
    EXPECT_EQ(row.id(), 4);
    EXPECT_FALSE(row.start().has_value());  // the first event's start, not the earliest
    // The end comes from the second event, not from the first event's 100 s.
    EXPECT_EQ(row.end(), at(300));
    EXPECT_TRUE(std::holds_alternative<StackReport::Event::Trailed>(*row.kind()));
    // The frames of both events are joined in event order, and frame "a" appears twice because
    // duplicates are kept.
    ASSERT_EQ(row.frames().size(), 3u);
    EXPECT_EQ(row.frames()[2].path, "a");

    const StackReport::Row empty;
    // Each optional is tested for presence, not for its value, so an id of 0 would fail here too.
    EXPECT_FALSE(empty.id() || empty.kind() || empty.start() || empty.end());
    EXPECT_TRUE(empty.frames().empty());
}

}  // namespace
}  // namespace velnor
