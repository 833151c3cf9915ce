/*
 * Checks how a night's frames are turned into the numbered events and rows of a report. It starts
 * with the small statistics, goes on to the detectors for trail patterns, field jumps and polar
 * drift, and ends with the steps that collect, sort, number and share events. Frames are made by
 * hand with times in seconds from a common start, so expected starts and ends can be worked out
 * from the loops. Many cases sit just on either side of a threshold, so small changes to their
 * numbers can change what they prove.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/report/StackReport.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;
using Status = StackReport::Status;
using Event = StackReport::Event;
using test::at;
using test::frame;

// The time is optional because the pattern is judged from lengths and angles alone.
Frame trailedFrame(double length, double angle, std::optional<double> seconds = std::nullopt) {
    Frame f = frame("t", Status::leftOut(QualityFlag::trailed), seconds);
    f.trail = FrameQuality::Trail{length, angle};
    return f;
}

// The position is where the field lies, not how far it moved since the last frame; a jump is the
// difference between neighbours.
Frame moved(double seconds, double dx, double dy = 0, double turn = 0, std::optional<std::int64_t> panel = {}) {
    Frame f = frame("m" + std::to_string(seconds), Status::stacked(), seconds);
    f.fieldMove = FrameQuality::FieldMove(dx, dy, turn);
    f.panel = panel;
    return f;
}

TEST(NightEventsTests, Statistics) {
    EXPECT_FALSE(StackReport::quantile({}, 0.5).has_value());
    const std::vector<double> values = {5, 1, 4, 2, 3};
    EXPECT_EQ(StackReport::quantile(values, 0.0), 1);
    EXPECT_EQ(StackReport::quantile(values, 0.5), 3);
    // The index is the fraction times the count less one: 0.875 times 4 is 3.5, which rounds to 4,
    // the value 5 in sorted order.
    EXPECT_EQ(StackReport::quantile(values, 0.875), 5);  // index 3.5 rounds away from zero
    const std::vector<double> withNaN = {std::numeric_limits<double>::quiet_NaN(), 2, 1};
    // The input is unsorted and holds a NaN, which must not come out as the largest value.
    EXPECT_EQ(StackReport::quantile(withNaN, 1.0), 2);

    // The spread is the range divided by the middle value, 0.2 over 4.1. With zeros there is
    // nothing to divide by, so the next line expects no value.
    EXPECT_NEAR(*StackReport::relativeSpread(std::vector<double>{4.0, 4.1, 4.2}), 0.2 / 4.1, 1e-12);
    EXPECT_FALSE(StackReport::relativeSpread(std::vector<double>{0, 0, 0}).has_value());
    // A trail has no head or tail, so angles repeat after 180 degrees: 179 and 1 lie 2 apart, not
    // 178. In the next line -89 is the same axis as 91, so the three angles run from 89 to 91.
    EXPECT_NEAR(*StackReport::axialSpread(std::vector<double>{179, 1}), 2, 1e-9);
    EXPECT_NEAR(*StackReport::axialSpread(std::vector<double>{-89, 89, 90}), 2, 1e-9);
    EXPECT_FALSE(StackReport::axialSpread({}).has_value());

    const std::vector<StackReport::RotationPoint> line = {{1, 3}, {2, 5}, {3, 7}};
    EXPECT_NEAR(*StackReport::slope(line), 2, 1e-12);
    const std::vector<StackReport::RotationPoint> sameHour = {{1, 3}, {1, 5}, {1, 7}};
    // Points that share one hour have no spread to divide by, so there is no slope, however much
    // the other value changes.
    EXPECT_FALSE(StackReport::slope(sameHour).has_value());
    EXPECT_FALSE(StackReport::slope({}).has_value());
}

TEST(NightEventsTests, TrailPatterns) {
    using P = StackReport::TrailPattern;
    struct Case {
        std::vector<std::pair<double, double>> trails;
        std::optional<P> pattern;
    };
    // The first case varies by about 5 percent in length and 2 degrees in angle. The second keeps
    // its angle while the last third grows from 2 to 3, and the third keeps its length while the
    // angle turns by 80 degrees. The last has two identical trails, which would be steady if two
    // were enough.
    const std::vector<Case> cases = {
        {{{4.0, 30}, {4.1, 31}, {4.2, 32}}, P::steady},
        {{{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {3, 0}, {3, 0}, {3, 0}}, P::growing},
        {{{4, 0}, {4, 40}, {4, 80}}, P::changing},
        {{{4, 0}, {5, 0}, {4, 0}, {4.5, 0}}, std::nullopt},  // neither steady nor changing
        {{{4, 0}, {4, 0}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Frame> frames;
        for (const auto& [length, angle] : c.trails) frames.push_back(trailedFrame(length, angle));
        // This frame was left out as trailed but has no measured trail. It must be passed over,
        // and in the last case it must not count as the missing third trail.
        frames.push_back(frame("no trail", Status::leftOut(QualityFlag::trailed)));
        EXPECT_EQ(StackReport::trailPattern(frames), c.pattern) << c.trails.size();
    }
}

TEST(NightEventsTests, FieldJumps) {
    // 10 px is not a jump, 10.5 is; a panel change never is.
    const std::vector<Frame> frames = {moved(0, 0), moved(60, 10),  moved(120, 20.5), moved(180, 31),
                                       moved(240, 500, 0, 0, 2), moved(300, 0, 0, 0, 2)};
    // The steps are 10, 10.5 and 10.5, then a change of panel, then 500. The first is too small
    // and the change of panel is ignored, which leaves three. Each jump is dated by the frame
    // after it, so the event runs from 120 to 300.
    const auto jumps = StackReport::fieldJumps(frames, std::nullopt);
    ASSERT_TRUE(jumps.has_value());
    const auto& kind = std::get<Event::FieldJumps>(jumps->kind);
    EXPECT_EQ(kind.count, 3);
    EXPECT_DOUBLE_EQ(kind.largestPixels, 500);
    ASSERT_EQ(jumps->frames.size(), 3u);
    EXPECT_EQ(jumps->start, at(120));
    EXPECT_EQ(jumps->end, at(300));
    // A step of 11 is a jump, but one jump alone makes no event.
    EXPECT_FALSE(StackReport::fieldJumps(std::vector<Frame>{moved(0, 0), moved(60, 11)}, std::nullopt).has_value());

    // With a fit, jumps on the trailing cycle are dropped.
    std::vector<Frame> cyclic;
    // The position adds up, so each addition makes one jump and the frames after it stay at the
    // new place.
    double x = 0;
    for (int i = 0; i < 80; ++i) {
        if (i % 10 == 0 && i > 0) x += 20;  // at 600, 1200, … 4200 s: on a 600 s cycle
        if (i == 25) x += 20;               // at 1500 s: off it
        if (i == 27) x += 20;               // at 1620 s: off it
        cyclic.push_back(moved(60.0 * i, x));
    }
    const PeriodicTrails::Fit fit{600, 0.9, at(0), 0.0};
    const auto kept = StackReport::fieldJumps(cyclic, fit);
    ASSERT_TRUE(kept.has_value());
    // Seven jumps fall on multiples of 600 seconds and are dropped. The ones at 1500 and 1620
    // seconds remain; without a fit all nine count.
    EXPECT_EQ(std::get<Event::FieldJumps>(kept->kind).count, 2);
    EXPECT_EQ(kept->start, at(1500));
    EXPECT_EQ(std::get<Event::FieldJumps>(StackReport::fieldJumps(cyclic, std::nullopt)->kind).count, 9);
}

TEST(NightEventsTests, PolarAlignment) {
    // 60 arcmin per hour over one exposure of 300 s at a corner 1000 px out:
    // 1 / 60 rad per hour... = 60/60 · π/180 · 300/3600 · 1000 ≈ 1.454 px.
    std::vector<Frame> frames = {frame("first", Status::stacked(), 0)};
    // A turn of 15 arcminutes each quarter hour is 60 per hour. The sign is negative, while the
    // expected rate is positive, so the event reports the size of the drift.
    for (int i = 1; i <= 4; ++i) frames.push_back(moved(900.0 * i, 0, 0, -15.0 * i));
    const auto polar = StackReport::polarAlignment(frames, 300, 1000);
    ASSERT_TRUE(polar.has_value());
    const auto& kind = std::get<Event::PolarAlignment>(polar->kind);
    EXPECT_NEAR(kind.arcminPerHour, 60, 1e-6);
    EXPECT_NEAR(kind.cornerPixelsPerExposure, std::numbers::pi / 180 * 300 / 3600 * 1000, 1e-6);
    EXPECT_EQ(polar->start, at(0));
    EXPECT_EQ(polar->end, at(3600));
    EXPECT_TRUE(polar->frames.empty());
    // A third of the exposure gives a third of the 1.454 pixels, too little to report although the
    // rate is the same.
    EXPECT_FALSE(StackReport::polarAlignment(frames, 100, 1000).has_value());  // 0.48 px
    std::vector<Frame> sameTime;
    // The turn changes but the time does not, so no rate can be worked out and no event may come.
    for (int i = 0; i < 4; ++i) sameTime.push_back(moved(0, 0, 0, i * 100.0));
    EXPECT_FALSE(StackReport::polarAlignment(sameTime, 300, 1000).has_value());
}

// The clock belongs to the caller and moves on by 60 seconds per frame, so the runs follow each
// other without a gap and the first frame falls on the starting time.
std::vector<StackReport::Group> groupsOf(std::vector<std::pair<Status, int>> runs, double& clock) {
    std::vector<Frame> frames;
    for (const auto& [status, count] : runs)
        for (int i = 0; i < count; ++i, clock += 60) frames.push_back(frame("f", status, clock));
    return StackReport::groupsOf(frames);
}

TEST(NightEventsTests, EventsFromGroups) {
    const StackReport::Setup setup(300.0, 250.0);
    struct Case {
        std::vector<std::pair<Status, int>> runs;
        std::optional<StackReport::Setup> setup;
        std::vector<std::size_t> kinds;  // variant indices in event order
    };
    // Events are compared by the position of their kind in the variant, looked up here from sample
    // values, so reordering the variant does not break the test.
    const auto testShots = Event::Kind(Event::TestShots{}).index();
    const auto sessionStart = Event::Kind(Event::SessionStart{}).index();
    const auto leftOut = Event::Kind(Event::LeftOut{}).index();
    const auto trailed = Event::Kind(Event::Trailed{}).index();
    const auto skipped = Event::Kind(Event::Skipped{}).index();
    // Three test shots make an event and two do not. A session start also needs a setup and a
    // stacked run directly after the test shots: with unchecked frames in between it is missing.
    // The last case shows that each run of trouble gets its own event, in the order of the night.
    const std::vector<Case> cases = {
        {{{Status::testShot(), 3}, {Status::stacked(), 1}}, setup, {testShots, sessionStart}},
        {{{Status::testShot(), 2}, {Status::stacked(), 5}}, setup, {}},
        {{{Status::testShot(), 3}, {Status::unchecked(), 5}, {Status::stacked(), 3}}, setup, {testShots}},
        {{{Status::testShot(), 3}, {Status::stacked(), 3}}, std::nullopt, {testShots}},
        {{{Status::leftOut(QualityFlag::dim), 3}, {Status::skipped(), 4}, {Status::leftOut(QualityFlag::trailed), 3}},
         setup,
         {leftOut, skipped, trailed}},
    };
    for (const auto& c : cases) {
        double clock = 0;
        const auto groups = groupsOf(c.runs, clock);
        const auto events = StackReport::eventsOf(groups, {}, c.setup, std::nullopt, 1000, true);
        std::vector<std::size_t> kinds;
        for (const auto& e : events) kinds.push_back(e.kind.index());
        EXPECT_EQ(kinds, c.kinds) << c.runs.size();
        // Numbers start at 1 and follow the order of the returned events.
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].number, static_cast<std::int64_t>(i + 1));
        // The test shots are at 0, 60 and 120 seconds, so the first stacked frame is at 180. The
        // session start is a moment, not a span, and holds no frames.
        if (c.kinds.size() == 2 && c.kinds[1] == sessionStart) {
            EXPECT_EQ(events[0].start, at(0));
            EXPECT_EQ(events[1].start, at(180));
            EXPECT_EQ(events[1].end, at(180));
            EXPECT_EQ(std::get<Event::SessionStart>(events[1].kind).setup, setup);
            EXPECT_TRUE(events[1].frames.empty());
        }
    }
}

TEST(NightEventsTests, EventsSortByStartWithAbsentFirst) {
    // A skipped run without times, a dim run later, and a periodic candidate in between.
    std::vector<Frame> frames;
    // The dim run is added first but starts last, at 1000 seconds, so keeping the order of the
    // groups would fail. The expected order is the skipped run without a time, the periodic event
    // at 500, then this run.
    for (int i = 0; i < 3; ++i) frames.push_back(frame("d", Status::leftOut(QualityFlag::dim), 1000 + 60.0 * i));
    for (int i = 0; i < 3; ++i) frames.push_back(frame("s", Status::skipped()));
    const StackReport::PeriodicCandidate periodic{
        PeriodicTrails::Fit{600, 0.9, at(500), 0}, StackReport::EventCandidate{Event::PeriodicTrails{600, 0.9}, {}, at(500), at(4000)}};
    const auto events = StackReport::eventsOf(StackReport::groupsOf(frames), frames, std::nullopt, periodic, 0, false);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Event::Skipped>(events[0].kind));
    EXPECT_TRUE(std::holds_alternative<Event::PeriodicTrails>(events[1].kind));
    EXPECT_TRUE(std::holds_alternative<Event::LeftOut>(events[2].kind));
}

TEST(NightEventsTests, RowsShareByKindAndPutThePeriodicRowFirst) {
    const std::vector<Event::Kind> kinds = {
        Event::Trailed{}, Event::LeftOut{QualityFlag::dim}, Event::Skipped{}, Event::LeftOut{QualityFlag::soft},
        Event::Trailed{StackReport::TrailPattern::steady}, Event::PeriodicTrails{600, 0.9}, Event::Skipped{},
        Event::FieldJumps{2, 20}, Event::LeftOut{QualityFlag::dim}};
    std::vector<Event> events;
    // Events get the numbers 1 to 9 in list order, so the rows can be checked by number alone.
    for (std::size_t i = 0; i < kinds.size(); ++i) events.push_back(Event{static_cast<std::int64_t>(i + 1), kinds[i], {}, {}, {}});
    const auto rows = StackReport::rowsOf(events);
    std::vector<std::vector<std::int64_t>> numbers;
    for (const auto& row : rows) {
        numbers.emplace_back();
        for (const auto& e : row.events) numbers.back().push_back(e.number);
    }
    // Event 6 moves to the front, and the other rows follow in order of their first event. Events
    // 1 and 5 share a row although one has a trail pattern. Event 4 stands apart from 2 and 9
    // because it was left out for another flag.
    const std::vector<std::vector<std::int64_t>> expected = {{6}, {1, 5}, {2, 9}, {3, 7}, {4}, {8}};
    EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace velnor
