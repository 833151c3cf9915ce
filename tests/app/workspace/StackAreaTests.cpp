/*
 * Drives the centre area of the stacking workspace through clicks, drops, keys and model changes,
 * and checks what its banners, frame strip, preview and crop editor then show. The area tests put
 * a real `StackArea` over a real `StackModel` whose previews, star measurements and stack job come
 * from `AreaFixture`. Those answers arrive later, so a test waits for the survey and a preview
 * before it relies on them, and handles events before it reads a layout that has just changed. The
 * frame strip tests at the end need no area: one calls a static function, the other shows a strip
 * alone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/CropEditor.hpp"
#include "app/ground/CropMath.hpp"
#include "app/document/CropSession.hpp"
#include "app/canvas/KeptAreaOutlineView.hpp"
#include "app/workspace/FrameStrip.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/workspace/StackArea.hpp"
#include "app/workspace/StackPreviewArea.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/util/IsoDate.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/workspace/StackAreaFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

/// The area shown at a size, over the fixture's model.
struct AreaView {
    // Declared first so that it is destroyed last: the area is built over this fixture's model and
    // must be gone before the model is.
    testing::AreaFixture f;
    /// The live picture's clock, in seconds.
    double liveTime = 100;
    /// The window slot the area fills, as the main window's centre holds it.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Owned by the window, its Qt parent, so it dangles once the window is reset.
    StackArea* area = nullptr;

    explicit AreaView(QSize size = QSize(1000, 700)) {
        window->resize(size);
        // The clock reads `liveTime` through `this`, so a test moves the live picture's time by
        // assigning the member, and this object has to stay where it was built.
        area = new StackArea(*f.model, window.get(), [this] { return liveTime; });
        area->setGeometry(window->rect());
        // A child widget reports itself visible only when its window is shown, so the visibility
        // checks in the tests depend on this call.
        window->show();
        QApplication::processEvents();
    }
    // Deletes the window and the area in it while the model and the clock value they use still
    // exist.
    ~AreaView() { window.reset(); }
    StackModel& model() { return *f.model; }
    StackPreviewArea& preview() { return *area->previewArea(); }
    FrameStrip& strip() { return *area->frameStrip(); }
};

/// Sends a drag over the area and drops it; returns whether the enter and the drop were accepted.
struct DropOutcome {
    // `entered` and `dropped` hold whether the two events were accepted; `targetedWhileHovering`
    // is the area's drop highlight as it stood between them.
    bool entered = false;
    bool targetedWhileHovering = false;
    bool dropped = false;
};
// The events are sent directly and handled before `sendEvent` returns, so no waiting is needed.
// The drop is sent even after a refused enter, which a real drag would not do; this way a test
// sees that the area refuses the drop by itself too. `data` has to outlive both events, since they
// merely point to it.
DropOutcome dragAndDrop(StackArea& area, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at(area.width() / 2, area.height() / 2);
    DropOutcome outcome;
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&area, &enter);
    outcome.entered = enter.isAccepted();
    // Read before the drop is sent, because the drop clears the highlight.
    outcome.targetedWhileHovering = area.dropTargeted();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&area, &drop);
    outcome.dropped = drop.isAccepted();
    return outcome;
}

TEST(StackArea, AnEmptyListInvitesFramesWithoutTheStrip) {
    AreaView v;
    testing::saveScreenshot(*v.window, "stack-area-empty");
    EXPECT_TRUE(v.area->emptyState()->isVisible());
    EXPECT_FALSE(v.area->previewArea()->isVisible());
    EXPECT_FALSE(v.strip().isVisible());
    EXPECT_EQ(v.area->emptyHeadline()->text(), "Drop light frames or a folder of frames here, or add them below.");
    // The headline is body text, larger than the caption below it.
    auto* caption = v.area->emptyState()->findChild<QLabel*>("stackEmptyCaption");
    ASSERT_NE(caption, nullptr);
    // Both the point size and the line height are compared, since a font sized in pixels reports a
    // point size of -1 and would make the first check alone misleading.
    EXPECT_GT(v.area->emptyHeadline()->font().pointSizeF(), caption->font().pointSizeF());
    EXPECT_GT(v.area->emptyHeadline()->fontMetrics().height(), caption->fontMetrics().height());
    EXPECT_EQ(v.area->addFramesButton()->text(), "Add Frames…");
    EXPECT_FALSE(v.area->progressBar()->isVisible());
    EXPECT_FALSE(v.area->failureBar()->isVisible());
    EXPECT_FALSE(v.area->readyBar()->isVisible());

    // A banner that applies still lies over the empty state.
    v.model().setPhase(StackModel::Phase::failed("The output folder is read-only."));
    // Setting the phase by hand needs no frames or run, so this shows that the banner depends on
    // the phase and not on the list having content.
    EXPECT_TRUE(v.area->emptyState()->isVisible());
    EXPECT_TRUE(v.area->failureBar()->isVisible());
    EXPECT_FALSE(v.strip().isVisible());
}

TEST(StackArea, ShowsTheChosenFrameWithItsStripCropAndKeptArea) {
    AreaView v;
    const auto lights = v.f.addLights(5);
    // The kept area is worked out from the measured stars and the crop needs the frame size that
    // the reference preview brings, so both waits come before the crop is set.
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    v.model().setCropEnabled(true);
    // On the 6000 × 4000 frame this leaves equal margins: 500 pixels left and right (500 + 5000 =
    // 5500) and 400 above and below (400 + 3200 = 3600).
    v.model().setCrop(CropRect{500, 400, 5000, 3200});
    v.model().setFrameSelection({lights[2]});
    KeptAreaOutlineView& outline = *v.preview().outlineView();
    // Asks for two things at once: the model's result belongs to this frame, and the view has
    // drawn something. The path alone could still be that of the frame chosen before.
    const auto outlined = [&](const fs::path& frame) {
        const auto& shown = v.model().keptArea().shown();
        return shown && shown->url == frame && !outline.path().isEmpty();
    };
    ASSERT_TRUE(waitUntil([&] { return outlined(lights[2]); }, 10000));
    testing::saveScreenshot(*v.window, "stack-area-frame-preview");

    // The strip: checkbox, name, place in stored order, the reference badge, the step buttons.
    EXPECT_TRUE(v.strip().isVisible());
    EXPECT_TRUE(v.strip().includeBox()->isVisible());
    EXPECT_TRUE(v.strip().includeBox()->isChecked());
    EXPECT_EQ(v.strip().includeBox()->accessibleName(), "Include light3.fits");
    EXPECT_EQ(v.strip().nameLabel()->fullText(), "light3.fits");
    EXPECT_EQ(v.strip().nameLabel()->toolTip(), QString::fromStdString(lights[2].string()));
    // The place is counted from one, so index 2 in `lights` reads as 3.
    EXPECT_EQ(v.strip().positionLabel()->text(), "Light 3 of 5");
    // The reference light is the first included one, whatever its stars.
    EXPECT_FALSE(v.strip().referenceBadge()->isVisible());
    EXPECT_FALSE(v.strip().cautionView()->isVisible());
    EXPECT_EQ(v.strip().previousButton()->toolTip(), "Show the previous frame");
    EXPECT_EQ(v.strip().nextButton()->toolTip(), "Show the next frame");

    // The preview fits 16 points inside the region under the strip; the crop is
    // shaded outside its rectangle; the kept area lies inside the picture.
    ASSERT_EQ(v.preview().content(), StackPreviewArea::Content::framePreview);
    const QRectF fit = v.preview().fit();
    // The expected rectangles come from the same `CropMath` functions with the frame size in
    // pixels and the view size in points, so these checks pin the inputs the view uses, not the
    // arithmetic.
    EXPECT_EQ(fit, CropMath::fitRect(QSizeF(6000, 4000), QSizeF(v.preview().size()), 16));
    ASSERT_TRUE(v.preview().cropOutlineRect());
    EXPECT_EQ(*v.preview().cropOutlineRect(), CropMath::viewRect(CropRect{500, 400, 5000, 3200}, QSizeF(6000, 4000), fit));
    const QRectF kept = outline.path().boundingRect();
    // One point of slack on each side absorbs the rounding between frame pixels and view points.
    EXPECT_TRUE(fit.adjusted(-1, -1, 1, 1).contains(kept)) << "kept " << kept.x() << "," << kept.y();
    // A loose lower bound: the crop spans 5000 of 6000 pixels, about 83 % of the width, so 30 %
    // fails just for a path that has collapsed or is badly scaled.
    EXPECT_GT(kept.width(), fit.width() * 0.3);
    // Light 3 has the most stars: the reference of the run, aligned to itself.
    ASSERT_TRUE(v.model().keptArea().shown());
    EXPECT_EQ(v.model().keptArea().shown()->url, lights[2]);

    // Stepping: the position follows, the badge stays with the reference. The
    // corners of light 3 are never drawn over light 4, not even until its own arrive.
    std::optional<bool> staleDrawn;
    // Looks for the moment when the preview is already light 4 while the kept area still belongs
    // to light 3, and records the first one. The value stays unset if that moment does not come,
    // so the later `has_value` check keeps the test from passing without having seen it. With the
    // area as context, the connection ends when the area is deleted.
    QObject::connect(&v.model().previews(), &FramePreviews::shownChanged, v.area, [&] {
        const auto& preview = v.model().previews().shown();
        const auto& shown = v.model().keptArea().shown();
        if (!staleDrawn && preview && preview->url == lights[3] && shown && shown->url == lights[2])
            staleDrawn = !outline.path().isEmpty();
    });
    QTest::mouseClick(v.strip().nextButton(), Qt::LeftButton);
    // The label follows the selection at once, whereas the picture and its outline have to be
    // waited for.
    EXPECT_EQ(v.strip().positionLabel()->text(), "Light 4 of 5");
    EXPECT_FALSE(v.strip().referenceBadge()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return v.model().previews().shown() && v.model().previews().shown()->url == lights[3]; }));
    ASSERT_TRUE(staleDrawn.has_value());
    EXPECT_FALSE(*staleDrawn);
    ASSERT_TRUE(waitUntil([&] { return outlined(lights[3]); }, 10000));

    // The first click goes from light 4 to light 5; the second finds no further row and leaves the
    // position as it is.
    QTest::mouseClick(v.strip().nextButton(), Qt::LeftButton);
    QTest::mouseClick(v.strip().nextButton(), Qt::LeftButton);
    EXPECT_EQ(v.strip().positionLabel()->text(), "Light 5 of 5");

    // Unchecking the previewed frame excludes it, as one undoable edit.
    QTest::mouseClick(v.strip().includeBox(), Qt::LeftButton);
    EXPECT_FALSE(v.model().frames(FrameKind::light)[4].included);
    EXPECT_FALSE(v.strip().includeBox()->isChecked());
    // One undo has to bring the frame back in full, in the model and in the checkbox, which shows
    // that the click pushed a single command.
    v.f.undo.undo();
    EXPECT_TRUE(v.model().frames(FrameKind::light)[4].included);
    EXPECT_TRUE(v.strip().includeBox()->isChecked());

    // The badge sits on the first included light and moves on when that one is unchecked.
    v.model().setFrameSelection({lights[0]});
    EXPECT_EQ(v.strip().positionLabel()->text(), "Light 1 of 5");
    EXPECT_TRUE(v.strip().referenceBadge()->isVisible());
    // Light 1 stays selected while it is excluded, so the badge has to react to the change of
    // inclusion itself, without a new selection.
    v.model().setIncluded(false, {lights[0]});
    EXPECT_FALSE(v.strip().referenceBadge()->isVisible());
    v.model().setFrameSelection({lights[1]});
    EXPECT_TRUE(v.strip().referenceBadge()->isVisible());
}

TEST(StackArea, TheRunBannerFollowsThePhase) {
    AreaView v;
    const auto lights = v.f.addLights(2);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());

    // A failure: the sentence, and "Try Again" only while a run could start.
    v.model().setOutputURL(std::nullopt);
    // The phase is set directly, so the banner can be tested without a run that really fails.
    v.model().setPhase(StackModel::Phase::failed("Could not write the master: the disk is full."));
    ASSERT_TRUE(v.area->failureBar()->isVisible());
    EXPECT_EQ(v.area->failureBar()->messageLabel()->text(), "Could not write the master: the disk is full.");
    EXPECT_TRUE(v.area->failureBar()->messageLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(v.area->failureBar()->retryButton()->isEnabled()) << "no project location yet";
    // The phase stays failed through the next few edits, so the button has to follow the rest of
    // the model's state. It needs a project location and two included lights: with two lights in
    // the list, unchecking one disables it and checking it again enables it.
    v.model().setOutputURL(v.f.dir.path() / "M31.velnor");
    EXPECT_TRUE(v.area->failureBar()->retryButton()->isEnabled());
    v.model().setIncluded(false, {lights[1]});
    EXPECT_FALSE(v.area->failureBar()->retryButton()->isEnabled()) << "one light left";
    v.model().setIncluded(true, {lights[1]});
    EXPECT_TRUE(v.area->failureBar()->retryButton()->isEnabled());
    EXPECT_LE(v.area->failureBar()->width(), 560);
    // The bar lies over the main region, 12 points below its top edge.
    EXPECT_EQ(v.area->failureBar()->geometry().top(), v.area->mainRegion()->geometry().top() + 12);
    testing::saveScreenshot(*v.window, "stack-area-failed");

    // A finished master waiting: its name and "Open", which hands it to the window model.
    v.model().setPhase(StackModel::Phase::idle());
    // No such file is written in this test: the bar works from the path and shows its last part,
    // `v3.tiff`.
    v.model().setPendingMaster(v.f.dir.path() / "M31.velnor" / "masters" / "v3.tiff");
    EXPECT_FALSE(v.area->failureBar()->isVisible());
    ASSERT_TRUE(v.area->readyBar()->isVisible());
    EXPECT_EQ(v.area->readyBar()->sentenceLabel()->fullText(), "v3.tiff is stacked and ready.");
    testing::saveScreenshot(*v.window, "stack-area-ready");
    // Without the window model's callback "Open" does nothing and the bar stays.
    QTest::mouseClick(v.area->readyBar()->openButton(), Qt::LeftButton);
    EXPECT_TRUE(v.area->readyBar()->isVisible());
    std::vector<fs::path> opened;
    v.model().openMaster = [&](const fs::path& master) { opened.push_back(master); };
    QTest::mouseClick(v.area->readyBar()->openButton(), Qt::LeftButton);
    // Exactly one entry also shows that the earlier click, made while there was no callback, was
    // not kept and delivered later.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename(), "v3.tiff");

    // A long master name keeps its start and end; the bar never grows past 560 points.
    v.model().setPendingMaster(v.f.dir.path() / (std::string(200, 'n') + "-end.tiff"));
    // The shortened text depends on the width the layout gives the label, so the layout has to be
    // settled before the text is read.
    QApplication::processEvents();
    EXPECT_LE(v.area->readyBar()->width(), 560);
    // `text` is the shortened form that is drawn, while `fullText`, used above, is the whole
    // sentence. The 200 letters followed by "-end.tiff" cannot fit in 560 points, so the ellipsis
    // has to fall in the middle, between "nnn" and "ready.".
    const QString shown = v.area->readyBar()->sentenceLabel()->text();
    EXPECT_TRUE(shown.startsWith("nnn")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("ready.")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));

    // No pending master while idle: no banner.
    v.model().setPendingMaster(std::nullopt);
    EXPECT_FALSE(v.area->readyBar()->isVisible());
    EXPECT_FALSE(v.area->progressBar()->isVisible());
    EXPECT_FALSE(v.area->failureBar()->isVisible());
}

TEST(StackArea, APlaceThatCannotBeWrittenIsRefusedOnTheBannerBeforeAnythingRuns) {
    AreaView v;
    v.f.addLights(2);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    // Below a regular file no one can make a folder, root included.
    const fs::path file = v.f.dir.path() / "notes";
    test::writeFile(file, "x");
    // The project's parent is now a regular file, so creating the project folder fails with the
    // system's "Not a directory" error.
    v.model().setOutputURL(file / "M31.velnor");
    v.model().run();
    // One round of events is enough here, as the refusal comes before a job is started and there
    // is no answer to wait for.
    QApplication::processEvents();
    // The sentence names the folder that was to hold the project, not the project itself, and ends
    // with the system's own words for the error.
    const std::string sentence = "Cannot keep the project in " + file.string() + ": Not a directory.";
    ASSERT_TRUE(v.area->failureBar()->isVisible());
    EXPECT_EQ(v.area->failureBar()->messageLabel()->text().toStdString(), sentence);
    EXPECT_FALSE(v.area->progressBar()->isVisible());
    testing::saveScreenshot(*v.window, "stack-area-refused-location");
}

TEST(StackArea, AFailureSentenceShowsWholeOrEndsInAnEllipsis) {
    AreaView v;
    StackFailureBar& bar = *v.area->failureBar();
    const fs::path masters = v.f.dir.path() / "Andromeda Galaxy, first night" / "M31 with the long lens.velnor" / "masters";
    // The text is taken from the error itself, so this test checks how a long sentence is laid out
    // and does not fix its wording. The folder is not created, since its path is needed just as
    // text.
    const std::string linked = ProjectPackageError::linkedFolder(masters).what();
    v.model().setPhase(StackModel::Phase::failed(linked));
    QApplication::processEvents();
    ASSERT_TRUE(bar.isVisible());
    QLabel& label = *bar.messageLabel();
    EXPECT_EQ(label.text().toStdString(), linked);
    // The bar grows to the lines the sentence needs.
    EXPECT_GE(label.height(), label.heightForWidth(label.width()));
    // Two line spacings plus 4 points of slack are exceeded only when a third line has been given
    // room, so the sentence is known to be long enough to test the growth.
    EXPECT_GT(label.height(), 2 * label.fontMetrics().lineSpacing() + 4) << "more than two lines";
    // The tooltip is kept for a sentence that had to be cut; here the whole text is on the bar.
    EXPECT_TRUE(label.toolTip().isEmpty());
    testing::saveScreenshot(*v.window, "stack-area-linked-folder");

    // One too long for the bar ends in "…" and shows whole as the tooltip.
    const std::string endless = ProjectPackageError::linkedFolder(masters / std::string(600, 'x')).what();
    // The folder name of 600 letters makes the sentence longer than the bar may grow, which forces
    // the cut.
    v.model().setPhase(StackModel::Phase::failed(endless));
    QApplication::processEvents();
    EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
    EXPECT_EQ(label.toolTip().toStdString(), endless);
    // The cut text too has to fit the label's height, so that its last line with the ellipsis is
    // not clipped.
    EXPECT_GE(label.height(), label.heightForWidth(label.width()));
}

TEST(StackArea, AMasterThatCouldNotBeWrittenIsOfferedAnotherPlace) {
    AreaView v;
    v.f.addLights(2);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    // A run whose master its place refused, kept as a small float TIFF.
    const fs::path kept = v.f.dir.path() / "cache" / "kept.tiff";
    fs::create_directories(kept.parent_path());
    // 8 × 6 pixels with three channels make 144 samples, the count the buffer is built from.
    const std::vector<float> samples(8 * 6 * 3, 0.25f);
    const ImageBuffer master(8, 6, std::span<const float>(samples));
    TIFFWriter().writeLinear32F(master, kept);
    // Replaces the fixture's held job with one that has failed before it is returned. `master` is
    // captured by reference and `kept` by value, so the job may run only while this test body is
    // active. The error carries the refused folder, the reason, the kept file and the finished
    // result, which together allow the master to be placed later without stacking again.
    v.f.job = [kept, &master](const StackPlan& plan) {
        StackJob::Result result;
        // Two aligned frames match the two lights added above, so the record built from the report
        // agrees with the plan.
        result.report.aligned = 2;
        result.record = StackJob::record(plan, master, result.report, {}, IsoDate::distantPast());
        return LaneTask<StackJob::Result>::failed(std::make_exception_ptr(StackJob::MasterNotWritten(
            plan.outputURL.parent_path(), "Read-only file system", kept, std::move(result))));
    };
    const fs::path refused = v.f.dir.path() / "Andromeda Galaxy, first night" / "M31 with the long lens.velnor";
    v.model().setOutputURL(refused);
    v.model().run();
    ASSERT_TRUE(waitUntil([&v] { return v.model().phase().kind == StackModel::Phase::Kind::failed; }));
    // The phase has changed, but the bar takes its final height only after the layout has handled
    // its events.
    QApplication::processEvents();
    StackFailureBar& bar = *v.area->failureBar();
    ASSERT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.messageLabel()->text().toStdString(),
              "The master could not be written in " + (refused / "masters").string() +
                  ": Read-only file system; it is kept until you choose another place.");
    ASSERT_TRUE(bar.anotherPlaceButton()->isVisible());
    EXPECT_EQ(bar.anotherPlaceButton()->text(), QString::fromUtf8("Choose Another Place\u2026"));
    EXPECT_TRUE(bar.anotherPlaceButton()->isEnabled());
    // Trying the whole run again stays on offer beside the other place.
    EXPECT_TRUE(bar.retryButton()->isVisible());
    EXPECT_LE(bar.width(), 560);
    // The whole sentence shows: the bar grows to the lines it needs.
    EXPECT_GE(bar.messageLabel()->height(), bar.messageLabel()->heightForWidth(bar.messageLabel()->width()));
    testing::saveScreenshot(*v.window, "stack-area-master-kept");

    // The button asks for the place and writes the kept master there.
    const std::string keptBytes = test::readFile(kept);
    // The kept bytes were read before this click because the kept file is gone once the master has
    // its new place. The click returns with the dialog open, which lets the test go on and operate
    // it.
    QTest::mouseClick(bar.anotherPlaceButton(), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    // The dialog is not handed out by the area, so it is looked up among the top-level windows;
    // the visibility check passes over dialogs that are closed but not yet deleted.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Choose another place for the project");
    const fs::path elsewhere = v.f.dir.path() / "elsewhere";
    dialog->selectFile(QString::fromStdString(elsewhere.string()));
    // `accept` is protected in `QFileDialog` but public in `QDialog`, hence the cast. The call is
    // virtual, so the file dialog's own version still runs and takes over the chosen name.
    static_cast<QDialog*>(dialog)->accept();
    // Idle, rather than a new failure, is the sign that the master was written.
    ASSERT_TRUE(waitUntil([&v] { return v.model().phase() == StackModel::Phase::idle(); }));
    const fs::path written = v.f.dir.path() / "elsewhere.velnor" / "masters" / "v1.tiff";
    // Equal bytes show that the kept file's content arrives unchanged. The chosen name "elsewhere"
    // has become the package "elsewhere.velnor", in which this master is version 1.
    EXPECT_TRUE(test::readFile(written) == keptBytes);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(bar.isVisible());

    // Any other failure offers no other place.
    v.model().setPhase(StackModel::Phase::failed("Not enough stars to align."));
    // The same bar is used again, so the button shown for the kept master has to be hidden once
    // the failure is of another kind.
    EXPECT_TRUE(bar.isVisible());
    EXPECT_FALSE(bar.anotherPlaceButton()->isVisible());
}

TEST(StackArea, ARunWhoseLightsMatchNoStarsOfTheReferenceSaysWhatToChange) {
    AreaView v;
    const auto lights = v.f.addLights(3);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    // The 37 is the number of stars found in the reference, and it has to turn up in the sentence
    // below. It is chosen freely: the fixture's own frames measure 60 stars.
    v.f.job = [](const StackPlan&) {
        return LaneTask<StackJob::Result>::failed(std::make_exception_ptr(PipelineError::noFrameAligned(37)));
    };
    v.model().setOutputURL(v.f.dir.path() / "M31.velnor");
    v.model().run();
    ASSERT_TRUE(waitUntil([&v] { return v.model().phase().kind == StackModel::Phase::Kind::failed; }));
    QApplication::processEvents();
    const std::string sentence =
        "No light could be aligned to the reference (37 stars found in it), since the stars of the others could not "
        "be matched with its own; uncheck the lights that show another field, or add more lights of this field, and "
        "try again.";
    StackFailureBar& bar = *v.area->failureBar();
    ASSERT_TRUE(bar.isVisible());
    EXPECT_EQ(bar.messageLabel()->text().toStdString(), sentence);
    EXPECT_TRUE(bar.messageLabel()->toolTip().isEmpty()) << "shown whole";
    // The log repeats the banner's sentence behind a prefix, so the reason can still be read after
    // the banner has gone.
    EXPECT_EQ(v.model().statusLog().back(), "Stacking failed: " + sentence);
    // What the sentence asks for: with a light unchecked, the run can start again.
    v.model().setIncluded(false, {lights[2]});
    // Three lights less one leaves two, which is still enough for a run.
    EXPECT_TRUE(bar.retryButton()->isEnabled());
    testing::saveScreenshot(*v.window, "stack-area-no-frame-aligned");
}

TEST(StackArea, ARunShowsProgressThenTheLivePictureInPlaceOfTheStrip) {
    AreaView v;
    v.f.addLights(3);
    ASSERT_TRUE(v.f.waitForSurvey());
    // A picture has to be on show before the run starts, because the area keeps that one until the
    // first live picture comes.
    ASSERT_TRUE(waitUntil([&] { return v.model().previews().shown().has_value(); }));
    EXPECT_TRUE(v.strip().isVisible());

    // No job was set on the fixture, so the held one runs: it ends by being cancelled or released
    // and by nothing else, which gives the checks below a steady running state.
    v.f.startRun();
    ASSERT_TRUE(v.model().phase().isRunning());
    ChainProgressBar& bar = *v.area->progressBar();
    ASSERT_TRUE(bar.isVisible());
    // The phase text has no ellipsis of its own; the bar adds it.
    EXPECT_EQ(bar.stageText(), QString::fromStdString(v.model().phase().text) + "…");
    EXPECT_TRUE(bar.elapsedVisible()) << "the job's start time is shown";
    EXPECT_FALSE(v.strip().isVisible());
    // Until the first live picture the last frame preview stays, without the crop outline.
    EXPECT_EQ(v.preview().content(), StackPreviewArea::Content::framePreview);
    EXPECT_FALSE(v.preview().cropOutlineRect());

    v.f.deliverLive(testing::stackPicture(1, 2));
    // Handing the picture over does not show it at once, so the switch of content has to be waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return v.preview().content() == StackPreviewArea::Content::livePicture; }));
    ASSERT_NE(v.preview().liveView(), nullptr);
    EXPECT_TRUE(v.preview().liveView()->isVisible());
    EXPECT_EQ(v.preview().liveView()->geometry(), v.preview().rect());
    // The strip has given up its space, so the preview starts at the top of the region and fills
    // it.
    EXPECT_EQ(v.preview().geometry(), v.area->mainRegion()->rect()) << "the region fills the area without the strip";
    v.liveTime += 5;  // past the cross-fade
    testing::saveScreenshot(*v.window, "stack-area-running");

    // The stop button cancels the job; the run ends idle and the strip returns.
    QTest::mouseClick(bar.stopButton(), Qt::LeftButton);
    // Cancelling is cooperative: the job looks at its token about every 2 ms and then throws
    // `CancellationError`. That error has to end in the idle phase, without a failure banner.
    ASSERT_TRUE(waitUntil([&] { return !v.model().phase().isRunning(); }));
    EXPECT_EQ(v.model().phase(), StackModel::Phase::idle());
    EXPECT_FALSE(bar.isVisible());
    EXPECT_TRUE(v.strip().isVisible());
    // The live view exists just for the run, so a pointer to it must not be kept beyond the end of
    // one.
    EXPECT_EQ(v.preview().liveView(), nullptr);
    EXPECT_EQ(v.preview().content(), StackPreviewArea::Content::framePreview);
}

TEST(StackArea, DropsAddLocalFilesAndFoldersButNothingWhileARunGoes) {
    AreaView v;
    const fs::path a = testing::touch(v.f.dir.path() / "drop" / "a.fits");
    const fs::path folder = v.f.dir.path() / "more";
    testing::touch(folder / "c.fits");

    // Only local files count; a drag of nothing else is refused.
    const DropOutcome remote = dragAndDrop(*v.area, {QUrl("https://example.org/a.fits")});
    EXPECT_FALSE(remote.entered);
    EXPECT_FALSE(remote.targetedWhileHovering);
    EXPECT_FALSE(remote.dropped);
    EXPECT_TRUE(v.model().frames().empty());

    // One remote address among local ones does not spoil the drop: three URLs go in and two frames
    // come out, the file itself and the one found inside the folder.
    const DropOutcome local = dragAndDrop(
        *v.area, {QUrl("https://example.org/b.fits"), QUrl::fromLocalFile(QString::fromStdString(a.string())),
                  QUrl::fromLocalFile(QString::fromStdString(folder.string()))});
    EXPECT_TRUE(local.entered);
    EXPECT_TRUE(local.targetedWhileHovering);
    EXPECT_TRUE(local.dropped);
    EXPECT_FALSE(v.area->dropTargeted()) << "the border goes once the drop lands";
    ASSERT_EQ(v.model().frames().size(), 2u);
    EXPECT_EQ(v.model().frames()[0].url, a);
    EXPECT_EQ(v.model().frames()[1].url, folder / "c.fits");

    // While a stack runs a drag is refused: no border, and the list stays as it is.
    v.f.addLights(2);
    ASSERT_TRUE(v.f.waitForSurvey());
    // Nothing in this test stops the run; the fixture's destructor releases the held job before it
    // deletes the model.
    v.f.startRun();
    ASSERT_TRUE(v.model().phase().isRunning());
    // Taken after the survey, because a quality that arrived later would change the frames and
    // break the comparison below for a reason unrelated to the drop.
    const auto before = v.model().frames();
    // The file really exists, so the running stack is what makes the area refuse it.
    const fs::path late = testing::touch(v.f.dir.path() / "late" / "d.fits");
    const DropOutcome during = dragAndDrop(*v.area, {QUrl::fromLocalFile(QString::fromStdString(late.string()))});
    EXPECT_FALSE(during.entered);
    EXPECT_FALSE(during.targetedWhileHovering);
    EXPECT_FALSE(during.dropped);
    EXPECT_EQ(v.model().frames(), before);
}

TEST(StackPreviewArea, PlaceholdersSayWhyThereIsNoPicture) {
    AreaView v;
    // Set before the first frame is added, so that no load can bring a picture before the
    // placeholders are checked.
    v.f.noPreviews->store(true);

    // Only darks and none chosen.
    v.model().add({testing::touch(v.f.dir.path() / "darks" / "dark1.fits")}, FrameKind::dark);
    // While a load is pending the placeholder speaks of loading, so the texts for a settled state
    // can be checked only afterwards.
    ASSERT_TRUE(waitUntil([&] { return !v.model().previews().isLoading(); }));
    EXPECT_EQ(v.preview().content(), StackPreviewArea::Content::placeholder);
    EXPECT_EQ(v.preview().placeholderLabel()->text(), "Add light frames to see a preview");
    EXPECT_FALSE(v.preview().placeholderSpinning());

    // Lights, none included, none chosen.
    const fs::path light = testing::touch(v.f.dir.path() / "night" / "light1.fits");
    v.model().add({light}, FrameKind::light);
    // Excluding the light and clearing the selection leave no frame to fall back on, neither a
    // chosen one nor an included one.
    v.model().setIncluded(false, {light});
    v.model().setFrameSelection({});
    ASSERT_TRUE(waitUntil([&] { return !v.model().previews().isLoading(); }));
    EXPECT_EQ(v.preview().placeholderLabel()->text(),
              "No light frame to preview. Check a light frame in the list to see it here.");
    testing::saveScreenshot(*v.window, "stack-area-no-light");

    // A chosen frame whose preview cannot be made.
    v.model().setFrameSelection({light});
    // The light is still excluded, yet choosing it is enough to ask for its preview. The loader
    // has none to give, so the text names the file.
    ASSERT_TRUE(waitUntil([&] { return !v.model().previews().isLoading(); }));
    EXPECT_EQ(v.preview().placeholderLabel()->text(),
              "No preview for light1.fits. The crop numbers in the panel still work.");

    // While the preview loads and none is shown: the spinner and its text.
    v.f.noPreviews->store(false);
    // The hold has to be in place before the frame is chosen again, or the load could finish
    // before the spinner is seen.
    v.f.holdPreviews->store(true);
    // The light is already selected; clearing the selection first makes choosing it a real change
    // that starts a new load.
    v.model().setFrameSelection({});
    v.model().setFrameSelection({light});
    ASSERT_TRUE(waitUntil([&] { return v.model().previews().isLoading(); }));
    EXPECT_EQ(v.preview().placeholderLabel()->text(), "Loading the preview");
    EXPECT_TRUE(v.preview().placeholderSpinning());
    EXPECT_FALSE(v.preview().showsImage());
    v.f.holdPreviews->store(false);
    ASSERT_TRUE(waitUntil([&] { return v.preview().content() == StackPreviewArea::Content::framePreview; }));
    EXPECT_TRUE(v.preview().showsImage());
}

TEST(StackPreviewArea, TheCropEditorDrawsTheKeptAreaOfTheDraft) {
    AreaView v;
    v.f.addLights(4);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    // The crop has to be off at the start, because the test shows that the draft is used without
    // it and that Done turns it on.
    ASSERT_FALSE(v.model().cropEnabled());

    v.model().beginCropEditing();
    ASSERT_EQ(v.preview().content(), StackPreviewArea::Content::cropEditor);
    CropEditor* editor = v.preview().cropEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->rotateLeftButton(), nullptr) << "no quarter turns in the stacking workspace";
    EXPECT_FALSE(v.preview().outlineView()->isVisible());
    KeptAreaDraftOutline* draft = v.preview().draftOutline();
    ASSERT_NE(draft, nullptr);
    // Both draw over the same picture, so unequal rectangles would shift the outline against the
    // crop handles.
    EXPECT_EQ(draft->fit(), editor->fit());

    // With the stack crop off, the draft still serves as the request's crop.
    const CropRect edited{1000, 800, 3000, 2000};
    v.model().cropSession()->setDraft(edited);
    ASSERT_TRUE(draft->request());
    // The request is there as soon as the draft is set; the outline worked out from it comes later
    // and is waited for.
    EXPECT_EQ(draft->request()->crop, std::optional(edited));
    ASSERT_TRUE(waitUntil([&] { return !draft->path().isEmpty(); }, 10000));
    // The kept area follows the draft: about as large as the drafted rectangle.
    const double scale = editor->fit().width() / 6000.0;
    // `scale` is view points per frame pixel. The four lights move by 30 pixels across and 20 down
    // from one to the next, so the last lies 3 × 30 = 90 and 3 × 20 = 60 pixels from the first.
    // The tolerance of 130 pixels leaves room for that loss at the edges.
    EXPECT_NEAR(draft->path().boundingRect().width(), 3000 * scale, 130 * scale);
    EXPECT_NEAR(draft->path().boundingRect().height(), 2000 * scale, 130 * scale);
    v.model().cropSession()->setDraft(CropRect{1000, 800, 1500, 1000});
    // The old outline may stay until the new one is ready, so the wait needs a width that tells
    // them apart: 2000 pixels lies between the new 1500 and the old 3000. The wait further down
    // uses the same limit the other way round.
    ASSERT_TRUE(waitUntil([&] { return draft->path().boundingRect().width() < 2000 * scale; }, 10000));
    EXPECT_NEAR(draft->path().boundingRect().width(), 1500 * scale, 130 * scale);
    v.model().cropSession()->setDraft(edited);
    ASSERT_TRUE(waitUntil([&] { return draft->path().boundingRect().width() > 2000 * scale; }, 10000));
    testing::saveScreenshot(*v.window, "stack-area-crop-editor");

    // Done makes the draft the stack crop; the picture and its outline return.
    QTest::mouseClick(editor->bar()->doneButton(), Qt::LeftButton);
    // The crop was off when editing began, so Done has to switch it on as well as store the
    // rectangle.
    EXPECT_TRUE(v.model().cropEnabled());
    EXPECT_EQ(v.model().crop(), edited);
    EXPECT_EQ(v.preview().content(), StackPreviewArea::Content::framePreview);
    EXPECT_EQ(v.preview().cropEditor(), nullptr);
    QApplication::processEvents();

    // Escape cancels a new edit without touching the crop.
    v.model().beginCropEditing();
    ASSERT_NE(v.preview().cropEditor(), nullptr);
    // The draft has to differ from the stored crop, or an Escape that wrongly kept it would go
    // unnoticed.
    v.model().cropSession()->setDraft(CropRect{0, 0, 2000, 2000});
    v.window->activateWindow();
    // The key is sent to the editor only when its window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.window.get()));
    QTest::keyClick(v.preview().cropEditor(), Qt::Key_Escape);
    // The session ends with the edit, so its pointer has to be fetched anew for each one.
    EXPECT_EQ(v.model().cropSession(), nullptr);
    EXPECT_EQ(v.model().crop(), edited);
    EXPECT_EQ(v.preview().content(), StackPreviewArea::Content::framePreview);
}

TEST(StackPreviewArea, AnOpenedVersionOfTheShownNightDrawsItsKeptAreaOnceItsStarsAreMeasured) {
    AreaView v;
    const auto lights = v.f.addLights(4);
    ASSERT_TRUE(v.f.waitForSurvey());
    ASSERT_TRUE(v.f.waitForReferencePreview());
    KeptAreaOutlineView& outline = *v.preview().outlineView();
    const auto outlined = [&] { return v.model().keptArea().shown() && !outline.path().isEmpty(); };
    // Shows first that this night does give an outline, so that its absence after loading can be
    // put down to the missing stars.
    ASSERT_TRUE(waitUntil(outlined, 10000));

    // A version of the same night: its lights come back measured, so only the
    // outline's own survey brings their stars again. Its measurements land
    // after the outline, still without stars, has settled on the frame shown.
    StackRecord record;
    std::map<std::string, FrameQuality> measured;
    for (const auto& light : lights) {
        record.lights.push_back(light.string());
        // Each light is given the first light's quality, so that the record has an entry for every
        // one of them and none comes back unmeasured.
        measured.emplace(light.string(), *v.model().frames(FrameKind::light).front().quality);
    }
    record.quality = measured;
    // Taken over from the model so that loading the record does not change the coverage, which
    // would be a second reason for the outline to differ.
    record.autoCropCoverage = v.model().autoCropCoverage();
    // Has to come before `load`, which starts the survey; otherwise the stars could arrive before
    // the outline has settled without them.
    v.f.holdMeasures->store(true);
    int updates = 0;
    // Connected after the first outline was drawn, so the count begins with the updates that
    // loading brings.
    QObject::connect(&v.model().keptArea(), &KeptAreaOutline::updateFinished, v.area, [&] { ++updates; });
    v.model().load(record, v.f.dir.path() / "M31.velnor" / "v1" / "master.tif", std::nullopt);
    ASSERT_TRUE(v.f.waitForReferencePreview());
    // Both halves are needed: a finished update proves that the outline was tried for this frame,
    // and the pending survey proves that it was tried without stars. Only then does the missing
    // outline mean something.
    ASSERT_TRUE(waitUntil([&] { return updates > 0 && v.model().surveyPending(); }, 10000));
    EXPECT_FALSE(v.model().keptArea().shown());

    v.f.holdMeasures->store(false);
    ASSERT_TRUE(waitUntil([&] { return !v.model().surveyPending(); }, 10000));
    // Nothing is selected or edited after the release, so the arrival of the stars alone has to
    // bring the outline back.
    EXPECT_TRUE(waitUntil(outlined, 10000));
    ASSERT_TRUE(v.model().keptArea().shown());
    // Compared with the preview on show and not with a fixed light, because loading decides which
    // frame that is.
    EXPECT_EQ(v.model().keptArea().shown()->url, v.model().previews().shown()->url);
}

TEST(StackArea, TheRunBannerLeavesTheCropEditorsBarAndHandlesFree) {
    // The narrow window is only 60 points wider than the 560 that a banner may take, so the banner
    // covers nearly its whole width and cannot avoid the crop bar by standing beside it.
    for (const int width : {620, 1000}) {
        SCOPED_TRACE(width);
        AreaView v(QSize(width, 700));
        v.f.addLights(2);
        ASSERT_TRUE(v.f.waitForSurvey());
        ASSERT_TRUE(v.f.waitForReferencePreview());
        v.model().beginCropEditing();
        CropEditor* editor = v.preview().cropEditor();
        ASSERT_NE(editor, nullptr);
        // The picture's place without a banner, used for comparison in both rounds and again at
        // the end.
        const QRectF before = editor->fit();
        // The editor and its bar have coordinates of their own, so their rectangles are brought
        // into the area's before they are compared with the banner's.
        const auto inArea = [&](QWidget* widget) {
            return QRect(widget->mapTo(v.area, QPoint(0, 0)), widget->size());
        };
        for (const bool failed : {true, false}) {
            SCOPED_TRACE(failed ? "failure bar" : "ready bar");
            if (failed) {
                // Each round clears what the other banner depends on, so that one banner is up at
                // a time.
                v.model().setPendingMaster(std::nullopt);
                v.model().setPhase(StackModel::Phase::failed("Could not write the master: the disk is full."));
            } else {
                v.model().setPhase(StackModel::Phase::idle());
                v.model().setPendingMaster(v.f.dir.path() / "M31.velnor" / "masters" / "v3.tiff");
            }
            QApplication::processEvents();
            QWidget* banner = failed ? static_cast<QWidget*>(v.area->failureBar()) : v.area->readyBar();
            ASSERT_TRUE(banner->isVisible());
            const QRect bar = inArea(editor->bar());
            EXPECT_FALSE(banner->geometry().intersects(bar));
            // `bottom` is the last row inside a `QRect`, so a banner that starts right below the
            // bar passes.
            EXPECT_GT(banner->geometry().top(), bar.bottom());
            // The picture moves down under the banner, and the draft's outline with it.
            const QRectF crop = CropMath::viewRect(v.model().cropSession()->draft(),
                                                   v.model().cropSession()->frameSize(), editor->fit());
            // The handle points are computed in the editor's coordinates and need this offset to
            // be compared with the banner.
            const QPoint origin = editor->mapTo(v.area, QPoint(0, 0));
            for (const auto handle : CropMath::allHandles) {
                const QPointF at = CropMath::handlePoint(handle, crop) + QPointF(origin);
                // Each handle is given a square of 8 points around its centre, rounded outwards to
                // whole points, so a banner that touches part of a handle also counts as covering
                // it.
                EXPECT_FALSE(banner->geometry().intersects(QRectF(at.x() - 4, at.y() - 4, 8, 8).toAlignedRect()))
                    << static_cast<int>(handle);
            }
            EXPECT_GT(editor->fit().top(), before.top());
            EXPECT_EQ(v.preview().draftOutline()->fit(), editor->fit());
        }
        // The second round has left the ready banner up, so that is the one in the picture.
        if (width == 1000) testing::saveScreenshot(*v.window, "stack-area-crop-editor-with-banner");
        // Without a banner the picture takes its place under the bar again.
        v.model().setPendingMaster(std::nullopt);
        // The phase is idle since the second round, so clearing the pending master removes the
        // last reason for a banner.
        QApplication::processEvents();
        // Compared exactly: shifts that added up over the two rounds would show here.
        EXPECT_EQ(editor->fit(), before);
    }
}

// One row of the table below: what is set on the frame, and the caution expected from it, where no
// value means that no caution is shown.
struct CautionCase {
    const char* name;
    bool autoExcluded;
    bool alignmentSkipped;
    std::optional<std::string> note;
    std::optional<std::string> warning;
    std::optional<std::string> expected;
};

// The note counts only when the frame was left out by a verdict or skipped in alignment; the
// warning counts in either case, and " · " joins the two when both are there. So "Soft stars" with
// "Exposure 60 s" gives "Soft stars · Exposure 60 s" on an excluded frame, while "Soft stars"
// alone on a frame with neither flag gives nothing.
TEST(FrameStrip, CautionsJoinTheVerdictNoteAndTheMismatchWarning) {
    const std::vector<CautionCase> cases = {
        {"excluded with note and warning", true, false, "Soft stars", "Exposure 60 s", "Soft stars · Exposure 60 s"},
        {"skipped alignment", false, true, "Skipped: no star match", std::nullopt, "Skipped: no star match"},
        {"warning only", false, false, std::nullopt, "Exposure 60 s", "Exposure 60 s"},
        {"note of a frame no verdict left out", false, false, "Soft stars", std::nullopt, std::nullopt},
        {"excluded without note, with warning", true, false, std::nullopt, "Gain 100", "Gain 100"},
        {"nothing", false, false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        StackFrame frame = testing::row("/night/light1.fits");
        frame.autoExcluded = c.autoExcluded;
        frame.alignmentSkipped = c.alignmentSkipped;
        frame.note = c.note;
        frame.warning = c.warning;
        // The function is static and works from the frame alone, so neither a strip nor a model is
        // built and the path need not exist.
        EXPECT_EQ(FrameStrip::caution(frame), c.expected) << c.name;
    }
}

TEST(FrameStrip, PositionsCountStoredOrderWhileSteppingFollowsTheSortedList) {
    testing::ModelFixture f;
    test::TempDir dir;
    std::vector<StackFrame> rows;
    // Stored order a, b, c, d; by FWHM worst first c (5.0), a (4.0), d (3.0), b (2.0).
    const std::vector<std::pair<std::string, double>> lights = {{"a", 4.0}, {"b", 2.0}, {"c", 5.0}, {"d", 3.0}};
    for (const auto& [name, fwhm] : lights) {
        StackFrame frame = testing::row(testing::touch(dir.path() / (name + ".fits")));
        frame.quality = testing::quality(100, fwhm);
        rows.push_back(frame);
    }
    // A frame of another kind in the same list, to show that it is left out of the count of
    // lights: the labels below say "of 4", not "of 5".
    StackFrame dark = testing::row(testing::touch(dir.path() / "dark.fits"), FrameKind::dark);
    rows.push_back(dark);
    f.model->setFrames(rows);
    f.model->setFrameSort(FrameSort::metric(QualityGate::Metric::fwhm));
    // Declared after the model's fixture so that it is destroyed before the model it shows.
    FrameStrip strip(*f.model);
    strip.resize(700, 40);
    strip.show();

    f.model->setFrameSelection({rows[2].url});
    // c is third in stored order although it is the first row of the sorted list.
    EXPECT_EQ(strip.positionLabel()->text(), "Light 3 of 4");
    // Goes from c to a, the second row by FWHM (5.0, then 4.0), and the label then gives a's
    // stored place, which is 1.
    QTest::mouseClick(strip.nextButton(), Qt::LeftButton);
    EXPECT_EQ(strip.nameLabel()->fullText(), "a.fits");
    EXPECT_EQ(strip.positionLabel()->text(), "Light 1 of 4");
    // Two clicks from a: the first returns to c, the second has no row before it.
    QTest::mouseClick(strip.previousButton(), Qt::LeftButton);
    QTest::mouseClick(strip.previousButton(), Qt::LeftButton);
    EXPECT_EQ(strip.nameLabel()->fullText(), "c.fits") << "previous on the first row stays";
    f.model->setFrameSelection({rows[1].url});
    // b has the lowest FWHM, 2.0, and so is the last row, although it is stored second.
    QTest::mouseClick(strip.nextButton(), Qt::LeftButton);
    EXPECT_EQ(strip.nameLabel()->fullText(), "b.fits") << "next on the last row stays";

    EXPECT_EQ(FrameStrip::position(*f.model, dark), "Dark 1 of 1");
    // A frame that is not in the list gets the first place of its kind instead of an error or an
    // empty text.
    EXPECT_EQ(FrameStrip::position(*f.model, testing::row("/elsewhere/x.fits")), "Light 1 of 4");
}

}  // namespace
}  // namespace velnor::app
