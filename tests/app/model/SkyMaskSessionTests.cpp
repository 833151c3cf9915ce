/*
 * Tests the editing session for a sky mask, from the report helpers it builds on to picks computed
 * in the background. A session starts from the automatic suggestion or from the recipe's own
 * marks, and strokes, clearing, filling or a finished pick then change the samples, from which the
 * selected boxes follow. Strokes need a begin before they can continue. Picks finish
 * asynchronously and are delivered through the event loop, so those tests wait before checking,
 * and they make sure that results from an older sensitivity, a replaced report or a destroyed
 * session have no effect.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "app/model/SkyMaskSession.hpp"
#include "tests/app/model/SkyMaskTestSupport.hpp"

namespace velnor::app {
namespace {

using namespace velnor::app::testing;

// Marks count only when the recipe is flagged as made by hand; without that flag a session opens
// on the suggestion and ignores them.
Recipe byHand(std::vector<SkySample> samples) {
    Recipe recipe;
    recipe.removeGradient = true;
    recipe.skyMaskByHand = true;
    recipe.skySamples = std::move(samples);
    return recipe;
}

// A std::set iterates in ascending order, so the vector lists the boxes in report order, as the
// expected samples need.
std::vector<int> ascending(const std::set<int>& indices) { return {indices.begin(), indices.end()}; }

// Waiting runs the event loop, which lets a finished pick reach the session. A timeout after 10
// seconds records a fatal failure but returns only from this helper, so the calling test goes on.
void waitForPick(const SkyMaskSession& session) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session.pickPending(); }, 10000));
}

TEST(SampleReportOperationsTest, SuggestionIsObjectBoxesAtTheirIntegerCentres) {
    SampleReport report = gridReport(3, 1, 101, {0, 2});
    report.boxes[1].status = SampleStatus::forcedObject;  // the shown status does not count
    report.boxes[2].automaticStatus = SampleStatus::object;
    // A side of 101 has the integer centre 50, and box 2 starts at 202, so its centre is 252. Box
    // 1 is missing because only the automatic status is consulted.
    EXPECT_EQ(automaticNebulaBoxes(report),
              (std::vector<SkySample>{{50, 50, SkySample::Kind::object}, {252, 50, SkySample::Kind::object}}));
    EXPECT_TRUE(automaticNebulaBoxes(SampleReport::empty).empty());
}

TEST(SampleReportOperationsTest, IsAutomaticComparesPointsOnly) {
    const SampleReport report = gridReport(4, 2, 100, {1, 6});
    const auto suggestion = automaticNebulaBoxes(report);
    auto reordered = std::vector<SkySample>{suggestion[1], suggestion[0]};
    auto repeated = std::vector<SkySample>{suggestion[0], suggestion[1], suggestion[0]};
    auto otherKind = suggestion;
    otherKind[0].kind = SkySample::Kind::sky;
    auto extra = suggestion;
    extra.push_back(SkySample{5, 5, SkySample::Kind::object});

    // The report member is a reference. The temporary grid in the table stays alive as long as the
    // array, since brace initialisation of an aggregate extends its lifetime.
    const struct {
        const char* name;
        const SampleReport& report;
        std::vector<SkySample> samples;
        bool automatic;
    } cases[] = {
        {"same", report, suggestion, true},
        {"reordered", report, reordered, true},
        {"repeated", report, repeated, true},
        {"other kind", report, otherKind, true},
        {"one missing", report, {suggestion[0]}, false},
        {"one extra", report, extra, false},
        {"empty with object boxes", report, {}, false},
        {"empty without object boxes", gridReport(4, 2, 100), {}, true},
        {"empty report", SampleReport::empty, {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isAutomatic(c.report, c.samples), c.automatic) << c.name;
}

TEST(SampleReportOperationsTest, BoxAtIsHalfOpenAndFirstInReportOrder) {
    SampleReport report = gridReport(3, 2, 100);
    // Being last in the report, it answers only where no grid box holds the point, although it
    // also covers the whole grid.
    report.boxes.push_back(SampleBox{CropRect{0, 0, 300, 300}, SampleStatus::object});  // overlaps all
    const struct {
        QPointF point;
        std::optional<CropRect> box;
    } cases[] = {
        {{0, 0}, CropRect{0, 0, 100, 100}},
        {{99.999, 99.999}, CropRect{0, 0, 100, 100}},
        {{100, 50}, CropRect{100, 0, 100, 100}},  // on the right edge: the next box to the right
        {{300, 50}, std::nullopt},                // the grid's right edge (and the big box's)
        {{50, 250}, CropRect{0, 0, 300, 300}},    // below the grid: only the big box holds it
        {{-0.5, 50}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto box = boxAt(report, c.point);
        // Stops on a mismatch, so that the expected box is not read when there is none.
        ASSERT_EQ(box.has_value(), c.box.has_value()) << c.point.x() << "," << c.point.y();
        if (box) {
            EXPECT_EQ(box->rect, *c.box);
        }
    }
    EXPECT_EQ(boxAt(SampleReport::empty, QPointF(0, 0)), std::nullopt);
}

TEST(SkyMaskSessionTest, OpensOnTheSuggestionOrTheRecipesMarks) {
    const SampleReport report = gridReport(4, 3, 100, {5, 6});
    Recipe automatic;
    automatic.removeGradient = true;
    automatic.skySamples = {SkySample{10, 10, SkySample::Kind::object}};  // ignored: not by hand
    const SkyMaskSession suggested(automatic, report);
    EXPECT_FALSE(suggested.byHand());
    EXPECT_EQ(suggested.samples(), automaticNebulaBoxes(report));
    // Boxes 5 and 6 are the ones the report marks as objects, and selection is compared by
    // rectangle.
    EXPECT_EQ(suggested.selectedBoxes(), (std::unordered_set<CropRect>{report.boxes[5].rect, report.boxes[6].rect}));
    EXPECT_EQ(suggested.sensitivity(), 0);
    EXPECT_EQ(suggested.strokeAdds(), std::nullopt);
    EXPECT_EQ(suggested.report(), report);
    EXPECT_EQ(suggested.lattice().boxCount(), 12u);

    // The second sample lies outside the 400 × 300 grid. It is kept among the samples but selects
    // no box.
    const std::vector<SkySample> own{{10, 10, SkySample::Kind::object}, {1000, 1000, SkySample::Kind::object}};
    const SkyMaskSession mine(byHand(own), report);
    EXPECT_TRUE(mine.byHand());
    EXPECT_EQ(mine.samples(), own);
    EXPECT_EQ(mine.selectedBoxes(), (std::unordered_set<CropRect>{report.boxes[0].rect}));

    const SkyMaskSession noBoxes(automatic, SampleReport::empty);
    EXPECT_TRUE(noBoxes.samples().empty());
    EXPECT_TRUE(noBoxes.selectedBoxes().empty());
}

TEST(SkyMaskSessionTest, StrokeDirectionIsDecidedByTheFirstBoxOnly) {
    const SampleReport report = gridReport(6, 5, 100);
    // Six boxes to a row, so (column, row) maps to row × 6 + column.
    const auto box = [&](int c, int r) { return report.boxes[static_cast<std::size_t>(r * 6 + c)]; };

    SkyMaskSession session(Recipe{}, report);
    QSignalSpy byHandSpy(&session, &SkyMaskSession::byHandChanged);
    // The centre box is unmarked, so this stroke adds for its whole length. Width 3 around (2, 2)
    // covers columns 1 to 3 and rows 1 to 3, which is nine boxes.
    session.beginStroke(box(2, 2), SkyMaskBrush::three);
    EXPECT_EQ(session.strokeAdds(), true);
    EXPECT_TRUE(session.byHand());
    EXPECT_EQ(byHandSpy.count(), 1);
    EXPECT_EQ(session.selectedBoxes().size(), 9u);
    EXPECT_EQ(session.samples().front(), objectSampleAtCentre(box(1, 1).rect));  // row by row
    session.continueStroke(box(3, 2), SkyMaskBrush::one);  // already marked: nothing new
    EXPECT_EQ(session.samples().size(), 9u);
    session.continueStroke(box(5, 4), SkyMaskBrush::one);
    EXPECT_EQ(session.samples().size(), 10u);
    session.endStroke();
    EXPECT_EQ(session.strokeAdds(), std::nullopt);

    // A stroke begun on a marked box (the 3 × 3 brush also covers unmarked ones) only unmarks.
    const auto before = session.selectedBoxes();
    session.beginStroke(box(1, 1), SkyMaskBrush::three);
    EXPECT_EQ(session.strokeAdds(), false);
    session.continueStroke(box(4, 4), SkyMaskBrush::three);
    for (const auto& rect : session.selectedBoxes()) EXPECT_TRUE(before.contains(rect));
    // The first step clears columns 0 to 2 of rows 0 to 2, taking four of the nine boxes. The
    // second, around (4, 4), clears columns 3 to 5 from row 3 down, taking (3, 3) and (5, 4). Of
    // the ten marked boxes four remain, and the unmarked ones under the brush stay unmarked.
    EXPECT_EQ(session.selectedBoxes(),
              (std::unordered_set<CropRect>{box(3, 1).rect, box(3, 2).rect, box(1, 3).rect, box(2, 3).rect}));
    // Removal keeps the order in which the remaining samples were added.
    EXPECT_EQ(session.samples(),
              (std::vector<SkySample>{objectSampleAtCentre(box(3, 1).rect), objectSampleAtCentre(box(3, 2).rect),
                                      objectSampleAtCentre(box(1, 3).rect), objectSampleAtCentre(box(2, 3).rect)}));
    session.endStroke();

    // Continuing without a begun stroke changes nothing.
    QSignalSpy samplesSpy(&session, &SkyMaskSession::samplesChanged);
    session.continueStroke(box(0, 0), SkyMaskBrush::five);
    // Both the signal and the selection are checked, so neither a silent change nor a needless
    // notification passes.
    EXPECT_EQ(samplesSpy.count(), 0);
    EXPECT_EQ(session.selectedBoxes().size(), 4u);
}

TEST(SkyMaskSessionTest, UnmarkingRemovesEverySampleInsideTheBox) {
    const SampleReport report = gridReport(3, 1, 100);
    const std::vector<SkySample> own{
        {50, 50, SkySample::Kind::object},  // the centre of box 0
        {5, 90, SkySample::Kind::sky},      // a sky sample off the centre, written by another tool
        {150, 50, SkySample::Kind::object},
        {99, 0, SkySample::Kind::object},   // off the centre of box 0
        {900, 900, SkySample::Kind::sky},   // in no box
    };
    SkyMaskSession session(byHand(own), report);
    session.beginStroke(report.boxes[0], SkyMaskBrush::one);
    EXPECT_EQ(session.strokeAdds(), false);
    // Removal goes by position inside the box, not by kind or centre, so the three samples in box
    // 0 go together. The one at (150, 50) belongs to box 1, and the one at (900, 900) to none.
    EXPECT_EQ(session.samples(), (std::vector<SkySample>{own[2], own[4]}));
    session.endStroke();

    // The sample in no box survives strokes; Start Over drops it.
    session.beginStroke(report.boxes[2], SkyMaskBrush::three);
    // The brush covers boxes 1 and 2, as there is no column 3. Box 1 is already marked through the
    // sample at (150, 50) and gets no second one; only the centre of box 2 is appended.
    EXPECT_EQ(session.samples(), (std::vector<SkySample>{own[2], own[4], objectSampleAtCentre(report.boxes[2].rect)}));
    session.endStroke();
    session.clear();
    EXPECT_TRUE(session.samples().empty());
    EXPECT_TRUE(session.selectedBoxes().empty());
}

TEST(SkyMaskSessionTest, FillAndClearAndSignalsOnlyOnChange) {
    const SampleReport first = gridReport(4, 3, 100, {5});
    const SampleReport second = gridReport(5, 3, 80, {1, 2});
    SkyMaskSession session(Recipe{}, first);
    QSignalSpy samples(&session, &SkyMaskSession::samplesChanged);
    QSignalSpy hand(&session, &SkyMaskSession::byHandChanged);
    QSignalSpy sensitivity(&session, &SkyMaskSession::sensitivityChanged);

    // The session opened on the suggestion for box 5, so clearing changes both the samples and the
    // by-hand state, with one signal for each.
    session.clear();
    EXPECT_TRUE(session.byHand());
    EXPECT_TRUE(session.samples().empty());
    EXPECT_TRUE(session.selectedBoxes().empty());
    EXPECT_EQ(samples.count(), 1);
    EXPECT_EQ(hand.count(), 1);
    session.clear();  // nothing changes: no signal
    EXPECT_EQ(samples.count(), 1);
    EXPECT_EQ(hand.count(), 1);

    session.fill(second);
    EXPECT_TRUE(session.byHand());
    EXPECT_EQ(session.sensitivity(), 0);
    EXPECT_EQ(session.samples(), automaticNebulaBoxes(second));
    EXPECT_EQ(session.report(), second);
    // Filling replaces the lattice along with the report; keeping the old cell size of 100 would
    // map the new samples to the wrong boxes.
    EXPECT_EQ(session.lattice().cellWidth(), 80);
    EXPECT_EQ(session.selectedBoxes(), (std::unordered_set<CropRect>{second.boxes[1].rect, second.boxes[2].rect}));
    EXPECT_EQ(samples.count(), 2);
    session.fill(second);
    EXPECT_EQ(samples.count(), 2);
    // The sensitivity was 0 throughout, so filling, which leaves it at 0, has nothing to announce.
    EXPECT_EQ(sensitivity.count(), 0);
}

TEST(SkyMaskSessionTest, ReportWithoutPickerOnlyMovesTheSensitivity) {
    const SampleReport report = gridReport(4, 3, 100, {5});
    SkyMaskSession session(Recipe{}, report);
    QSignalSpy samples(&session, &SkyMaskSession::samplesChanged);
    QSignalSpy sensitivity(&session, &SkyMaskSession::sensitivityChanged);
    session.setSensitivity(-2.5);
    EXPECT_EQ(session.sensitivity(), -2.5);
    EXPECT_FALSE(session.pickPending());
    // Setting the same value again raises no second signal.
    session.setSensitivity(-2.5);
    EXPECT_EQ(sensitivity.count(), 1);
    // Gives a pick time to arrive if one had been started by mistake. Without a picker the samples
    // and the automatic state must stay as they were.
    QTest::qWait(20);
    EXPECT_EQ(samples.count(), 0);
    EXPECT_FALSE(session.byHand());
}

TEST(SkyMaskSessionTest, OnlyTheLastSensitivityIsPicked) {
    const SampleReport report = pickedReport();
    const ObjectBoxPicker& picker = *report.picker;
    // The picker's choices differ along the way, so a stale result would show.
    ASSERT_FALSE(picker.objectBoxes(-3).empty());
    ASSERT_NE(picker.objectBoxes(-1), picker.objectBoxes(-3));
    ASSERT_NE(picker.objectBoxes(-2), picker.objectBoxes(-3));

    SkyMaskSession session(Recipe{}, report);
    // Each call outdates the pick before it, and the session stays pending until the result for -3
    // has arrived.
    session.setSensitivity(-1);
    session.setSensitivity(-2);
    session.setSensitivity(-3);
    EXPECT_TRUE(session.pickPending());
    waitForPick(session);
    QTest::qWait(50);  // the outdated picks land too, and are dropped
    EXPECT_TRUE(session.byHand());
    EXPECT_EQ(session.sensitivity(), -3);
    EXPECT_EQ(session.samples(), centres(report, ascending(picker.objectBoxes(-3))));
    // The selection must always match what the lattice derives from the samples, also after a pick
    // replaced them.
    EXPECT_EQ(session.selectedBoxes(), session.lattice().rects(session.samples()));
}

TEST(SkyMaskSessionTest, PickOnAReplacedReportIsDropped) {
    // A pick at sensitivity 0 is in flight when "Suggested Boxes" adopts a new report (also at 0).
    const SampleReport old = pickedReport();
    const SampleReport fresh = gridReport(10, 8, 400, {0});
    ASSERT_FALSE(old.picker->objectBoxes(0).empty());
    SkyMaskSession session(Recipe{}, old);
    // The session is already at 0, yet setting 0 still starts a pick. As the sensitivity is 0
    // before and after the fill, that value alone cannot show that the pick is outdated.
    session.setSensitivity(0);
    ASSERT_TRUE(session.pickPending());
    session.fill(fresh);
    // If the fill has already ended the pending state this returns at once; the short wait after
    // it leaves time for the old result to land and be dropped.
    waitForPick(session);
    QTest::qWait(20);
    EXPECT_EQ(session.samples(), automaticNebulaBoxes(fresh));
    EXPECT_EQ(session.report(), fresh);
}

TEST(SkyMaskSessionTest, IndicesBeyondTheReportAreIgnored) {
    // A report that lists fewer boxes than its picker has cells.
    SampleReport report = pickedReport();
    const std::set<int> all = report.picker->objectBoxes(-3);
    const int last = *all.rbegin();
    // Resizing to the highest picked index keeps boxes 0 to last - 1. If that index were 57, the
    // boxes would end at 56 and 57 would name nothing.
    report.boxes.resize(static_cast<std::size_t>(last));  // the highest picked index names no box
    SkyMaskSession session(Recipe{}, report);
    session.setSensitivity(-3);
    waitForPick(session);
    std::vector<int> kept(all.begin(), all.end());
    // The set is ascending, so the removed element is exactly the index without a box.
    kept.pop_back();
    EXPECT_EQ(session.samples(), centres(report, kept));
}

TEST(SkyMaskSessionTest, PickEndingAfterTheSessionIsGoneIsDiscarded) {
    // Sessions closed with picks in flight; a later session (perhaps at the same address) never sees their results.
    const SampleReport report = pickedReport();
    // Repeated because the outcome depends on thread timing; the pause in odd rounds lets the
    // picks get further before the session is destroyed.
    for (int round = 0; round < 20; ++round) {
        auto closed = std::make_unique<SkyMaskSession>(Recipe{}, report);
        closed->setSensitivity(-1);
        closed->setSensitivity(0.5);
        if (round % 2) QThread::usleep(200);
        closed.reset();
        // By hand with no samples and never given a sensitivity, this session has no reason to
        // change, so a change could come only from a pick of the closed one.
        SkyMaskSession later(byHand({}), gridReport(10, 8, 400));
        QSignalSpy changes(&later, &SkyMaskSession::samplesChanged);
        // The order matters: the workers must finish first, so that results they have queued are
        // there when the event loop is turned.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(changes.count(), 0);
        EXPECT_TRUE(later.samples().empty());
    }
}

}  // namespace
}  // namespace velnor::app
