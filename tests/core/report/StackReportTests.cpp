/*
 * Checks the full report built from a stack record and the project's earlier versions. The tests
 * start from a regular night of stacked lights, change the few facts under test, build the report
 * and look frames up by path. They cover the path from raw captures and gate flags to statuses,
 * then to the order of frames, time zone, site, events, chart ranges and period ticks. Captures
 * are keyed by path, so a light and its facts must use the same string. Tests that depend on the
 * current time zone pin it for their own scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/project/ProjectPackage.hpp"
#include "core/report/StackReport.hpp"
#include "tests/core/report/ReportFixtures.hpp"

namespace velnor {
namespace {

using Frame = StackReport::Frame;
using Status = StackReport::Status;
using Event = StackReport::Event;
using test::at;

/// Pins the current time zone for one test.
class CurrentZone {
public:
    // The provider is process-wide and outlives this constructor, so the lambda holds its own copy
    // of the offset. The offset must be one that TimeZone::fixed accepts, since its result is
    // dereferenced unchecked.
    explicit CurrentZone(std::chrono::seconds offset) {
        TimeZone::setCurrentProvider([offset] { return *TimeZone::fixed(offset); });
    }
    // This clears the provider rather than putting back a previous one, so two of these objects
    // must not overlap.
    ~CurrentZone() { TimeZone::setCurrentProvider(nullptr); }
};

// The defaults match the main setup of the test nights; passing std::nullopt leaves that fact out
// of the capture.
FrameCapture capture(std::optional<double> seconds, std::optional<double> exposure = 300.0,
                     std::optional<double> focal = 250.0) {
    FrameCapture c;
    if (seconds) c.time = at(*seconds);
    c.exposureSeconds = exposure;
    c.focalLengthMM = focal;
    return c;
}

/// A record of `count` stacked lights "L00"… a minute apart, 300 s at 250 mm.
StackRecord night(int count) {
    StackRecord record;
    // The captures are optional in a record, so the map must exist before the loop writes into it.
    record.captures.emplace();
    for (int i = 0; i < count; ++i) {
        // Padding covers numbers below ten, giving L05, L12 and L119; tests that name a path
        // depend on this form.
        const std::string path = "/night/L" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".fits";
        record.lights.push_back(path);
        (*record.captures)[path] = capture(60.0 * i);
    }
    record.alignedCount = count;
    record.masterWidth = 3000;
    record.masterHeight = 2000;
    return record;
}

// The reference points into the report, so the report must outlive it.
const Frame& framed(const StackReport& report, const std::string& path) {
    for (const auto& f : report.frames)
        if (f.path == path) return f;
    // A missing path throws, so that a misspelt name fails the test instead of comparing against a
    // default frame.
    throw std::runtime_error("no frame " + path);
}

TEST(StackReportTests, EmptyRecordGivesAnEmptyReport) {
    // An offset unlike UTC shows that the report falls back to the current zone when no capture
    // supplies one.
    const CurrentZone zone(std::chrono::seconds(-7200));
    const StackReport report(StackRecord{}, {});
    const DateRange nothing{IsoDate::distantPast(), IsoDate::distantPast()};
    EXPECT_TRUE(report.frames.empty());
    EXPECT_EQ(report.framesSpan, nothing);
    EXPECT_EQ(report.trackingSpan, nothing);
    EXPECT_EQ(report.skySpan, nothing);
    EXPECT_FALSE(report.hasTimeline);
    // The chart tops fall back to 1, so an empty report still has an axis of non-zero height.
    EXPECT_EQ(report.trailTop, 1);
    EXPECT_EQ(report.fieldTop, 1);
    EXPECT_FALSE(report.setup || report.site || report.light || report.periodic);
    EXPECT_EQ(report.timeZone, *TimeZone::fixed(std::chrono::seconds(-7200)));
    EXPECT_EQ(report.summary, NightSummary{});
    EXPECT_EQ(IsoDate::format(report.framesSpan.lowerBound), "0001-01-01T00:00:00Z");
}

TEST(StackReportTests, StatusesFollowTheirPrecedence) {
    StackRecord record = night(10);
    auto& captures = *record.captures;
    record.autoExcluded.emplace();
    (*record.autoExcluded)["/night/L01.fits"] = {};
    (*record.autoExcluded)["/night/L02.fits"] = {QualityFlag::soft, QualityFlag::trailed};
    (*record.autoExcluded)["/night/L03.fits"] = {QualityFlag::dim, QualityFlag::soft};
    (*record.autoExcluded)["/night/L04.fits"] = {QualityFlag::soft};
    captures["/night/L04.fits"].exposureSeconds = 30;  // test shot before left out
    // L01 is listed here and also has an empty flag list above. With no flag to report, it ends up
    // skipped.
    record.alignmentSkipped = std::vector<std::string>{"/night/L05.fits", "/night/L01.fits"};
    captures["/night/L06.fits"].exposureSeconds = 60;  // stacked whatever its setup
    // Excluded lights are judged against the main setup of 300 s at 250 mm. An exposure of 320 s
    // is near enough to stay unchecked, while 30 s or a missing focal length makes a test shot.
    // Without a capture there is nothing to judge, so the light stays unchecked.
    record.excludedLights = std::vector<std::string>{"/x/short", "/x/close", "/x/nofocal", "/x/nocapture"};
    captures["/x/short"] = capture(1000, 30.0);
    captures["/x/close"] = capture(1060, 320.0);
    captures["/x/nofocal"] = capture(1120, 300.0, std::nullopt);

    const StackReport report(record, {});
    const std::vector<std::pair<std::string, Status>> expected = {
        {"/night/L00.fits", Status::stacked()},
        {"/night/L01.fits", Status::skipped()},  // empty flag list: not stacked, not left out
        {"/night/L02.fits", Status::leftOut(QualityFlag::trailed)},
        {"/night/L03.fits", Status::leftOut(QualityFlag::dim)},
        {"/night/L04.fits", Status::testShot()},
        {"/night/L05.fits", Status::skipped()},
        {"/night/L06.fits", Status::stacked()},
        {"/x/short", Status::testShot()},
        {"/x/close", Status::unchecked()},
        {"/x/nofocal", Status::testShot()},
        {"/x/nocapture", Status::unchecked()},
    };
    for (const auto& [path, status] : expected) EXPECT_EQ(framed(report, path).status, status) << path;
    EXPECT_EQ(report.setup, StackReport::Setup(300.0, 250.0));
    // Ten lights and four exclusions; the skipped and flagged lights are already among the ten.
    EXPECT_EQ(report.totalCount, 14);
    // This follows the record's alignedCount, not the number of frames whose status is stacked,
    // which is five here.
    EXPECT_EQ(report.stackedCount, 10);
    // One frame lacks a capture: no timeline, record order kept (lights, then exclusions).
    EXPECT_FALSE(report.hasTimeline);
    EXPECT_EQ(report.frames.front().path, "/night/L00.fits");
    EXPECT_EQ(report.frames.back().path, "/x/nocapture");
}

TEST(StackReportTests, UnreadableLightsCountAsLeftOutButNotByTheUser) {
    StackRecord record = night(3);
    record.excludedLights = std::vector<std::string>{"/night/unchecked.fits"};
    (*record.captures)["/night/unchecked.fits"] = capture(200);
    // These paths appear in neither the lights nor the exclusions, so the total must add them: 3 +
    // 1 + 3 = 7.
    record.unreadableLights = std::map<std::string, std::string>{
        {"/night/cut.fits", "cut"}, {"/night/text.fits", "text"}, {"/night/noise.fit", "noise"}};

    const StackReport report(record, {});
    EXPECT_EQ(report.totalCount, 7);
    EXPECT_EQ(report.stackedCount, 3);
    EXPECT_EQ(report.summary.unreadableCount, 3);
    EXPECT_EQ(report.unreadableLights, *record.unreadableLights);
    EXPECT_EQ(report.summary.uncheckedByEyeCount, 1);
    // One light left out by the user and three unreadable ones.
    EXPECT_EQ(report.summary.leftOutCount(), 4);
    // They carry no facts to place on the night, so the timeline stays.
    EXPECT_EQ(report.frames.size(), 4u);
    EXPECT_TRUE(report.hasTimeline);
}

TEST(StackReportTests, LightsOfAnotherSizeCountAsLeftOutButNotByTheUser) {
    StackRecord record = night(3);
    record.excludedLights = std::vector<std::string>{"/night/unchecked.fits", "/night/small.fits"};
    (*record.captures)["/night/unchecked.fits"] = capture(200);
    (*record.captures)["/night/small.fits"] = capture(300);
    // Unlike unreadable lights, this one is also among the exclusions. It must be counted once,
    // giving 3 + 2 = 5 in total, and must not be put down to the user's eye. It still gets a
    // frame.
    record.otherSizeLights = std::map<std::string, std::string>{{"/night/small.fits", "4x3 pixels, unlike 8x6"}};

    const StackReport report(record, {});
    EXPECT_EQ(report.totalCount, 5);
    EXPECT_EQ(report.summary.otherSizeCount, 1);
    EXPECT_EQ(report.otherSizeLights, *record.otherSizeLights);
    EXPECT_EQ(report.summary.uncheckedByEyeCount, 1);
    EXPECT_EQ(report.summary.leftOutCount(), 2);
    EXPECT_EQ(report.frames.size(), 4u);
}

TEST(StackReportTests, ALightsSkyIsMeasuredWhenTheRecordHoldsItsQuality) {
    StackRecord record = night(3);
    record.excludedLights = std::vector<std::string>{"/night/unchecked.fits"};
    (*record.captures)["/night/unchecked.fits"] = capture(200);
    record.autoExcluded.emplace();
    (*record.autoExcluded)["/night/L01.fits"] = {QualityFlag::trailed};
    record.quality.emplace();
    FrameQuality stacked;
    stacked.light = 1.0;
    (*record.quality)["/night/L00.fits"] = stacked;
    // Left out for its stars before its light was taken: its sky level was measured.
    (*record.quality)["/night/L01.fits"] = FrameQuality{};

    // What decides is whether the record holds a quality entry for the path, not whether that
    // entry has a light value.
    const StackReport report(record, {});
    for (const auto& [path, measured] : std::vector<std::pair<std::string, bool>>{{"/night/L00.fits", true},
                                                                                  {"/night/L01.fits", true},
                                                                                  {"/night/L02.fits", false},
                                                                                  {"/night/unchecked.fits", false}})
        EXPECT_EQ(framed(report, path).skyMeasured, measured) << path;
}

TEST(StackReportTests, MainSetupPicksTheMostNearMatches) {
    // The setups of 305 s and 300 s each have three near matches, against two for 30 s. Exact
    // matches then settle it, two for 300 s against one for 305 s. The capture without exposure
    // and focal length has no vote.
    const std::vector<FrameCapture> captures = {
        capture(0, 30.0), capture(0, 30.0), capture(0, 305.0), capture(0, 300.0), capture(0, 300.0),
        capture(0, std::nullopt, std::nullopt)};
    EXPECT_EQ(StackReport::mainSetup(captures), StackReport::Setup(300.0, 250.0));
    // Tie on near matches and exact counts: the longer exposure.
    const std::vector<FrameCapture> tied = {capture(0, 30.0), capture(0, 120.0)};
    EXPECT_EQ(StackReport::mainSetup(tied), StackReport::Setup(120.0, 250.0));
    EXPECT_FALSE(StackReport::mainSetup(std::vector<FrameCapture>{capture(0, std::nullopt, std::nullopt)}));
}

TEST(StackReportTests, EarlierVerdictsNewestWinsAndRecordsOwnReplaces) {
    StackRecord record = night(4);
    record.excludedLights = std::vector<std::string>{"/x/a", "/x/b", "/x/c"};
    record.excludedVerdicts.emplace();
    (*record.excludedVerdicts)["/x/b"] = StackRecord::ExcludedVerdict({QualityFlag::soft}, 9, std::nullopt);
    record.autoExcluded.emplace();
    (*record.autoExcluded)["/night/L01.fits"] = {QualityFlag::dim};

    // Version 3 is placed in the middle, so picking the last element instead of the highest number
    // would fail.
    std::vector<ProjectVersion> versions(3);
    versions[0].number = 1;
    versions[1].number = 3;
    versions[2].number = 2;
    for (auto& version : versions) {
        version.record.autoExcluded.emplace();
        version.record.quality.emplace();
        for (const char* path : {"/x/a", "/x/b", "/night/L01.fits"}) {
            (*version.record.autoExcluded)[path] = version.number == 3
                                                       ? std::vector<QualityFlag>{QualityFlag::fewStars, QualityFlag::trailed}
                                                       : std::vector<QualityFlag>{QualityFlag::dim};
            FrameQuality quality;
            // The trail length repeats the version number, so the length in the result shows which
            // version it was read from.
            quality.trail = FrameQuality::Trail{static_cast<double>(version.number), 0};
            (*version.record.quality)[path] = quality;
        }
        (*version.record.autoExcluded)["/x/c"] = {};
    }
    const StackReport report(record, versions);
    EXPECT_EQ(framed(report, "/x/a").earlier, StackReport::EarlierVerdict(QualityFlag::trailed, 3, 3.0));
    // The record's own verdict replaces those of the versions completely: no trail length is
    // borrowed from version 3.
    EXPECT_EQ(framed(report, "/x/b").earlier, StackReport::EarlierVerdict(QualityFlag::soft, 9, std::nullopt));
    // An empty flag list in a version yields no verdict.
    EXPECT_FALSE(framed(report, "/x/c").earlier.has_value());
    EXPECT_FALSE(framed(report, "/night/L01.fits").earlier.has_value());  // left out now: no earlier verdict
    EXPECT_TRUE(framed(report, "/x/a").isTrailed());
    // Only /x/a counts as trailed: /x/b carries soft, and L01 is left out as dim.
    EXPECT_EQ(report.summary.mount, NightSummary::Mount{NightSummary::Mount::Trailed{1}});
}

TEST(StackReportTests, TimelineSortsStablyByCaptureTime) {
    StackRecord record = night(3);
    (*record.captures)["/night/L00.fits"].time = at(500);
    (*record.captures)["/night/L02.fits"].time = at(60);  // same as L01
    record.excludedLights = std::vector<std::string>{"/x/early"};
    (*record.captures)["/x/early"] = capture(-100);
    // Lights and exclusions share one timeline. L01 and L02 have the same time and must keep their
    // record order, which an unstable sort would not promise.
    const StackReport report(record, {});
    ASSERT_TRUE(report.hasTimeline);
    std::vector<std::string> order;
    for (const auto& f : report.frames) order.push_back(f.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/x/early", "/night/L01.fits", "/night/L02.fits", "/night/L00.fits"}));
}

TEST(StackReportTests, TimeZoneFromTheCaptureOffsetElseCurrent) {
    const CurrentZone zone(std::chrono::seconds(19800));
    struct Case {
        std::optional<std::int64_t> offset;
        bool hasTime;
        std::chrono::seconds expected;
    };
    // The offset counts if the capture also has a time and a zone exists for it; otherwise the
    // pinned zone of 19800 s is used.
    const std::vector<Case> cases = {
        {3600, true, std::chrono::seconds(3600)},
        {-36000, true, std::chrono::seconds(-36000)},
        {std::nullopt, true, std::chrono::seconds(19800)},
        {3600, false, std::chrono::seconds(19800)},
        {20 * 3600, true, std::chrono::seconds(19800)},  // no zone that far out
    };
    for (const auto& c : cases) {
        StackRecord record = night(1);
        auto& only = (*record.captures)["/night/L00.fits"];
        only.timeOffsetSeconds = c.offset;
        if (!c.hasTime) only.time.reset();
        const StackReport report(record, {});
        EXPECT_EQ(report.timeZone.offset(at(0)), c.expected);
    }
}

TEST(StackReportTests, SiteOnlyWhenTheLightsAgree) {
    struct Case {
        std::vector<ObservingSite> sites;
        std::optional<ObservingSite> site;
    };
    // A difference of 0.005° still agrees and 0.02° in either coordinate does not; the site
    // returned is that of the first light. Longitudes must be compared around the circle: 179.998
    // and −179.998 are 0.004° apart, not almost 360°.
    const std::vector<Case> cases = {
        {{{48.0, 11.0}, {48.005, 11.005}}, ObservingSite{48.0, 11.0}},
        {{{48.0, 11.0}, {48.02, 11.0}}, std::nullopt},
        {{{48.0, 11.0}, {48.0, 10.98}}, std::nullopt},
        {{{-20.0, 179.998}, {-20.0, -179.998}}, ObservingSite{-20.0, 179.998}},  // across the date line
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        StackRecord record = night(3);
        // Lights beyond the given sites have none, and they do not prevent the others from
        // agreeing.
        for (std::size_t i = 0; i < c.sites.size(); ++i) (*record.captures)[record.lights[i]].site = c.sites[i];
        // Excluded lights do not vote.
        record.excludedLights = std::vector<std::string>{"/x/far"};
        (*record.captures)["/x/far"] = capture(1000);
        (*record.captures)["/x/far"].site = ObservingSite{-40, 100};
        EXPECT_EQ(StackReport(record, {}).site, c.site) << c.sites.size();
    }
}

TEST(StackReportTests, WithoutAnyCaptureTimeTheFieldIsTrackedInTheLightsOrder) {
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "no capture time");
        StackRecord record = night(8);
        record.quality.emplace();
        for (int i = 0; i < 8; ++i) {
            // The time is removed from every light, because the fallback is for a night without
            // any clock reading.
            if (!timed) (*record.captures)[record.lights[i]].time.reset();
            FrameQuality quality;
            quality.fieldMove = FrameQuality::FieldMove(0.5 * i, 0, 0);
            (*record.quality)[record.lights[i]] = quality;
        }
        const StackReport report(record, {});
        EXPECT_EQ(report.noCaptureTimes, !timed);
        EXPECT_EQ(report.hasTimeline, timed);
        ASSERT_EQ(report.fieldTrack.size(), 8u);
        // One second a light when no clock was read, the capture times otherwise.
        EXPECT_EQ(report.fieldTrack.back().time, timed ? at(7 * 60) : Date{} + std::chrono::seconds(7));
        // The span must use the same time base as the track, be it real times or one second a
        // light.
        EXPECT_EQ(report.trackingSpan.upperBound, report.fieldTrack.back().time);
    }
}

TEST(StackReportTests, PlantedPeriodicNight) {
    // Two hours a minute apart; the gate trailed three frames in every ten.
    StackRecord record = night(120);
    record.autoExcluded.emplace();
    record.quality.emplace();
    for (int i = 0; i < 120; ++i) {
        FrameQuality quality;
        quality.light = 0.8;
        quality.fieldMove = FrameQuality::FieldMove(0.01 * i, 0, 0);
        // Frames 0, 1 and 2 of every ten give phases 0, 0.1 and 0.2 of a 600 s period, hence the
        // mean phase of 0.1, and 12 × 3 = 36 trailed frames.
        if (i % 10 < 3) {
            (*record.autoExcluded)[record.lights[i]] = {QualityFlag::trailed};
            quality.trail = FrameQuality::Trail{6.0 + i % 10, 45};
        }
        (*record.quality)[record.lights[i]] = quality;
    }
    // The 120 lights less the 36 trailed ones.
    record.alignedCount = 84;
    const StackReport report(record, {});
    ASSERT_TRUE(report.periodic.has_value());
    EXPECT_EQ(report.periodic->periodSeconds, 600);
    EXPECT_NEAR(report.periodic->meanPhase, 0.1, 1e-9);
    ASSERT_FALSE(report.rows.empty());
    EXPECT_TRUE(std::holds_alternative<Event::PeriodicTrails>(report.rows.front().events.front().kind));
    EXPECT_EQ(report.summary.mount, (NightSummary::Mount{NightSummary::Mount::Periodic{600, 36}}));
    // Twelve trailed runs share one row.
    std::size_t trailedRuns = 0;
    for (const auto& row : report.rows)
        if (std::holds_alternative<Event::Trailed>(*row.kind())) trailedRuns = row.events.size();
    // The loop keeps the event count of a single row, so runs spread over several rows would give
    // fewer than 12.
    EXPECT_EQ(trailedRuns, 12u);
    // Ticks at 60 s + k·600 s within the frames' span.
    ASSERT_EQ(report.periodTicks.size(), 12u);
    EXPECT_EQ(report.periodTicks.front(), at(60));
    EXPECT_EQ(report.periodTicks.back(), at(60 + 11 * 600));
    EXPECT_EQ(report.trailTop, 9);  // 0.98 quantile 8 + 0.5, rounded up
    // The last trailed frame is number 112, so this span ends before the sky span, which reaches
    // the last light at 7140 s.
    EXPECT_EQ(report.framesSpan, (DateRange{at(0), at(112 * 60)}));  // the trailed frames
    ASSERT_TRUE(report.light.has_value());
    EXPECT_EQ(report.light->domain, (ClosedRange{0, 1.05}));
    EXPECT_EQ(report.skySpan, (DateRange{at(0), at(7140)}));
    EXPECT_EQ(report.trackingSpan.lowerBound, at(0));
    EXPECT_FALSE(report.fieldTrack.empty());
}

TEST(StackReportTests, AFrameDatedFarAheadBoundsThePeriodTicks) {
    // The planted periodic night plus one light whose clock says 9999.
    StackRecord record = night(120);
    record.autoExcluded.emplace();
    for (int i = 0; i < 120; ++i)
        if (i % 10 < 3) (*record.autoExcluded)[record.lights[i]] = {QualityFlag::trailed};
    record.lights.push_back("/night/wrong-clock.fits");
    (*record.captures)["/night/wrong-clock.fits"].time = *IsoDate::parse("9999-12-31T23:00:00Z");
    const StackReport report(record, {});
    ASSERT_TRUE(report.periodic.has_value());
    EXPECT_EQ(report.periodic->periodSeconds, 600);
    // A tick every 600 s until the year 9999 would come to some 400 million entries, so the list
    // is cut at the maximum. The ticks kept are the earliest ones, which cover the real night.
    ASSERT_EQ(report.periodTicks.size(), static_cast<std::size_t>(PeriodicTrails::Rules::maximumTicks));
    EXPECT_EQ(report.periodTicks.front(), at(60));
    EXPECT_EQ(report.periodTicks[1], at(660));
}

TEST(StackReportTests, PeriodTicksStartAtTheFirstInstantNotBeforeTheFirstFrame) {
    const std::vector<Frame> frames = {test::frame("a", Status::stacked(), 1000),
                                       test::frame("b", Status::stacked(), 3000)};
    // The origin lies 10,000 periods before the first frame, yet no tick from before that frame
    // may appear.
    const PeriodicTrails::Fit farBefore{600, 0.9, at(-6e6), 0.25};  // instants at 150 + k·600
    EXPECT_EQ(StackReport::periodTicksOver(farBefore, frames),
              (std::vector<Date>{at(1350), at(1950), at(2550)}));
    const PeriodicTrails::Fit onFirst{600, 0.9, at(1000), 0};
    // A tick exactly on the first frame is kept; the one after 2800 s would be at 3400 s, past the
    // last frame.
    EXPECT_EQ(StackReport::periodTicksOver(onFirst, frames), (std::vector<Date>{at(1000), at(1600), at(2200), at(2800)}));
    EXPECT_TRUE(StackReport::periodTicksOver(std::nullopt, frames).empty());
}

TEST(StackReportTests, PolarAlignmentWithAbsurdMasterSizesStaysFinite) {
    // Field rotation of 60 arcmin per hour; sizes whose squares overflow 64-bit integers.
    StackRecord record = night(12);
    record.quality.emplace();
    for (int i = 0; i < 12; ++i) {
        FrameQuality quality;
        // The third value grows by one arcminute a frame, and the frames are a minute apart, which
        // makes 60 arcminutes per hour.
        quality.fieldMove = FrameQuality::FieldMove(0, 0, 1.0 * i);
        (*record.quality)[record.lights[i]] = quality;
    }
    record.masterWidth = std::numeric_limits<std::int64_t>::max();
    record.masterHeight = std::numeric_limits<std::int64_t>::max();
    const StackReport report(record, {});
    // The pointer refers to an element of the report's events, so it is valid as long as the
    // report lives unchanged.
    const Event* polar = nullptr;
    for (const auto& e : report.events)
        if (std::holds_alternative<Event::PolarAlignment>(e.kind)) polar = &e;
    ASSERT_NE(polar, nullptr);
    const auto& kind = std::get<Event::PolarAlignment>(polar->kind);
    // Half the diagonal of a square master, worked out in floating point because the squared sides
    // do not fit in an integer.
    const double radius = std::sqrt(2.0) * 0.5 * static_cast<double>(std::numeric_limits<std::int64_t>::max());
    EXPECT_NEAR(kind.arcminPerHour, 60, 1e-6);
    // The expected shift is the angle turned in one 300 s exposure, in radians, times the radius.
    // The ratio is compared with 1, because at this size neighbouring doubles lie much further
    // apart than 1e-9.
    EXPECT_NEAR(kind.cornerPixelsPerExposure / (std::numbers::pi / 180 * 300.0 / 3600 * radius), 1, 1e-9);

    // An ordinary master of 3000 × 2000 px: 1803 px out, 7.9 px per exposure.
    record.masterWidth = 3000;
    record.masterHeight = 2000;
    bool raised = false;
    // The loop binds to a data member of the temporary report, which keeps the report alive until
    // the loop ends.
    for (const auto& e : StackReport(record, {}).events)
        if (const auto* p = std::get_if<Event::PolarAlignment>(&e.kind)) {
            raised = true;
            EXPECT_NEAR(p->cornerPixelsPerExposure, std::numbers::pi / 180 * 300.0 / 3600 * std::hypot(3000, 2000) / 2, 1e-9);
        }
    // Without this check the test would pass if no polar alignment event were raised at all.
    EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace velnor
