/*
 * Drives the crop editor and the object-box editor of a window model over a scripted pipeline, and
 * checks what each leaves behind. A test opens a master, waits until it has landed, begins an
 * editing session on the model, changes the session's draft, then finishes or cancels it. The
 * outcome is read from the recipe, the fit picture, the undo stack and the recipes the fake
 * pipeline recorded for its view and build runs. Checks made before settling cover what the model
 * shows at once; checks made after it cover the runs that follow. Sessions need a landed master,
 * so nearly every test opens one first.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QUndoStack>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/model/AppModel.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::CropRect;
using velnor::GradientRemover;
using velnor::QuarterTurn;
using velnor::Recipe;
using velnor::Settings;
using velnor::SkySample;
using velnor::app::AppModel;
using velnor::app::SkyMaskBrush;
using velnor::app::testing::FakePipelineController;
using velnor::app::testing::ManualClock;
using Event = velnor::app::PipelineService::Event;
using FitRender = velnor::app::PipelineService::FitRender;
using Size = velnor::app::PipelineService::Size;
using Phase = AppModel::Phase;
using Choice = AppModel::SkyGradientChoice;
using Status = GradientRemover::SampleStatus;

namespace {

/// A stand-alone master of `width` × `height` pixels whose development shows
/// the whole frame; the fit picture is a quarter-size copy, red in its top-left
/// quarter and blue elsewhere, so turns and cuts can be seen in it.
struct EditorFixture : velnor::app::testing::ScriptedWindowModel {
    QUndoStack undo;
    // `dir` belongs to the base, which is constructed before this member, so it can already be
    // used here.
    fs::path master = dir / "M42.tiff";

    // The pipeline's fallback answers are all in place before any test opens the master, because
    // opening is what asks for them. The default 64 × 48 master gets a 16 × 12 fit picture; 640 ×
    // 480 gets 160 × 120. The division drops remainders, so sizes should be multiples of eight for
    // the red quarter to be exact.
    explicit EditorFixture(std::int64_t width = 64, std::int64_t height = 48) {
        velnor::test::writeFile(master, "II*\0 master");
        model = makeModel();
        model->undoStack = &undo;
        fake->masterSizes.setFallback(Size{width, height});
        fake->megapixels.setFallback(static_cast<double>(width * height) / 1e6);
        fake->autoBlackLevels.setFallback(0.0);
        scriptPicture(width, height, quarterRed(static_cast<int>(width / 4), static_cast<int>(height / 4)));
    }

    // For 16 × 12 the red covers x 0 to 7 and y 0 to 5. Only one corner differs, so the place of
    // the red tells each quarter turn from the others.
    static QImage quarterRed(int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QPainter painter(&image);
        painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
        return image;
    }

    // Hides the base's function of the same name, so that the tests here all settle with the same
    // argument.
    static void settle() { ScriptedWindowModel::settle(30); }

    // Meant for a fixture's first open: the completion count never starts again, so a later open
    // has to be compared with a count taken before it. The undo stack is emptied last, so tests
    // count only their own steps. A failed ASSERT here leaves this helper but not the test that
    // called it.
    void openLanded() {
        model->open(master);
        ASSERT_TRUE(velnor::app::testing::waitUntil([&] { return model->chainCompletions() >= 1; }));
        settle();
        ASSERT_EQ(model->phase(), Phase::ready());
        undo.clear();
    }

    /// Sets the recipe as an edit and lets its work land.
    void edit(const std::function<void(Recipe&)>& change) {
        // Starts from the model's current recipe, so fields that `change` does not touch keep
        // their values.
        Recipe next = model->recipe();
        change(next);
        model->setRecipe(next);
        // Work delayed after an edit waits on the test's clock, which moves only when told.
        // Without this step settling alone would not bring the run about.
        clock.advance(std::chrono::seconds(1));
        settle();
    }
};

/// Four boxes over a 64 × 48 frame; the first is the automatic object box, the
/// second was forced to object in the last fit.
GradientRemover::SampleReport fourBoxes() {
    // The boxes tile the frame exactly, two by two. The fit's statuses read object, forced object,
    // sky, sky, while the automatic ones read object, sky, sky, sky. They differ in the second
    // box, which shows which of the two lists the model is using.
    GradientRemover::SampleReport report;
    const CropRect rects[] = {{0, 0, 32, 24}, {32, 0, 32, 24}, {0, 24, 32, 24}, {32, 24, 32, 24}};
    for (const CropRect& rect : rects) report.boxes.push_back({rect, Status::sky, Status::sky});
    report.boxes[0].automaticStatus = Status::object;
    report.boxes[0].status = Status::object;
    report.boxes[1].status = Status::forcedObject;
    return report;
}

}  // namespace

// ---- Crop and turn ----

TEST(AppModelSessionCrop, NothingOpensBeforeTheMasterHasLoaded) {
    EditorFixture f;
    f.model->beginCropEditing();
    EXPECT_FALSE(f.model->cropSession());
    EXPECT_FALSE(f.model->turnedMasterSize(QuarterTurn::upright));
    EXPECT_FALSE(f.model->showsWholeFrame());
}

TEST(AppModelSessionCrop, OpeningShowsTheWholeFrameWithTheCropAsDraft) {
    EditorFixture f;
    f.openLanded();
    ASSERT_TRUE(f.model->showsWholeFrame());
    EXPECT_EQ(f.model->turnedMasterSize(QuarterTurn::clockwise), (velnor::PixelSize{48, 64}));

    // Without a crop nothing needs running.
    const auto views = f.fake->viewRecipes.size();
    const auto builds = f.fake->buildRecipes.size();
    // Given a value only so that opening the editor can be seen to drop it.
    f.model->visibleTile = velnor::app::PixelRect{0, 0, 8, 8};
    f.model->beginCropEditing();
    ASSERT_TRUE(f.model->cropSession());
    EXPECT_EQ(f.model->cropSession()->draft(), (CropRect{0, 0, 64, 48}));
    EXPECT_FALSE(f.model->visibleTile);
    // Lets a run that should not have started show itself before the counts are compared.
    f.settle();
    EXPECT_EQ(f.fake->viewRecipes.size(), views);
    EXPECT_EQ(f.fake->buildRecipes.size(), builds);
    f.model->cancelCropEditing();

    // With a crop, a view run without it.
    f.edit([](Recipe& r) { r.crop = CropRect{8, 8, 32, 24}; });
    // View and build runs are added together, since the test asks for one run of either kind.
    const auto before = f.fake->viewRecipes.size() + f.fake->buildRecipes.size();
    f.model->beginCropEditing();
    ASSERT_TRUE(f.model->cropSession());
    EXPECT_EQ(f.model->cropSession()->draft(), (CropRect{8, 8, 32, 24}));
    f.settle();
    ASSERT_EQ(f.fake->viewRecipes.size() + f.fake->buildRecipes.size(), before + 1);
    const Recipe& ran = f.fake->viewRecipes.size() > 0 ? f.fake->viewRecipes.back() : f.fake->buildRecipes.back();
    EXPECT_FALSE(ran.crop);
    // The whole frame is only a matter of display: the crop is left out of the run's recipe, while
    // the document's own recipe keeps it.
    EXPECT_EQ(f.model->recipe().crop, (CropRect{8, 8, 32, 24}));
}

TEST(AppModelSessionCrop, FinishingWithATurnShowsTheTurnedPictureAtOnce) {
    EditorFixture f;
    f.openLanded();
    f.model->beginCropEditing();
    ASSERT_TRUE(f.model->cropSession()->rotate(QuarterTurn::clockwise));
    f.model->canvas().savedZoom = 2.0;
    // Nothing settles between this call and the checks, so the turned picture has to come from the
    // one already held and not from a new run.
    f.model->finishCropEditing();
    EXPECT_FALSE(f.model->cropSession());
    EXPECT_EQ(f.model->imageWidth(), 48);
    EXPECT_EQ(f.model->imageHeight(), 64);
    const QImage shown = f.model->fitImage();
    // The 16 × 12 fit picture turns into 12 × 16. Its red 8 × 6 corner becomes 6 × 8 at the top
    // right, covering x 6 to 11 and y 0 to 7, so (10, 1) is red and (1, 1) is blue.
    ASSERT_EQ(shown.size(), QSize(12, 16));
    EXPECT_EQ(QColor(shown.pixel(10, 1)), QColor(Qt::red));  // the top-left quarter went right
    EXPECT_EQ(QColor(shown.pixel(1, 1)), QColor(Qt::blue));
    EXPECT_FALSE(f.model->canvas().savedZoom);
    EXPECT_EQ(f.model->recipe().rotation, QuarterTurn::clockwise);
    EXPECT_FALSE(f.model->recipe().crop);
    EXPECT_EQ(f.undo.count(), 1);
}

TEST(AppModelSessionCrop, FinishingWithACropShowsTheCutAtTheCropsSize) {
    EditorFixture f(640, 480);
    f.openLanded();
    f.model->beginCropEditing();
    ASSERT_TRUE(f.model->cropSession()->rotate(QuarterTurn::clockwise));
    // Set after the turn because a draft is measured in the turned frame, here 480 × 640.
    f.model->cropSession()->setDraft(CropRect{0, 0, 240, 320});  // the turned frame's top-left quarter
    f.model->finishCropEditing();
    EXPECT_EQ(f.model->imageWidth(), 240);
    EXPECT_EQ(f.model->imageHeight(), 320);
    const QImage shown = f.model->fitImage();
    // The fit picture is a quarter of the master's size, so a 240 × 320 crop shows as 60 × 80.
    // After the turn the red lies at x 60 and beyond, just outside this cut.
    ASSERT_EQ(shown.size(), QSize(60, 80));
    EXPECT_EQ(QColor(shown.pixel(30, 40)), QColor(Qt::blue));  // that quarter was the bottom-left one
    EXPECT_EQ(f.model->recipe().crop, (CropRect{0, 0, 240, 320}));
    EXPECT_EQ(f.model->recipe().rotation, QuarterTurn::clockwise);
}

TEST(AppModelSessionCrop, FinishingUnchangedRunsOnlyToPutTheCropBack) {
    EditorFixture f(640, 480);
    f.openLanded();
    // No crop, no turn: nothing runs and the recipe stays.
    const Recipe start = f.model->recipe();
    const auto runs = f.fake->viewRecipes.size() + f.fake->buildRecipes.size();
    f.model->beginCropEditing();
    f.model->finishCropEditing();
    f.settle();
    EXPECT_EQ(f.model->recipe(), start);
    EXPECT_EQ(f.fake->viewRecipes.size() + f.fake->buildRecipes.size(), runs);
    EXPECT_EQ(f.undo.count(), 0);

    // With a crop: one more run, which keeps the crop.
    f.edit([](Recipe& r) { r.crop = CropRect{100, 80, 320, 240}; });
    // Drops the step made by the edit above, so that the last check counts only what finishing
    // adds.
    f.undo.clear();
    f.model->beginCropEditing();
    f.settle();
    // Counted after settling, so the run without the crop that opening the editor starts is not
    // taken for the one that puts it back.
    const auto opened = f.fake->viewRecipes.size();
    f.model->finishCropEditing();
    EXPECT_EQ(f.model->imageWidth(), 320);  // cut at once from the whole frame the editor showed
    f.settle();
    ASSERT_EQ(f.fake->viewRecipes.size(), opened + 1);
    EXPECT_EQ(f.fake->viewRecipes.back().crop, (CropRect{100, 80, 320, 240}));
    EXPECT_EQ(f.undo.count(), 0);
}

TEST(AppModelSessionCrop, CancellingShowsTheRecipesCutAtOnceAndClearingRemovesIt) {
    EditorFixture f(640, 480);
    f.openLanded();
    f.edit([](Recipe& r) { r.crop = CropRect{320, 0, 320, 240}; });
    f.model->beginCropEditing();
    f.settle();  // the view without the crop shows the whole frame
    ASSERT_TRUE(f.model->showsWholeFrame());
    // A draft unlike the stored crop: had cancelling used it, the picture would be 100 × 100 and
    // not 320 × 240.
    f.model->cropSession()->setDraft(CropRect{0, 0, 100, 100});
    const auto views = f.fake->viewRecipes.size();
    f.model->cancelCropEditing();
    EXPECT_FALSE(f.model->cropSession());
    EXPECT_EQ(f.model->imageWidth(), 320);
    EXPECT_EQ(f.model->imageHeight(), 240);
    // The crop starts at x 320, which is x 80 in the 160 × 120 fit picture. The red ends at x 79,
    // so the 80 × 60 cut is wholly blue.
    EXPECT_EQ(f.model->fitImage().size(), QSize(80, 60));
    EXPECT_EQ(QColor(f.model->fitImage().pixel(1, 1)), QColor(Qt::blue));  // the top-right quarter
    EXPECT_EQ(f.model->recipe().crop, (CropRect{320, 0, 320, 240}));
    f.settle();
    EXPECT_EQ(f.fake->viewRecipes.size(), views + 1);

    // Clearing is done with the editor open, so it has to close the session as well as remove the
    // crop from the recipe.
    f.model->beginCropEditing();
    f.model->clearCrop();
    EXPECT_FALSE(f.model->cropSession());
    EXPECT_FALSE(f.model->recipe().crop);
}

TEST(AppModelSessionCrop, ACutOutsideThePictureLeavesItAsItWas) {
    EditorFixture f(640, 480);
    f.openLanded();
    const QImage before = f.model->fitImage();
    // A crop stored by another program that reaches past the frame.
    Recipe outside = f.model->recipe();
    // Reaches to x 920 and y 640 in a 640 × 480 frame. It still overlaps the picture's corner, yet
    // the model makes no partial cut.
    outside.crop = CropRect{600, 400, 320, 240};
    f.model->setRecipe(outside);
    f.model->beginCropEditing();
    f.settle();
    ASSERT_TRUE(f.model->showsWholeFrame());
    const QImage whole = f.model->fitImage();
    f.model->cancelCropEditing();
    // Equal cache keys mean the very same image data, which is stricter than comparing pixels: the
    // picture was neither cut nor redrawn.
    EXPECT_EQ(f.model->fitImage().cacheKey(), whole.cacheKey());
    EXPECT_EQ(f.model->imageWidth(), 640);
    EXPECT_FALSE(before.isNull());
}

// ---- Object boxes ----

TEST(AppModelSessionBoxes, ByHandOpensTheEditorWhenThisDocumentsRunLands) {
    EditorFixture f;
    f.fake->sampleReports.setFallback(fourBoxes());
    f.openLanded();
    f.edit([](Recipe& r) { r.removeGradient = false; });
    ASSERT_FALSE(f.model->processDraft().removeGradient);
    EXPECT_EQ(f.model->skyGradientChoice(), Choice::off);

    // Removal off: the draft turns it on and the editor waits for the landing.
    f.fake->buildRuns.push_back({});  // held open until it is told to land
    f.model->setSkyGradientChoice(Choice::byHand);
    EXPECT_TRUE(f.model->processDraft().removeGradient);
    EXPECT_FALSE(f.model->skyMaskSession());
    // The choice changes only the draft at first; its build starts once this pause has passed on
    // the clock.
    f.clock.advance(AppModel::processChoicePause);
    f.settle();
    ASSERT_TRUE(f.model->buildRunning());
    EXPECT_FALSE(f.model->skyMaskSession());
    // Ends the held build with the recipe it was started for. Only this landing may open the
    // editor.
    f.fake->yieldBuild(Event{Event::Done{f.fake->buildRecipes.back()}});
    ASSERT_TRUE(velnor::app::testing::waitUntil([&] { return !f.model->buildRunning(); }));
    f.settle();
    ASSERT_TRUE(f.model->skyMaskSession());
    EXPECT_TRUE(f.model->skyMaskSession()->byHand());
    EXPECT_EQ(f.model->skyGradientChoice(), Choice::byHand);

    // Choosing automatic drops the hand marks and closes the editor.
    f.model->beginSkyMaskStroke(QPointF(40, 30), SkyMaskBrush::one);
    f.model->finishSkySamplesEditing();
    ASSERT_TRUE(f.model->recipe().skyMaskByHand);
    ASSERT_FALSE(f.model->recipe().skySamples.empty());
    // Opened again so that choosing automatic has both a running session and stored marks to
    // remove.
    f.model->beginSkySamplesEditing();
    f.model->setSkyGradientChoice(Choice::automatic);
    EXPECT_FALSE(f.model->skyMaskSession());
    EXPECT_FALSE(f.model->recipe().skyMaskByHand);
    EXPECT_TRUE(f.model->recipe().skySamples.empty());
    EXPECT_EQ(f.model->skyGradientChoice(), Choice::automatic);

    f.model->setSkyGradientChoice(Choice::off);
    EXPECT_FALSE(f.model->processDraft().removeGradient);
}

TEST(AppModelSessionBoxes, ARequestFromAnEarlierDocumentStaysShut) {
    EditorFixture f;
    f.fake->sampleReports.setFallback(fourBoxes());
    f.openLanded();
    f.edit([](Recipe& r) { r.removeGradient = false; });
    // The clock is not advanced afterwards, so the request is still waiting when the other master
    // opens.
    f.model->setSkyGradientChoice(Choice::byHand);  // pending for this document
    // Another master opens before the run: its landing opens nothing.
    const fs::path other = f.dir / "M81.tiff";
    velnor::test::writeFile(other, "II*\0 master");
    // Taken before the open, because the first master has already raised the count.
    const auto landed = f.model->chainCompletions();
    f.model->open(other);
    ASSERT_TRUE(velnor::app::testing::waitUntil([&] { return f.model->chainCompletions() > landed; }));
    f.settle();
    // The new document removes the gradient and has a report, so the editor could open here. What
    // keeps it shut is that the request belonged to the other document.
    ASSERT_TRUE(f.model->recipe().removeGradient);
    ASSERT_TRUE(f.model->skySampleReport());
    EXPECT_FALSE(f.model->skyMaskSession());
}

TEST(AppModelSessionBoxes, ByHandWithAReportOpensAtOnceAndStatusesFollowTheSession) {
    EditorFixture f;
    const GradientRemover::SampleReport report = fourBoxes();
    f.fake->sampleReports.setFallback(report);
    f.openLanded();
    ASSERT_TRUE(f.model->recipe().removeGradient);
    ASSERT_EQ(f.model->skySampleReport(), report);

    // Asks the model afresh at each call, always with the same boxes, so a change in the answer
    // comes from the session alone.
    auto statuses = [&] {
        std::vector<Status> shown;
        for (const auto& box : report.boxes) shown.push_back(f.model->skySampleStatus(box));
        return shown;
    };
    // No session: the fit's statuses.
    EXPECT_EQ(statuses(), (std::vector<Status>{Status::object, Status::forcedObject, Status::sky, Status::sky}));
    // An automatic session: the automatic statuses.
    f.model->beginSkySamplesEditing();
    ASSERT_TRUE(f.model->skyMaskSession());
    EXPECT_FALSE(f.model->skyMaskByHand());
    EXPECT_EQ(statuses(), (std::vector<Status>{Status::object, Status::sky, Status::sky, Status::sky}));
    // By hand: the marked boxes forced to object, the rest sky.
    f.model->setSkyGradientChoice(Choice::byHand);
    ASSERT_TRUE(f.model->skyMaskSession());
    EXPECT_TRUE(f.model->skyMaskByHand());
    // The automatic object box becomes the first hand mark. The second box, forced in the last
    // fit, is sky here because the session began from the automatic statuses.
    EXPECT_EQ(statuses(), (std::vector<Status>{Status::forcedObject, Status::sky, Status::sky, Status::sky}));
    // Lies just inside the fourth box, which starts at (32, 24).
    f.model->beginSkyMaskStroke(QPointF(33, 25), SkyMaskBrush::one);
    EXPECT_EQ(statuses(), (std::vector<Status>{Status::forcedObject, Status::sky, Status::sky, Status::forcedObject}));
}

TEST(AppModelSessionBoxes, StrokesOutsideEveryBoxAndUnchangedMarksChangeNothing) {
    EditorFixture f;
    GradientRemover::SampleReport report = fourBoxes();
    report.boxes.pop_back();  // the bottom-right corner holds no box
    f.fake->sampleReports.setFallback(report);
    f.openLanded();
    f.model->beginSkyMaskStroke(QPointF(5, 5), SkyMaskBrush::one);  // no session: nothing
    f.model->beginSkySamplesEditing();
    ASSERT_TRUE(f.model->skyMaskSession());
    const auto marks = f.model->skyMaskSession()->samples();
    // This point would be in the fourth box, had it not been taken out. The next one lies outside
    // the frame altogether.
    f.model->beginSkyMaskStroke(QPointF(50, 40), SkyMaskBrush::one);
    f.model->continueSkyMaskStroke(QPointF(-3, 200), SkyMaskBrush::five);
    EXPECT_FALSE(f.model->skyMaskSession()->byHand());
    EXPECT_EQ(f.model->skyMaskSession()->samples(), marks);

    const Recipe before = f.model->recipe();
    f.model->finishSkySamplesEditing();
    EXPECT_FALSE(f.model->skyMaskSession());
    EXPECT_EQ(f.model->recipe(), before);
    EXPECT_EQ(f.undo.count(), 0);

    // By hand with the suggested boxes is a change: one step.
    f.model->beginSkySamplesEditing();
    // Takes over the automatic boxes as hand marks. The marked area stays the same, but the recipe
    // now says it was chosen by hand, and that alone is worth an undo step.
    f.model->fillSkyMaskFromAutomatic();
    EXPECT_TRUE(f.model->skyMaskSession()->byHand());
    f.model->finishSkySamplesEditing();
    EXPECT_TRUE(f.model->recipe().skyMaskByHand);
    // Only the first box is automatically an object, so a single sample at its centre is stored.
    EXPECT_EQ(f.model->recipe().skySamples, (std::vector<SkySample>{velnor::app::objectSampleAtCentre({0, 0, 32, 24})}));
    EXPECT_EQ(f.undo.count(), 1);
}

TEST(AppModelSessionBoxes, TheEditorsTakeTurns) {
    EditorFixture f(640, 480);
    GradientRemover::SampleReport report;
    report.boxes.push_back({{0, 0, 320, 240}, Status::sky, Status::object});
    f.fake->sampleReports.setFallback(report);
    f.openLanded();
    // Without gradient removal the object-box editor does not open.
    f.edit([](Recipe& r) { r.removeGradient = false; });
    f.model->beginSkySamplesEditing();
    EXPECT_FALSE(f.model->skyMaskSession());
    f.edit([](Recipe& r) { r.removeGradient = true; });
    ASSERT_TRUE(f.model->skySampleReport());

    // The object-box editor applies an open crop edit first.
    f.model->beginCropEditing();
    f.model->cropSession()->setDraft(CropRect{0, 0, 320, 240});
    // Called while the crop session is still open: the crop draft goes into the recipe, as if the
    // user had finished it.
    f.model->beginSkySamplesEditing();
    EXPECT_FALSE(f.model->cropSession());
    EXPECT_EQ(f.model->recipe().crop, (CropRect{0, 0, 320, 240}));

    // The crop editor drops an open object-box edit without applying it.
    f.model->beginSkySamplesEditing();
    ASSERT_TRUE(f.model->skyMaskSession());
    // Alters the session's draft, so there is an unsaved change for the crop editor to throw away.
    f.model->skyMaskSession()->clear();
    f.model->beginCropEditing();
    EXPECT_FALSE(f.model->skyMaskSession());
    EXPECT_TRUE(f.model->cropSession());
    EXPECT_FALSE(f.model->recipe().skyMaskByHand);
}
