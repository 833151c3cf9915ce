/*
 * Checks the timeline chart of a night's frames: which marks it draws and in what order, what its
 * legend lists, which frame a pointer position picks, and where bubble, hour labels and triangles
 * land. Most tests build a StackTimeline from the fixture's report, often after editing its
 * frames, and read back its layers, legend or time-sorted list. Tests that depend on geometry must
 * first show the widget at a fixed size through showAt, because plot positions and hour labels
 * follow from the laid-out width.
 */
#include "app/review/StackTimeline.hpp"

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "app/review/FrameBubble.hpp"
#include "app/review/HourLabels.hpp"
#include "app/review/ReviewCharts.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using testing::nightAt;
using testing::nightReport;
using Mark = StackReport::Mark;

// Keeps the order of the layers, so a comparison checks the stacking order as well as which marks
// occur.
std::vector<Mark> layerMarks(const StackTimeline& timeline) {
    std::vector<Mark> marks;
    for (const auto& layer : timeline.layers()) marks.push_back(layer.mark);
    return marks;
}

// The search is recursive and takes in the trail caption too, which is why each expected list ends
// in "Trail (px)".
QStringList legendTexts(const StackTimeline& timeline) {
    QStringList texts;
    for (const QLabel* label : timeline.legend()->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// May be called again on a timeline already shown, to give it a new size. The ASSERT ends only
// this helper, not the calling test, so a caller goes on after a failed exposure. The short wait
// lets pending layout and paint events run before positions are read.
void showAt(StackTimeline& timeline, int width, int height = 230) {
    timeline.setFixedSize(width, height);
    timeline.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&timeline));
    QTest::qWait(30);
}

// Rounds to a whole pixel, so checks against it allow a tolerance of 1. The default trail of 0
// gives a point on the zero line, enough where only the x position matters.
QPoint at(const TimelineChart& chart, Date time, double trail = 0) {
    return chart.position({chartMilliseconds(time), trail}).toPoint();
}

TEST(MarkStyle, DrawAndLegendOrders) {
    const std::vector<Mark> problems{Mark::problem(QualityFlag::soft),       Mark::problem(QualityFlag::trailed),
                                     Mark::problem(QualityFlag::fewStars),   Mark::problem(QualityFlag::background),
                                     Mark::problem(QualityFlag::dim),        Mark::problem(QualityFlag::unevenSky)};
    std::vector<Mark> order{Mark::leftOutByYou(), Mark::stacked()};
    order.insert(order.end(), problems.begin(), problems.end());
    order.push_back(Mark::noStars());
    EXPECT_EQ(MarkStyle::order(), order);
    // The two orders differ only in their first two entries: frames left out by the user are drawn
    // before the stacked ones, but the legend names "Stacked" first.
    std::swap(order[0], order[1]);
    EXPECT_EQ(MarkStyle::legendOrder(), order);
    const QPalette palette;
    EXPECT_EQ(MarkStyle::color(Mark::problem(QualityFlag::dim), palette), MarkStyle::color(QualityFlag::dim, palette));
    // QColor stores alpha as an integer, so 0.85 comes back only approximately.
    EXPECT_NEAR(MarkStyle::color(Mark::stacked(), palette).alphaF(), 0.85, 0.01);
    EXPECT_EQ(MarkStyle::color(Mark::none(), palette).alpha(), 0);
    EXPECT_EQ(MarkStyle::dotDiameter(Mark::stacked()), 4);
    EXPECT_EQ(MarkStyle::dotDiameter(Mark::leftOutByYou()), 3.5);
    EXPECT_EQ(MarkStyle::dotDiameter(Mark::noStars()), 5);
}

TEST(StackTimeline, NightDrawsItsFramesInLayersAndListsTheMarksThatOccur) {
    const StackReport report = nightReport();
    StackTimeline timeline(report);
    // Layers follow the drawing order and present() the legend order, so the same five marks are
    // expected twice with the first two swapped. Marks that no frame has, such as uneven sky, get
    // neither a layer nor a legend entry.
    EXPECT_EQ(layerMarks(timeline),
              (std::vector<Mark>{Mark::leftOutByYou(), Mark::stacked(), Mark::problem(QualityFlag::soft),
                                 Mark::problem(QualityFlag::trailed), Mark::problem(QualityFlag::dim)}));
    std::size_t drawn = 0;
    for (const auto& layer : timeline.layers()) {
        EXPECT_FALSE(layer.frames.empty());
        drawn += layer.frames.size();
    }
    EXPECT_EQ(drawn, 59u);  // the frame without stars has no trail
    EXPECT_EQ(timeline.present(),
              (std::vector<Mark>{Mark::stacked(), Mark::leftOutByYou(), Mark::problem(QualityFlag::soft),
                                 Mark::problem(QualityFlag::trailed), Mark::problem(QualityFlag::dim)}));
    ASSERT_EQ(timeline.timeline().size(), 59u);
    EXPECT_TRUE(std::is_sorted(timeline.timeline().begin(), timeline.timeline().end(),
                               [](const auto& a, const auto& b) { return a.time < b.time; }));
    EXPECT_EQ(legendTexts(timeline), (QStringList{"Stacked", "Left out by you", "Soft stars", "Trailed stars",
                                                  "Sky not visible", "Trail (px)"}));
}

TEST(StackTimeline, TheLegendCountsTheUnreadableFramesThatHaveNoPlaceOnTheChart) {
    StackReport report = nightReport();
    report.unreadableLights = {{"/night/cut.fits", "The file ends inside its data."},
                               {"/night/notes.fits", "It is not a FITS file."}};
    StackTimeline timeline(report);
    EXPECT_EQ(legendTexts(timeline), (QStringList{"Stacked", "Left out by you", "Soft stars", "Trailed stars",
                                                  "Sky not visible", "2 unreadable", "Trail (px)"}));
    const auto* entry = timeline.legend()->findChild<QLabel*>("unreadableEntry");
    ASSERT_NE(entry, nullptr);
    // One line per file, with the folder dropped and the reason after the file name.
    EXPECT_EQ(entry->toolTip(), "cut.fits: The file ends inside its data.\nnotes.fits: It is not a FITS file.");
}

TEST(StackTimeline, EqualTimesKeepReportOrderAndEarlierTrailsAreDrawn) {
    StackReport report = nightReport();
    report.frames.resize(3);
    // Two frames now share one time, so the sort by time must be stable to keep frame 1 ahead of
    // frame 2.
    report.frames[1].time = report.frames[2].time;
    // A frame the user unchecked after an earlier verdict, with only that verdict's trail.
    report.frames[2].trail.reset();
    report.frames[2].status = StackReport::Status::unchecked();
    report.frames[2].earlier = StackReport::EarlierVerdict(QualityFlag::soft, 1, 4.5);
    StackTimeline timeline(report);
    ASSERT_EQ(timeline.timeline().size(), 3u);
    EXPECT_EQ(timeline.timeline()[1].frame.id(), report.frames[1].id());
    EXPECT_EQ(timeline.timeline()[2].frame.id(), report.frames[2].id());
    // Frame 2 is unchecked and has no trail of its own, yet it is drawn as soft: both its mark and
    // its place on the chart come from the earlier verdict.
    EXPECT_EQ(layerMarks(timeline), (std::vector<Mark>{Mark::stacked(), Mark::problem(QualityFlag::soft)}));
}

// The expected indices fit one rule: take the first entry not earlier than the time and the entry
// before it, and pick the nearer, with a tie going to the later one. For 23.49 these are index 3
// at 24, 0.51 away, and index 2 at 23, 0.49 away, so 2 wins. For exactly 23 the first entry not
// earlier is index 1, already at distance 0.
TEST(StackTimeline, NearestFrameInTime) {
    StackReport report = nightReport();
    report.frames.resize(4);
    report.frames[0].time = nightAt(22);
    report.frames[1].time = nightAt(23);
    report.frames[2].time = nightAt(23);
    report.frames[3].time = nightAt(24);
    StackTimeline timeline(report);
    struct Case {
        double hours;
        std::size_t index;
    };
    const std::vector<Case> cases{
        {20, 0},      // before the first: the first
        {22, 0},      {22.4, 0},
        {22.5, 1},    // midway: the later
        {22.6, 1},    {23, 1},  // equal times: the first of them in report order
        {23.5, 3},    // midway again
        {23.49, 2},   // the nearer of two equal times is the later one in the list
        {30, 3},      // after the last: the last
    };
    for (const Case& c : cases)
        EXPECT_EQ(StackTimeline::nearestIndex(timeline.timeline(), nightAt(c.hours)), c.index) << c.hours;
    EXPECT_EQ(StackTimeline::nearestIndex({}, nightAt(22)), std::nullopt);
}

// The bubble is 150 wide and sits 8 from the cursor. At 242 it spans 250 to 400 and still fits a
// plot 400 wide; at 243 it would end at 401, so it flips to 243 - 8 - 150 = 85.
TEST(StackTimeline, BubbleFlipsLeftOnlyPastThePlotsRightEdge) {
    EXPECT_EQ(TimelineChart::bubbleLeft(100, 400), 108);
    EXPECT_EQ(TimelineChart::bubbleLeft(242, 400), 250);  // ends exactly on the edge
    EXPECT_EQ(TimelineChart::bubbleLeft(243, 400), 85);
    EXPECT_EQ(TimelineChart::bubbleLeft(10, 100), -148);  // nothing keeps it inside the left edge
}

TEST(StackTimeline, HoverShowsTheCursorAndBubbleOfTheNearestFrame) {
    const StackReport report = nightReport();
    StackTimeline timeline(report);
    showAt(timeline, 760);
    TimelineChart& chart = *timeline.chart();
    const QRectF plot = chart.plotRect();
    ASSERT_GT(plot.width(), 600);
    // Frame 1 is stacked; the pointer a little after it, high above the plot, still picks it.
    const StackReport::Frame& frame = report.frames[1];
    const QPoint point = at(chart, *frame.time) + QPoint(2, 0);
    // The pointer's y is 2, far from the dot, because only the horizontal distance counts in
    // choosing the frame.
    QTest::mouseMove(chart.viewport(), QPoint(point.x(), 2));
    ASSERT_TRUE(timeline.hovered().has_value());
    EXPECT_EQ(timeline.hovered()->frame.id(), frame.id());
    // The hovered x is measured from the plot's left edge, while position() includes that edge, so
    // it is added before comparing.
    const double x = plot.left() + timeline.hovered()->x;
    EXPECT_NEAR(x, chart.position({chartMilliseconds(*frame.time), 0}).x(), 0.01);
    ASSERT_NE(chart.bubble(), nullptr);
    EXPECT_EQ(chart.bubble()->lines(), (QStringList{"21:06:06", "trail 2.3 px", "Stacked"}));
    EXPECT_EQ(chart.bubble()->width(), 150);
    EXPECT_NEAR(chart.bubble()->x(), x + 8, 1);
    EXPECT_NEAR(chart.bubble()->y(), plot.top(), 1);
    testing::saveScreenshot(timeline, "review_timeline_bubble");

    // Near the right end the bubble sits left of the cursor.
    const QPoint late = at(chart, *report.frames[58].time);
    QTest::mouseMove(chart.viewport(), late);
    ASSERT_TRUE(timeline.hovered().has_value());
    EXPECT_EQ(timeline.hovered()->frame.id(), report.frames[58].id());
    // 158 is the bubble's width of 150 plus the gap of 8, now on the other side of the cursor.
    EXPECT_NEAR(chart.bubble()->x(), plot.left() + timeline.hovered()->x - 158, 1);
    EXPECT_EQ(chart.bubble()->lines().last(), "Left out by you");
    testing::saveScreenshot(timeline, "review_timeline_bubble_flipped");

    // Leaving the chart clears the cursor and the bubble.
    QEvent leave(QEvent::Leave);
    // The leave event is sent by hand to the viewport, the same widget that receives the mouse
    // moves.
    QApplication::sendEvent(chart.viewport(), &leave);
    EXPECT_FALSE(timeline.hovered().has_value());
    EXPECT_EQ(chart.bubble(), nullptr);
}

// Loose bounds instead of one exact colour, since antialiased edges blend with the background.
bool reddish(QRgb pixel) { return qRed(pixel) > 180 && qGreen(pixel) < 120 && qBlue(pixel) < 120; }

TEST(StackTimeline, LongTrailsAreTrianglesOnTheTopLine) {
    const StackReport report = nightReport();
    StackTimeline timeline(report);
    showAt(timeline, 760);
    const QImage image = timeline.chart()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (int i : {10, 20, 40}) {
        // Asking for the position at trailTop gives the top line itself, where these frames'
        // markers are expected however long their trails are.
        const QPoint centre = at(*timeline.chart(), *report.frames[static_cast<std::size_t>(i)].time, report.trailTop);
        EXPECT_NEAR(centre.y(), timeline.chart()->plotRect().top(), 1);
        // One red pixel in the 3 by 3 patch is enough, which absorbs the rounding of the centre.
        bool red = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) red = red || reddish(image.pixel(centre + QPoint(dx, dy)));
        EXPECT_TRUE(red) << i;
    }
    // The top line holds no dot where no trail reaches it.
    const QPoint quiet = at(*timeline.chart(), *report.frames[30].time, report.trailTop);
    for (int dx = -1; dx <= 1; ++dx) EXPECT_FALSE(reddish(image.pixel(quiet + QPoint(dx, 0))));
}

TEST(StackTimeline, HourLabelsFollowTheChartWidth) {
    const StackReport report = nightReport();
    StackTimeline timeline(report);
    // Before the first showing there is no laid-out width to choose labels for, so the list is
    // empty.
    EXPECT_TRUE(timeline.hourLabelTimes().empty());
    for (int width : {760, 260}) {
        showAt(timeline, width);
        // The usable width is the chart's less the gutter and 6, the 3 points kept free at each
        // end of the plot.
        EXPECT_EQ(timeline.hourLabelTimes(),
                  HourLabels::times(report.framesSpan, width - TimelineChart::gutter - 6, report.timeZone))
            << width;
    }
    // Applies to the last width of the loop, 260.
    EXPECT_EQ(timeline.hourLabelTimes().size(), 3u);
    // The span fills the plot less 3 points at each end.
    const QRectF plot = timeline.chart()->plotRect();
    EXPECT_NEAR(at(*timeline.chart(), report.framesSpan.lowerBound).x(), plot.left() + 3, 1);
    EXPECT_NEAR(at(*timeline.chart(), report.framesSpan.upperBound).x(), plot.right() - 3, 1);
}

TEST(StackTimeline, NightsWithoutEnoughFramesDrawWithoutLabelsOrGuesses) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Under the leak checker, Qt Charts' scene leaves a cycle of its own text
    // items behind for a chart without dots; nothing of ours is in it.
    __lsan::ScopedDisabler chartsKeepTheirItems;
#endif
#endif
    struct Case {
        const char* name;
        int frames;
    };
    for (const Case c : {Case{"none", 0}, Case{"one", 1}}) {
        StackReport report = nightReport();
        report.frames.resize(static_cast<std::size_t>(c.frames));
        // One frame gives a span of zero length, the case where scaling time to width could divide
        // by zero. The checks for a finite x and a point inside the plot below guard against that.
        report.framesSpan = c.frames == 0 ? DateRange{} : DateRange{nightAt(21), nightAt(21)};
        StackTimeline timeline(report);
        showAt(timeline, 500);
        EXPECT_TRUE(timeline.hourLabelTimes().empty()) << c.name;
        TimelineChart& chart = *timeline.chart();
        // Both edges and the middle: a single frame is the nearest one from anywhere, while an
        // empty night never has one to hover.
        for (int x : {1, chart.width() / 2, chart.width() - 2}) {
            QTest::mouseMove(chart.viewport(), QPoint(x, chart.height() / 2));
            EXPECT_EQ(timeline.hovered().has_value(), c.frames == 1) << c.name << x;
        }
        if (c.frames == 1) {
            ASSERT_NE(chart.bubble(), nullptr);
            EXPECT_TRUE(std::isfinite(timeline.hovered()->x));
            EXPECT_TRUE(chart.plotRect().contains(at(chart, nightAt(21), 1)));
        } else {
            EXPECT_EQ(legendTexts(timeline), QStringList{"Trail (px)"});
        }
    }
}

TEST(StackTimeline, LegendWrapsWhenNarrowWithTheCaptionAtTheTopRight) {
    const StackReport report = nightReport();
    StackTimeline timeline(report);
    showAt(timeline, 760);
    const QWidget* entries = timeline.legend()->findChild<QWidget*>("legendEntries");
    ASSERT_NE(entries, nullptr);
    // Must be read before the second showAt, which narrows this same widget.
    const int oneLine = entries->height();
    testing::saveScreenshot(timeline, "review_timeline_legend");
    showAt(timeline, 330, 300);
    QTest::qWait(30);
    // More than twice the single-line height means that the entries wrapped onto at least a third
    // line.
    EXPECT_GT(entries->height(), oneLine * 2);
    const QLabel* caption = timeline.legend()->findChild<QLabel*>("trailCaption");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->y(), entries->y());
    // QRect::right() is left + width - 1, so a caption flush with the legend's edge ends at width
    // - 1.
    EXPECT_NEAR(caption->geometry().right(), timeline.legend()->width() - 1, 1);
    testing::saveScreenshot(timeline, "review_timeline_legend_narrow");
}

}  // namespace
}  // namespace velnor::app
