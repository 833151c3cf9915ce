/*
 * Builds tiles, count rows and charts from a synthetic night report and reads back their texts,
 * sizes and pixels. Each test starts from a fresh report and alters the fields it is about, so the
 * expected figures follow from that night's 60 frames plus the change. The tile tests cover which
 * tiles appear and what their figures and footers say; the row tests cover how frames are divided
 * into counts. The chart tests render a widget, use its own mapping from time and value to
 * position, and compare pixels there with a nearby background pixel.
 */
#include "app/review/ReviewTiles.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "app/review/ReviewCharts.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using testing::nightAt;
using testing::nightReport;

// Keeps the order of the tiles, so a comparison with a list checks their number and sequence as
// well as their names.
QStringList titles(const ReviewTiles& tiles) {
    QStringList result;
    for (const ReviewTile* tile : tiles.tiles()) result << tile->shownTitle();
    return result;
}

TEST(ReviewTiles, NightShowsThreeTilesWithTheirFiguresAndFooters) {
    const StackReport report = nightReport();
    ReviewTiles tiles(report);
    tiles.setFixedWidth(900);
    tiles.show();
    QTest::qWait(50);
    ASSERT_EQ(titles(tiles), (QStringList{"TRACKING", "SKY", "STACKED"}));
    const auto& t = tiles.tiles();
    EXPECT_EQ(t[0]->hero(), QString::fromUtf8("\u00B16 px"));
    EXPECT_EQ(t[0]->footer(), "3 frames trailed");
    EXPECT_NE(qobject_cast<WobbleChart*>(t[0]->picture()), nullptr);
    // With 4 dim lights among 60, 56 / 60 = 93.3 %, which is shown as 93.
    EXPECT_EQ(t[1]->hero(), "93 % clear");
    EXPECT_EQ(t[1]->footer(), QString::fromUtf8("cloud 23:30\u201300:00"));
    EXPECT_NE(qobject_cast<LightChart*>(t[1]->picture()), nullptr);
    // 45 stacked of 60 is 75 %.
    EXPECT_EQ(t[2]->hero(), "75 % stacked");
    // A blank footer is a single space, not an empty string, so comparisons have to expect the
    // space.
    EXPECT_EQ(t[2]->footer(), " ");
    auto* rows = qobject_cast<StackedRows*>(t[2]->picture());
    ASSERT_NE(rows, nullptr);
    // The 13 are 5 soft, 4 dim and 3 trailed frames plus the one skipped for having no stars. The
    // two frames unchecked by eye have their own row, and 45 + 13 + 2 makes 60.
    EXPECT_EQ(rows->rows(), (std::vector<StackedRows::Row>{{"stacked", 45}, {"left out", 13}, {"left out by you", 2}}));
    // The tiles share the row's width.
    EXPECT_NEAR(t[0]->width(), t[2]->width(), 2);
    EXPECT_EQ(t[0]->picture()->parentWidget()->height(), 52);
    EXPECT_EQ(t[1]->picture()->parentWidget()->height(), 52);
    testing::saveScreenshot(tiles, "review_tiles_night");
}

TEST(ReviewTiles, HeroFiguresShowWholeInTheirNaturalSize) {
    const StackReport report = nightReport();
    ReviewTiles tiles(report);
    tiles.show();
    // No width is imposed here, so the row takes the size its contents ask for.
    tiles.adjustSize();
    QTest::qWait(50);
    for (const ReviewTile* tile : tiles.tiles()) {
        // Any label will do as a start; the loop below replaces it with the one whose text is the
        // hero figure.
        const auto* hero = tile->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively);
        ASSERT_NE(hero, nullptr);
        for (const QLabel* label : tile->findChildren<QLabel*>())
            if (label->text() == tile->hero()) hero = label;
        // The label must be at least as wide as its text, or the figure would be cut off.
        EXPECT_GE(hero->width(), hero->fontMetrics().horizontalAdvance(tile->hero())) << tile->hero().toStdString();
        // Takes the right end of the text, not of the label, and maps it into the tile's
        // coordinates so that it can be held against the 16 px margin.
        const QPoint right = hero->mapTo(tile, QPoint(hero->fontMetrics().horizontalAdvance(tile->hero()), 0));
        EXPECT_LE(right.x(), tile->width() - 16) << tile->hero().toStdString();
    }
    testing::saveScreenshot(tiles, "review_tiles_natural");
}

TEST(ReviewTiles, TilesFollowWhatTheReportHolds) {
    struct Case {
        bool track;
        bool light;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {false, false, {"STACKED"}},
        {true, false, {"TRACKING", "STACKED"}},
        {false, true, {"SKY", "STACKED"}},
    };
    for (const Case& c : cases) {
        // A new report for each case, so that what one case clears is still there for the next.
        StackReport report = nightReport();
        // Without a field track there is no tracking tile, and without a light series no sky tile.
        // The stacked tile depends on neither.
        if (!c.track) report.fieldTrack.clear();
        if (!c.light) report.light.reset();
        ReviewTiles tiles(report);
        EXPECT_EQ(titles(tiles), c.expected) << c.track << c.light;
    }
}

TEST(ReviewTiles, SteadyNightWithoutCloudsAndFramesHasBlankFootersAndNoPercentages) {
    StackReport report = nightReport();
    report.summary.mount.value = NightSummary::Mount::Steady{};
    report.summary.cloudSpans.clear();
    report.summary.reasons.clear();
    // With both counts zero the share would be 0 / 0; the tile has to show 0 %.
    report.stackedCount = 0;
    report.totalCount = 0;
    ReviewTiles tiles(report);
    ASSERT_EQ(tiles.tiles().size(), 3u);
    for (const ReviewTile* tile : tiles.tiles()) EXPECT_EQ(tile->footer(), " ") << tile->shownTitle().toStdString();
    EXPECT_EQ(tiles.tiles()[2]->hero(), "0 % stacked");
}

// The Sky tile's percentage: of the lights whose sky was measured, the dim
// ones; lights whose sky has no value are named apart and counted neither way.
TEST(ReviewTiles, SkyIsClearByTheLightsWhoseSkyWasMeasured) {
    using Status = StackReport::Status;
    /// A night of lights: each with its status, light value and whether its sky was measured.
    struct Light {
        Status status;
        std::optional<double> light;
        // Kept apart from the light value: a trailed light can have no value and still count as
        // measured.
        bool measured;
        int count;
    };
    struct Case {
        const char* name;
        std::vector<Light> lights;
        // Unreadable lights have no frame in the report; they enter through the summary and the
        // total count.
        std::int64_t unreadable;
        QString hero;
        QString footer;
    };
    // In the first case 13 lights are measured and none is dim, which gives 100 %; the unchecked
    // and the unreadable light make up the 2 not measured. In the second case 2 of 12 are dim, and
    // 10 / 12 = 83.3 % is shown as 83.
    const std::vector<Case> cases{
        {"cloudless with trailed frames",
         {{Status::stacked(), 1.0, true, 10},
          {Status::leftOut(QualityFlag::trailed), std::nullopt, true, 2},
          {Status::leftOut(QualityFlag::background), std::nullopt, true, 1},
          {Status::unchecked(), std::nullopt, false, 1}},
         1,
         "100 % clear",
         "2 not measured: left out by you (1), unreadable (1)"},
        {"with dim frames",
         {{Status::stacked(), 1.0, true, 8},
          {Status::leftOut(QualityFlag::dim), 0.3, true, 2},
          {Status::leftOut(QualityFlag::soft), std::nullopt, true, 2}},
         0,
         "83 % clear",
         " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackReport report = nightReport();
        // Only the frames are replaced. The night's field track and light series stay, which is
        // why three tiles are still expected.
        report.frames.clear();
        int i = 0;
        std::map<QualityFlag, std::int64_t> gate;
        for (const Light& light : c.lights)
            for (int k = 0; k < light.count; ++k, ++i) {
                StackReport::Frame frame("/night/l" + std::to_string(i) + ".fits", nightAt(21.0 + 0.1 * i), 120.0,
                                         400.0, std::nullopt, std::nullopt, std::nullopt, light.light, light.status,
                                         std::nullopt);
                frame.skyMeasured = light.measured;
                // Stacked and unchecked lights carry no flag here and add nothing to the tally,
                // from which the summary's reasons are built below.
                if (const auto flag = light.status.flag()) ++gate[*flag];
                report.frames.push_back(frame);
            }
        // A new summary also drops the night's cloud span, so no cloud text appears in the
        // expected footers.
        report.summary = NightSummary();
        for (const auto& [flag, n] : gate) report.summary.reasons.push_back({flag, n, 0});
        // Set in both cases although the second has no unchecked light. Its blank footer shows
        // that this count alone does not make a light "not measured".
        report.summary.uncheckedCount = report.summary.uncheckedByEyeCount = 1;
        report.summary.unreadableCount = c.unreadable;
        // The counter has run over the readable lights, so the first case totals 14 + 1 = 15 and
        // the second 12.
        report.totalCount = i + c.unreadable;
        ReviewTiles tiles(report);
        ASSERT_EQ(titles(tiles), (QStringList{"TRACKING", "SKY", "STACKED"}));
        EXPECT_EQ(tiles.tiles()[1]->hero(), c.hero);
        EXPECT_EQ(tiles.tiles()[1]->footer(), c.footer);
    }
}

TEST(StackedRows, LeftOutByYouRowOnlyWhenTheUserUncheckedFrames) {
    StackReport report = nightReport();
    report.summary.uncheckedByEyeCount = 0;
    report.summary.uncheckedCount = 0;
    // The left-out row stays at 13 although 60 − 45 is now 15: it follows the gate's reasons and
    // the skipped count, not the difference between total and stacked.
    EXPECT_EQ(StackedRows::rowsOf(report), (std::vector<StackedRows::Row>{{"stacked", 45}, {"left out", 13}}));
    report.summary.uncheckedByEyeCount = 1;
    EXPECT_EQ(StackedRows::rowsOf(report),
              (std::vector<StackedRows::Row>{{"stacked", 45}, {"left out", 13}, {"left out by you", 1}}));
}

TEST(StackedRows, UnreadableFramesAreCountedApartWithTheirReasonsOnHover) {
    StackReport report = nightReport();
    report.unreadableLights = {{"/night/cut.fits", "The file ends inside its data."},
                               {"/night/notes.fits", "It is not a FITS file."}};
    report.summary.unreadableCount = 2;
    // Unreadable files count towards the total, 60 + 2, but have no entry among the frames.
    report.totalCount = 62;
    // Each reason is led by the bare file name without its folder, one file to a line.
    const std::string reasons = "cut.fits: The file ends inside its data.\nnotes.fits: It is not a FITS file.";
    StackedRows rows(report);
    EXPECT_EQ(rows.rows(), (std::vector<StackedRows::Row>{
                               {"stacked", 45, {}}, {"left out", 13, {}}, {"unreadable", 2, reasons},
                               {"left out by you", 2, {}}}));
    // The labels are found by object name, which is the row's own name.
    const auto* label = rows.findChild<QLabel*>("unreadable");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->toolTip().toStdString(), reasons);
    EXPECT_TRUE(rows.findChild<QLabel*>("left out")->toolTip().isEmpty());
}

TEST(StackedRows, LightsOfAnotherSizeAreCountedWithTheirReasonNotAsLeftOutByYou) {
    StackReport report = nightReport();
    // One of the two unchecked lights was left out for its size.
    report.frames.erase(report.frames.begin() + 57);
    report.otherSizeLights = {{"/night/small.fits", "400x300 pixels, unlike the other lights' 800x600"}};
    // One of the two unchecked lights changes group, so both unchecked counts fall to 1 and the
    // other-size count rises to 1. The sum remains 45 + 13 + 1 + 1 = 60.
    report.summary.uncheckedByEyeCount = 1;
    report.summary.uncheckedCount = 1;
    report.summary.otherSizeCount = 1;
    const std::string reason = "small.fits: 400x300 pixels, unlike the other lights' 800x600";
    StackedRows rows(report);
    EXPECT_EQ(rows.rows(), (std::vector<StackedRows::Row>{
                               {"stacked", 45, {}}, {"left out", 13, {}}, {"other size", 1, reason},
                               {"left out by you", 1, {}}}));
    EXPECT_EQ(rows.findChild<QLabel*>("other size")->toolTip().toStdString(), reason);
    // In the Sky footer it is named with its reason among the lights whose sky has no value.
    ReviewTiles tiles(report);
    EXPECT_EQ(tiles.tiles()[1]->footer(), QString::fromUtf8("cloud 23:30\u201300:00 \u00B7 1 not measured: other size (1)"));
}

// ---- Charts ----

QImage render(QWidget& chart, int width = 300, int height = 52) {
    chart.resize(width, height);
    chart.show();
    // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns an image.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&chart));
    QTest::qWait(50);
    // A fixed pixel format keeps the colour comparisons independent of the format that the grab
    // delivers.
    return chart.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Adds up the differences of the three colour channels and ignores alpha. A change of 8 in each
// gives 24 and still counts as equal; 9 in each gives 27 and differs, so faint antialiasing is
// tolerated.
bool differs(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24;
}

TEST(WobbleChart, TrailedFrameRuleSpansThePlotHeightAtItsTime) {
    StackReport report = nightReport();
    // With the track and the ticks gone, nothing of theirs can be mistaken for the rule of a
    // trailed frame.
    report.fieldTrack.clear();
    report.periodTicks.clear();
    WobbleChart chart(report);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    ASSERT_GT(plot.height(), 40);
    const StackReport::Frame& trailed = report.frames[20];
    ASSERT_TRUE(trailed.isTrailed());
    const int x = static_cast<int>(std::floor(chart.position({chartMilliseconds(*trailed.time), 0}).x()));
    // In a 300 px chart the frames stand about 5 px apart and the next trailed one is frame 40, so
    // 6 px to the right there is no other rule.
    const QRgb background = image.pixel(x + 6, static_cast<int>(plot.top()) + 3);
    for (int y : {static_cast<int>(plot.top()) + 1, static_cast<int>(plot.center().y()) + 5,
                  static_cast<int>(plot.bottom()) - 2}) {
        bool red = false;
        // The line's position is fractional, so its colour may land in a neighbouring column; one
        // reddish pixel of the three is enough.
        for (int dx : {-1, 0, 1}) {
            const QRgb pixel = image.pixel(x + dx, y);
            red = red || (differs(pixel, background) && qRed(pixel) > qBlue(pixel) + 10);
        }
        EXPECT_TRUE(red) << "y " << y;
    }
    testing::saveScreenshot(chart, "review_wobble_rules");
}

TEST(WobbleChart, PeriodTicksStandOnTheBottomEdgeInsideTheSpanOnly) {
    StackReport report = nightReport();
    report.fieldTrack.clear();
    report.frames.clear();
    report.trackingSpan = {nightAt(22), nightAt(26)};
    // The first and last tick lie half an hour outside the span of 22:00 to 02:00. The middle one,
    // at 24:00, falls at the centre of the plot.
    report.periodTicks = {nightAt(21.5), nightAt(24), nightAt(26.5)};
    WobbleChart chart(report);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    // Two pixels above the rounded-up bottom edge, which is low enough to cross a tick 5 points
    // high.
    const int bottom = static_cast<int>(std::ceil(plot.bottom())) - 2;
    const int inside = static_cast<int>(std::round(chart.position({chartMilliseconds(nightAt(24)), 0}).x()));
    const QRgb background = image.pixel(inside + 20, bottom);
    bool marked = false;
    // A thin line centred on a pixel boundary may colour the column on either side of it.
    for (int dx : {-1, 0}) marked = marked || differs(image.pixel(inside + dx, bottom), background);
    EXPECT_TRUE(marked);
    // Above the 5-point tick the column is empty again.
    EXPECT_FALSE(differs(image.pixel(inside, bottom - 8), background));
    // The ticks outside the span are not drawn at the plot's ends.
    for (int x : {1, image.width() - 2}) EXPECT_FALSE(differs(image.pixel(x, bottom), background)) << x;
}

TEST(LightChart, SegmentsAreNeverJoined) {
    NightSeries series;
    series.domain = StackReport::Rules::lightDomain;
    for (int i = 0; i <= 10; ++i) {
        // Leaves out 23:00 to 24:00. Segment 0 runs from 21:00 to 22:30 and segment 1 from 24:30
        // to 26:00, so 23:30 is the middle of the gap.
        if (i >= 4 && i <= 6) continue;
        series.samples.push_back({nightAt(21 + i * 0.5), 0.9, i < 4 ? 0 : 1});
    }
    LightChart chart(series, {nightAt(21), nightAt(26)});
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    const int gap = static_cast<int>(std::round(chart.position({chartMilliseconds(nightAt(23.5)), 0}).x()));
    const int filled = static_cast<int>(std::round(chart.position({chartMilliseconds(nightAt(22)), 0}).x()));
    const int lineY = static_cast<int>(std::round(chart.position({0, 0.9}).y()));
    const QRgb background = image.pixel(gap, static_cast<int>(plot.top()) + 1);
    // First makes sure that the line is drawn at this height inside a segment; otherwise an empty
    // gap would prove nothing.
    EXPECT_TRUE(differs(image.pixel(filled, lineY), background));
    // Runs from just above the line down to the plot's bottom, so that neither a joining line nor
    // a fill beneath it goes unnoticed.
    for (int y = lineY - 2; y < plot.bottom() - 1; ++y) EXPECT_FALSE(differs(image.pixel(gap, y), background)) << y;
    testing::saveScreenshot(chart, "review_light_segments");
}

TEST(WobbleChart, SamplesBeyondTheTopAreClippedAndTheRangeStaysFixed) {
    StackReport report = nightReport();
    report.fieldTop = 1;
    // The middle sample is 50 times the top value. Were the range fitted to the data, the value 1
    // would no longer map to the upper edge.
    report.fieldTrack = {{nightAt(21), 0, 0}, {nightAt(24), 50, 0}, {nightAt(27), 0, 0}};
    report.trackingSpan = {nightAt(21), nightAt(27)};
    WobbleChart chart(report);
    render(chart);
    const QRectF plot = chart.plotRect();
    // y = ±fieldTop sit on the plot's edges whatever the data.
    EXPECT_NEAR(chart.position({chartMilliseconds(nightAt(24)), 1}).y(), plot.top(), 1);
    EXPECT_NEAR(chart.position({chartMilliseconds(nightAt(24)), -1}).y(), plot.bottom(), 1);
}

TEST(WobbleChart, ZeroLengthSpanStillDraws) {
    StackReport report = nightReport();
    report.fieldTrack = {{nightAt(22), 1, 0}};
    // Start and end are equal, so dividing by the span's length would give no finite position.
    report.trackingSpan = {nightAt(22), nightAt(22)};
    WobbleChart chart(report);
    render(chart);
    const QPointF at = chart.position({chartMilliseconds(nightAt(22)), 0});
    EXPECT_TRUE(std::isfinite(at.x()));
    EXPECT_TRUE(chart.plotRect().contains(at));
}

}  // namespace
}  // namespace velnor::app
