/*
 * Tests the preview pane against a window model, from its state down to the widgets on screen.
 * Setters on the model make the pane choose a centre (placard, loading line or surface), then a
 * picture for the surface and the bars over it. Clicks, keys and drops go the other way, and the
 * tests read their effect from the model or the fake pipeline. PaneFixture puts model, documents
 * and pane together; a picture usually needs openDocument first and showPicture after it. Waiting
 * is done with waitUntil, since opening and zooming finish in the event loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/CropEditor.hpp"
#include "app/ground/CropMath.hpp"
#include "app/canvas/CropOverlay.hpp"
#include "app/document/CropSession.hpp"
#include "app/canvas/ImageLayerView.hpp"
#include "app/canvas/OverlayBars.hpp"
#include "app/canvas/PreviewArea.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/canvas/SkySampleEditor.hpp"
#include "app/canvas/ZoomableCanvas.hpp"
#include "app/model/AppModel.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/report/StackReport.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::FakePipelineController;
using testing::solid;
using testing::waitUntil;
using Centre = PreviewArea::Centre;
using Picture = PreviewArea::Picture;
using Status = PreviewArea::Status;

/// A window model on the fake pipeline with M42.tiff open, and the pane in a
/// window slot of its own size.
struct PaneFixture : testing::ScriptedWindowModel {
    // The documents are made inside the fixture's temporary folder; m42 and m31 are the two that
    // the tests open.
    std::unique_ptr<testing::Documents> docs;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Owned by the window as its child, so it is gone once the window is reset.
    PreviewArea* pane = nullptr;

    /// The scripted pipeline, or the real pipeline and loader.
    enum class Pipeline { scripted, real };

    // The model has to exist before the pane, which takes a reference to it. The window is shown
    // and its events handled here, so that tests find a pane that is laid out and can tell visible
    // widgets from hidden ones.
    explicit PaneFixture(QSize size = QSize(900, 600), Pipeline pipeline = Pipeline::scripted) {
        if (pipeline == Pipeline::real) {
            AppModel::Services services;
            services.settings = settings;
            // Only the settings are replaced, which keeps the test away from the user's own; the
            // remaining services stay at their defaults.
            model = std::make_unique<AppModel>(services);
        } else {
            model = makeModel();
        }
        docs = std::make_unique<testing::Documents>(dir.path());
        window->resize(size);
        pane = new PreviewArea(*model, window.get());
        pane->setGeometry(window->rect());
        window->show();
        QApplication::processEvents();
    }
    // The order matters: the window takes the pane with it while the model it refers to still
    // exists, and the model goes before the documents and the members of the base.
    ~PaneFixture() {
        window.reset();
        model.reset();
    }

    /// Opens M42.tiff and waits until it is the open document.
    void openDocument() {
        // Opening is asynchronous, so both conditions are waited for. A failed ASSERT leaves only
        // this helper, not the test that called it.
        model->open(docs->m42);
        ASSERT_TRUE(waitUntil([this] { return model->document().has_value() && !model->documentLoading(); }));
    }
    /// A picture of 6000 × 4000 master pixels on screen, ready.
    void showPicture(AppModel::Phase phase = AppModel::Phase::ready()) {
        // The picture is a tenth of the master's size, so a test can tell which of the two sizes
        // the pane uses. The process request is cleared here: a test that wants one sets it after
        // this call.
        model->setFitImage(solid(600, 400, QColor(40, 60, 90)));
        model->setImageWidth(6000);
        model->setImageHeight(4000);
        model->setProcessRequest(std::nullopt);
        model->setPhase(phase);
    }
    // A new session each time, whose crop starts as the whole frame.
    std::shared_ptr<CropSession> cropSession() {
        return std::shared_ptr<CropSession>(CropSession::create(CropRect{0, 0, 6000, 4000}, QSizeF(6000, 4000)));
    }
    // One box judged as sky is enough of a report to open the editor.
    std::shared_ptr<SkyMaskSession> skySession() {
        GradientRemover::SampleReport report;
        report.boxes.push_back({CropRect{0, 0, 400, 400}, GradientRemover::SampleStatus::sky,
                                GradientRemover::SampleStatus::sky});
        return std::make_shared<SkyMaskSession>(model->recipe(), report);
    }
};

// Accepts null, because editors do not exist while they are not in use. isVisible is also false
// for a widget whose parent is hidden.
bool shows(QWidget* widget) { return widget && widget->isVisible(); }

// Walks through the states without a surface in turn: nothing open, loading, a failure for want of
// the tool, and another failure. Each step must also put away what the step before had shown.
TEST(PreviewArea, PlacardsWhileNothingCanBeShown) {
    PaneFixture f;
    // Empty: the invitation to open a master.
    EXPECT_EQ(f.pane->centre(), Centre::emptyPlacard);
    EXPECT_TRUE(shows(f.pane->placardText()));
    EXPECT_EQ(f.pane->placardText()->text(), "Open a stacked master TIFF to begin tuning.");
    EXPECT_EQ(f.pane->openButton()->text(), "Open…");
    testing::saveScreenshot(*f.window, "preview-area-empty");

    // Loading shows only its line, even while the previous master's picture is held.
    f.showPicture(AppModel::Phase::loading());
    EXPECT_EQ(f.pane->centre(), Centre::loading);
    EXPECT_TRUE(shows(f.pane->loadingLabel()));
    EXPECT_EQ(f.pane->loadingLabel()->text(), "Reading master…");
    // Checked one by one since a picture is set at this point, so any of them could wrongly stay
    // on top of the loading line.
    for (QWidget* hidden : {static_cast<QWidget*>(f.pane->canvas()), static_cast<QWidget*>(f.pane->placardText()),
                            static_cast<QWidget*>(f.pane->failureBar()), static_cast<QWidget*>(f.pane->progressBar()),
                            static_cast<QWidget*>(f.pane->renderingSign()), static_cast<QWidget*>(f.pane->navigator())})
        EXPECT_FALSE(shows(hidden)) << hidden->objectName().toStdString();

    // A failure before any picture: the placard, with the way to the tool only when it is missing.
    f.model->setFitImage(QImage());
    // The picture was taken away just before. With one still set, a failure would leave the canvas
    // up and use the failure bar instead.
    f.model->setPhase(AppModel::Phase::failed("StarXTerminator crashed.", true));
    EXPECT_EQ(f.pane->centre(), Centre::failurePlacard);
    EXPECT_TRUE(shows(f.pane->locateButton()));
    EXPECT_EQ(f.pane->locateButton()->text(), "Locate rc-astro…");
    EXPECT_EQ(f.pane->locateCaption()->text(),
              "Install the standalone RC-Astro tools from rc-astro.com, or point Velnor at your copy.");
    // Finds the message by what it is, a visible label whose text can be selected with the mouse,
    // and gives an empty string if there is none.
    const auto placardText = [&] {
        for (QLabel* label : f.pane->findChildren<QLabel*>())
            if (label->isVisible() && label->textInteractionFlags() & Qt::TextSelectableByMouse) return label->text();
        return QString();
    };
    EXPECT_EQ(placardText(), "This step needs the RC-Astro command-line tool, and it was not found.");
    testing::saveScreenshot(*f.window, "preview-area-tool-missing");

    // The same phase without the missing tool: the given text is shown as it is, and the button
    // and its caption must go again.
    f.model->setPhase(AppModel::Phase::failed("The master could not be read.", false));
    EXPECT_EQ(placardText(), "The master could not be read.");
    EXPECT_FALSE(shows(f.pane->locateButton()));
    EXPECT_FALSE(shows(f.pane->locateCaption()));
}

// Takes one open document through ready, failed, running and processing. The order is part of the
// test, because each phase has to clear the bars of the last one and bring back the banner that a
// failure hides.
TEST(PreviewArea, TheSurfaceShowsTheCanvasWithItsBars) {
    PaneFixture f;
    f.openDocument();
    f.showPicture();
    EXPECT_EQ(f.pane->centre(), Centre::surface);
    EXPECT_EQ(f.pane->picture(), Picture::canvas);
    EXPECT_TRUE(shows(f.pane->canvas()));
    // The canvas works in master pixels, so it reports 6000 × 4000 although the picture it was
    // given is 600 × 400.
    EXPECT_EQ(f.pane->canvas()->imageSize(), QSize(6000, 4000));
    // The status names what the place is kept for. The sign itself stays unseen until a render has
    // lasted long enough.
    EXPECT_EQ(f.pane->status(), Status::renderingSign);

    // The exclusion banner of the open master, with its review and dismiss.
    f.model->setExclusionBanner(AppModel::ExclusionBanner{f.docs->m42, "Stacked 12 of 15 frames."});
    ASSERT_TRUE(shows(f.pane->exclusionBar()));
    EXPECT_EQ(f.pane->exclusionBar()->shownText(), "Stacked 12 of 15 frames.");
    EXPECT_EQ(f.pane->exclusionBar()->y(), PreviewArea::inset);
    testing::saveScreenshot(*f.window, "preview-area-ready");
    // The click has to clear the banner in the model, not just hide the bar, or the next layout
    // would bring it back.
    QTest::mouseClick(f.pane->exclusionBar()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(f.model->exclusionBanner());
    EXPECT_FALSE(shows(f.pane->exclusionBar()));

    // A failure over a picture keeps the canvas and shows the failure bar, not the banner.
    f.model->setExclusionBanner(AppModel::ExclusionBanner{f.docs->m42, "Stacked 12 of 15 frames."});
    f.model->setPhase(AppModel::Phase::failed("NoiseXTerminator stopped.", false));
    EXPECT_EQ(f.pane->centre(), Centre::surface);
    EXPECT_TRUE(shows(f.pane->canvas()));
    ASSERT_TRUE(shows(f.pane->failureBar()));
    EXPECT_EQ(f.pane->failureBar()->shownText(), "NoiseXTerminator stopped.");
    EXPECT_FALSE(shows(f.pane->exclusionBar()));
    testing::saveScreenshot(*f.window, "preview-area-failed-over-picture");

    // While the chain runs: its progress bar, no rendering sign and no processing bar.
    f.model->setIsRendering(true);
    f.model->setProcessRequest(AppModel::ProcessRequest{{}, "Preparing", 0.25, f.clock.now()});
    f.model->setPhase(AppModel::Phase::running("Removing stars"));
    // A running chain comes before a process request when both are set: the bar reads the phase's
    // stage, not the request's \"Preparing\".
    EXPECT_EQ(f.pane->status(), Status::chainProgress);
    ASSERT_TRUE(shows(f.pane->progressBar()));
    EXPECT_EQ(f.pane->progressBar()->stageText(), "Removing stars…");
    // The start time belongs to the process request, so it must not appear as the elapsed time of
    // the chain.
    EXPECT_FALSE(f.pane->progressBar()->elapsedVisible());
    EXPECT_FALSE(shows(f.pane->renderingSign()));
    // The banner was still set in the model during the failure, so it returns when the failure
    // ends.
    EXPECT_TRUE(shows(f.pane->exclusionBar()));
    EXPECT_EQ(f.pane->progressBar()->pos(), QPoint(PreviewArea::inset, PreviewArea::inset));

    // Ready with a processing request: its own bar.
    f.model->setPhase(AppModel::Phase::ready());
    EXPECT_EQ(f.pane->status(), Status::processProgress);
    // The request was there all along and takes the bar over as soon as the chain is no longer
    // running.
    EXPECT_EQ(f.pane->progressBar()->stageText(), "Preparing…");

    // A picture without a size shows plainly, without zoom or navigator.
    f.model->setProcessRequest(std::nullopt);
    f.model->setImageWidth(0);
    // Zoom and navigator need the master's size to work out positions, so a width of 0 falls back
    // to a widget that just draws the picture.
    EXPECT_EQ(f.pane->picture(), Picture::plainPicture);
    EXPECT_TRUE(shows(f.pane->plainPicture()));
    EXPECT_FALSE(shows(f.pane->canvas()));
    EXPECT_FALSE(shows(f.pane->navigator()));
}

// The banner speaks of the opened version, while the stack model may hold the frames of quite
// another stack. The review must be built from the version's own record, and opening it must not
// disturb the gathered frames.
TEST(PreviewArea, TheBannersReviewIsOfItsVersionWhileANewStacksFramesAreGathered) {
    PaneFixture f;
    // A new stack that failed: its frames stay gathered, with no record loaded.
    StackModel& stack = f.model->stack();
    StackFrame a, b;
    a.url = f.dir.path() / "new" / "a.fits";
    b.url = f.dir.path() / "new" / "b.fits";
    stack.setFrames({a, b});
    stack.setPhase(StackModel::Phase::failed("Stacking failed: the disk is full."));
    // Version 2 of M31 opened from the recent documents: the gathered frames stay.
    const fs::path v2 = f.docs->m31.masterURL(2);
    f.model->open(v2);
    ASSERT_TRUE(waitUntil([&] { return f.model->document() && f.model->document()->master == v2; }));
    // A precondition: with a loaded record the review could be right by way of the stack model,
    // and the test would prove nothing.
    ASSERT_FALSE(stack.loadedRecordMaster());
    f.showPicture();
    f.model->setExclusionBanner(AppModel::ExclusionBanner{v2, "Stacked 12 of 15 frames."});
    ASSERT_TRUE(shows(f.pane->exclusionBar()));

    QTest::mouseClick(f.pane->exclusionBar()->reviewButton(), Qt::LeftButton);
    ASSERT_TRUE(f.model->stackReview());
    const StackReport& shown = f.model->stackReview()->report;
    // Versions are listed from the first, so index 1 is version 2, and version 1 is the earlier
    // one that its report is given.
    const std::vector<ProjectVersion> versions = f.docs->m31.read().versions();
    const StackReport expected(versions[1].record, std::vector<ProjectVersion>{versions[0]});
    EXPECT_EQ(shown.stackedCount, 12);
    EXPECT_EQ(shown.totalCount, 15);
    EXPECT_EQ(shown.summary, expected.summary);
    // The workspace is left as it was.
    EXPECT_EQ(f.model->appMode(), AppModel::AppMode::adjust);
    EXPECT_FALSE(stack.showFlaggedOnly());
    // Still a and b, the frames of the failed stack.
    EXPECT_EQ(stack.frames().size(), 2u);
}

// The bars' height follows the editor: at the inset over the canvas, and below the editor's own
// bar while one is open. That is 48 points lower, or the bar's last row plus 1 plus the gap if
// this is more, so that a bar that has grown taller is cleared too.
TEST(PreviewArea, EditorsTakeThePlaceOfTheCanvasAndMoveTheBarsBelowTheirBar) {
    PaneFixture f;
    f.openDocument();
    f.showPicture();
    f.model->setExclusionBanner(AppModel::ExclusionBanner{f.docs->m42, "Stacked 12 of 15 frames."});
    f.model->setProcessRequest(AppModel::ProcessRequest{{}, "Preparing", std::nullopt, f.clock.now()});

    // With both sessions open the crop editor wins.
    f.model->setSkyMaskSession(f.skySession());
    // The sky session alone comes first, so that the switch to the crop editor below also shows
    // the first editor being replaced.
    EXPECT_EQ(f.pane->picture(), Picture::skySampleEditor);
    EXPECT_TRUE(shows(f.pane->skySampleEditor()));
    EXPECT_FALSE(shows(f.pane->exclusionBar())) << "the object-box editor shows the banner itself";
    f.model->setCropSession(f.cropSession());
    EXPECT_EQ(f.pane->picture(), Picture::cropEditor);
    ASSERT_TRUE(shows(f.pane->cropEditor()));
    EXPECT_FALSE(shows(f.pane->canvas()));
    // The replaced editor is looked for only after events have run, not straight after the change
    // of session.
    QApplication::processEvents();
    EXPECT_EQ(f.pane->skySampleEditor(), nullptr);
    // Closed so that Escape later leads back to the canvas and not to the other editor.
    f.model->setSkyMaskSession(nullptr);

    // The banner and the processing bar sit (at least) 48 points lower, under the editor's bar.
    const int underBar = std::max(PreviewArea::inset + 48,
                                  f.pane->cropEditor()->barGeometry().bottom() + 1 + PreviewArea::barGap);
    ASSERT_TRUE(shows(f.pane->exclusionBar()));
    EXPECT_EQ(f.pane->exclusionBar()->y(), underBar);
    ASSERT_TRUE(shows(f.pane->progressBar()));
    EXPECT_EQ(f.pane->progressBar()->y(), underBar);
    testing::saveScreenshot(*f.window, "preview-area-crop-editor");

    // Escape cancels the editor only: the processing request stays.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get()));
    f.window->activateWindow();
    // The fake's two epochs move when work is cancelled. Their sum is compared before and after a
    // key press, so that it does not matter which of them moved.
    const auto epochMoves = [&] { return f.fake->buildEpoch + f.fake->viewEpoch; };
    const auto epochs = epochMoves();
    // Editor and progress bar both want Escape. While the editor is open the key must reach it
    // alone, or leaving a crop would also stop the processing.
    QTest::keyClick(f.pane->cropEditor(), Qt::Key_Escape);
    EXPECT_EQ(f.model->cropSession(), nullptr);
    EXPECT_EQ(epochMoves(), epochs);
    EXPECT_TRUE(f.model->processRequest());
    EXPECT_EQ(f.pane->picture(), Picture::canvas);
    EXPECT_EQ(f.pane->exclusionBar()->y(), PreviewArea::inset);
    EXPECT_EQ(f.pane->progressBar()->y(), PreviewArea::inset);

    // Without the editor Escape is the progress bar's stop again.
    QApplication::processEvents();
    // The canvas gets the key and the progress bar acts on it, so its Escape works wherever the
    // focus is in the window.
    QTest::keyClick(f.pane->canvas(), Qt::Key_Escape);
    EXPECT_NE(epochMoves(), epochs);

    // A crop session without a picture falls through to the next rules.
    f.model->setCropSession(f.cropSession());
    f.model->setFitImage(QImage());
    // The crop editor needs the picture and the canvas has none either, so nothing is drawn
    // although the session is still open.
    EXPECT_EQ(f.pane->picture(), Picture::clear);
    f.model->setSkyMaskSession(f.skySession());
    // The sky editor, unlike the crop editor, is chosen without a fit image.
    EXPECT_EQ(f.pane->picture(), Picture::skySampleEditor);
}

// Tries combinations of bars, with and without the crop editor, at a narrow, a middle and a wide
// pane, and compares the rectangles on screen. Long texts are used on purpose, as they make the
// bars wide enough to meet at 600 points.
TEST(PreviewArea, NoBarCoversAControlOrAHandle) {
    struct State {
        const char* name;
        bool crop;
        AppModel::Phase phase;
        bool processing;
        bool banner;
    };
    const State states[] = {
        {"banner and processing bar", false, AppModel::Phase::ready(), true, true},
        {"banner while the chain runs", false, AppModel::Phase::running("Solving stretch"), false, true},
        {"failure and processing bar", false, AppModel::Phase::failed("NoiseXTerminator stopped.", false), true, false},
        {"crop editor, banner and processing bar", true, AppModel::Phase::ready(), true, true},
        {"crop editor while the chain runs", true, AppModel::Phase::running("Solving stretch"), false, true},
        {"crop editor and banner", true, AppModel::Phase::ready(), false, true},
    };
    // A hidden widget counts as a null rectangle, which intersects nothing, so it drops out of the
    // comparisons without a special case.
    const auto grabbed = [](QWidget* widget) { return widget->isVisible() ? widget->geometry() : QRect(); };
    for (const int width : {600, 960, 1400}) {
        PaneFixture f(QSize(width, 640));
        // The whole 6000 × 4000 frame shows, so the editor draws the crop rectangle and its handles.
        f.fake->masterSizes.setFallback(PipelineService::Size{6000, 4000});
        f.openDocument();
        for (const State& state : states) {
            SCOPED_TRACE(::testing::Message() << width << " px, " << state.name);
            // Set in one go: the pane lays itself out on each change, and no
            // pipeline event may land in between.
            f.model->setCropSession(state.crop ? f.cropSession() : nullptr);
            // The states share one pane, so each sets everything the last may have left. This call
            // clears the process request, which is why the request is set after it.
            f.showPicture(state.phase);
            f.model->setExclusionBanner(
                state.banner ? std::optional(AppModel::ExclusionBanner{
                                   f.docs->m42, "Stacked 130 of 142 frames. Left out: 7 trailed, 3 soft and 2 dimmed by cloud."})
                             : std::nullopt);
            if (state.processing)
                f.model->setProcessRequest(AppModel::ProcessRequest{{}, "Removing stars", 0.4, f.clock.now()});

            std::vector<std::pair<const char*, QRect>> controls = {
                {"progress bar", grabbed(f.pane->progressBar())},
                {"exclusion banner", grabbed(f.pane->exclusionBar())},
                {"failure bar", grabbed(f.pane->failureBar())},
            };
            // Guards the comparisons below: without this, a progress bar that failed to appear
            // would pass as one that covers nothing.
            EXPECT_EQ(!controls[0].second.isNull(),
                      state.processing || state.phase.kind == AppModel::Phase::Kind::running);
            CropEditor* editor = f.pane->cropEditor();
            ASSERT_EQ(editor != nullptr, state.crop);
            if (editor) controls.emplace_back("crop editor's bar", editor->bar()->geometry());
            // Starting j at i + 1 compares each pair once and no control with itself.
            for (std::size_t i = 0; i < controls.size(); ++i)
                for (std::size_t j = i + 1; j < controls.size(); ++j)
                    EXPECT_FALSE(controls[i].second.intersects(controls[j].second))
                        << controls[i].first << " and " << controls[j].first;
            if (!editor) continue;
            // The crop rectangle's handles (drawn 8 points wide) lie clear of every bar.
            ASSERT_FALSE(editor->fit().isEmpty());
            ASSERT_TRUE(editor->overlay()->isVisible());
            // The draft is in master pixels. It is mapped through the editor's fit into view
            // points, the coordinates in which the bars are measured.
            const QRectF crop = CropMath::viewRect(f.model->cropSession()->draft(), f.model->cropSession()->frameSize(),
                                                   editor->fit());
            for (const auto handle : CropMath::allHandles) {
                const QPointF at = CropMath::handlePoint(handle, crop);
                // Rounded outwards to whole pixels: a handle centred at 100.3 spans 96.3 to 104.3
                // and is tested as 96 to 105, so a bar that merely touches it counts.
                const QRect drawn = QRectF(at.x() - 4, at.y() - 4, 8, 8).toAlignedRect();
                for (const auto& [name, rect] : controls)
                    EXPECT_FALSE(rect.intersects(drawn)) << name << " over handle " << static_cast<int>(handle);
            }
            if (width == 960 && std::string(state.name) == "crop editor, banner and processing bar")
                testing::saveScreenshot(*f.window, "preview-area-crop-editor-with-banner");
        }
    }
}

// The first part asks the static rule alone, with paths that need not exist; the second sends real
// events to a pane.
TEST(PreviewArea, DropsOpenMasterTiffsAndProjectPackagesOnly) {
    struct Case {
        const char* name;
        std::vector<QUrl> urls;
        std::optional<std::string> opens;
    };
    const auto local = [](const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); };
    // The ending is compared without regard to case, a trailing slash is dropped, and only the
    // first url decides: a.fits followed by b.tif is refused, not searched for something that
    // opens.
    const std::vector<Case> cases = {
        {"capital TIFF", {local("/nights/X.TIFF")}, "/nights/X.TIFF"},
        {"TIF", {local("/nights/Y.Tif")}, "/nights/Y.Tif"},
        {"project package", {local("/nights/M31.velnor")}, "/nights/M31.velnor"},
        {"package folder with a slash", {local("/nights/M31.velnor/")}, "/nights/M31.velnor"},
        {"FITS", {local("/nights/a.fits")}, std::nullopt},
        {"only the first counts", {local("/nights/a.fits"), local("/nights/b.tif")}, std::nullopt},
        {"folder", {local("/nights/M31")}, std::nullopt},
        {"remote", {QUrl("https://example.org/M31.tiff")}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        QMimeData data;
        data.setUrls(QList<QUrl>(c.urls.begin(), c.urls.end()));
        const auto document = PreviewArea::droppedDocument(data);
        if (c.opens) {
            ASSERT_TRUE(document) << c.name;
            EXPECT_EQ(document->string(), *c.opens) << c.name;
        } else {
            EXPECT_FALSE(document) << c.name;
        }
    }

    // A drop on the pane opens its document; a refused one changes nothing.
    PaneFixture f;
    // Sends the enter and the drop directly and returns whether each was accepted. The drop is
    // sent even after a refused enter, so the pane must refuse it on its own. sendEvent returns
    // when the event is handled, so the data may live on the stack.
    const auto drop = [&](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(100, 100);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.pane, &enter);
        QDropEvent event(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.pane, &event);
        return std::pair(enter.isAccepted(), event.isAccepted());
    };
    EXPECT_EQ(drop({local((f.dir.path() / "a.fits").string())}), std::pair(false, false));
    EXPECT_FALSE(f.model->document());
    EXPECT_EQ(drop({local(f.docs->m42.string())}), std::pair(true, true));
    // The drop only starts the opening; the document arrives later through the event loop.
    ASSERT_TRUE(waitUntil([&] { return f.model->document().has_value(); }));
    EXPECT_EQ(f.model->document()->master, f.docs->m42);
}

// The longer side is multiplied by the pixel ratio and cut to a whole number: 1200 × 2 is 2400,
// and 900.9 becomes 900.
TEST(PreviewArea, ReportsItsLongEdgeInDevicePixels) {
    EXPECT_EQ(PreviewArea::pixelLongEdge(QSizeF(1200, 800), 2), 2400);
    EXPECT_EQ(PreviewArea::pixelLongEdge(QSizeF(700, 900.9), 1), 900);
    EXPECT_EQ(PreviewArea::pixelLongEdge(QSizeF(0, 0), 2), 0);

    PaneFixture f(QSize(1200, 800));
    ASSERT_TRUE(f.model->canvas().pixelLongEdge);
    EXPECT_EQ(*f.model->canvas().pixelLongEdge, static_cast<int>(1200 * f.pane->devicePixelRatioF()));
    f.window->resize(700, 900);
    // No layout ties the pane to the window, so its size is set by hand. The longer side is now
    // the height, which shows that the value is worked out anew and not just scaled.
    f.pane->setGeometry(f.window->rect());
    EXPECT_EQ(*f.model->canvas().pixelLongEdge, static_cast<int>(900 * f.pane->devicePixelRatioF()));
}

TEST(PreviewArea, TheNavigatorFramesTheVisiblePartAndMovesTheView) {
    // The thumbnail is 160 points wide, so its height is 160 × 4000 / 6000 = 106.667. A width of 0
    // gives 0 instead of a division by zero.
    EXPECT_NEAR(NavigatorOverlay::thumbnailHeight(6000, 4000), 106.667, 0.001);
    EXPECT_EQ(NavigatorOverlay::thumbnailHeight(0, 4000), 0);
    const double h = NavigatorOverlay::thumbnailHeight(6000, 4000);
    // A sliver of 1 % keeps a 6-point frame; a view at the right edge stays 1 point inside.
    EXPECT_DOUBLE_EQ(NavigatorOverlay::frameRect(QRectF(0.5, 0.5, 0.01, 0.01), h).width(), 6);
    EXPECT_DOUBLE_EQ(NavigatorOverlay::frameRect(QRectF(0.5, 0.5, 0.01, 0.01), h).height(), 6);
    // Unclamped, the frame would run from 120 to 160. It keeps its width of 40 and moves left by
    // one, to 119 to 159.
    const QRectF right = NavigatorOverlay::frameRect(QRectF(0.75, 0.2, 0.25, 0.25), h);
    EXPECT_DOUBLE_EQ(right.right(), 159);
    EXPECT_DOUBLE_EQ(right.width(), 40);
    // The full view cannot keep its size inside the margin, so it shrinks by one point on each
    // side, from 160 to 158.
    const QRectF whole = NavigatorOverlay::frameRect(QRectF(0, 0, 1, 1), h);
    EXPECT_DOUBLE_EQ(whole.left(), 1);
    EXPECT_DOUBLE_EQ(whole.width(), 158);
    EXPECT_DOUBLE_EQ(whole.height(), h - 2);

    PaneFixture f;
    f.openDocument();
    f.showPicture();
    CanvasState& state = f.model->canvas();
    std::vector<QPointF> scrolled;
    EXPECT_FALSE(shows(f.pane->navigator())) << "the whole picture shows at fit";
    // At 100 % only part of the picture shows (once the canvas has taken its first view).
    ASSERT_TRUE(waitUntil([&] { return state.fitLevel() > 0; }));
    f.pane->canvas()->zoom(CanvasState::ZoomTarget::actual());
    // The zoom takes effect later, so both its level and the visible part are waited for before
    // the navigator is read.
    ASSERT_TRUE(waitUntil([&] { return !state.wholeImageVisible() && std::abs(state.zoomLevel() - 1) < 1e-9; }));
    ASSERT_TRUE(state.visibleUnit());
    EXPECT_EQ(f.pane->navigator()->visibleFrame(), NavigatorOverlay::frameRect(*state.visibleUnit(), h));
    ASSERT_TRUE(shows(f.pane->navigator()));
    // Replaces the hook that moves the canvas, so that the click is recorded and the view stays
    // where it is.
    state.scrollToUnitPoint = [&](QPointF unit) { scrolled.push_back(unit); };
    // The height of 106.667 takes up 107 whole pixels.
    EXPECT_EQ(f.pane->navigator()->size(), QSize(160, 107));
    EXPECT_EQ(f.pane->navigator()->toolTip(), "Drag to move the view");
    // QRect::bottomRight is the last pixel inside the rectangle, hence the − 1 on the pane's width
    // and height.
    EXPECT_EQ(f.pane->navigator()->geometry().bottomRight(),
              QPoint(f.pane->width() - 1 - PreviewArea::inset, f.pane->height() - 1 - PreviewArea::inset));
    testing::saveScreenshot(*f.window, "preview-area-navigator");
    QTest::mouseClick(f.pane->navigator(), Qt::LeftButton, {}, QPoint(80, static_cast<int>(h / 2)));
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_NEAR(scrolled[0].x(), 0.5, 1e-9);
    // The click is at whole pixels: h / 2 = 53.33 becomes 53, so the expected share is 53 /
    // 106.667, about 0.497, and not exactly a half.
    EXPECT_NEAR(scrolled[0].y(), static_cast<int>(h / 2) / h, 1e-9);

    // Gone as soon as the whole picture shows, and for a picture without a size.
    state.setWholeImageVisible(true);
    EXPECT_FALSE(shows(f.pane->navigator()));
    state.setWholeImageVisible(false);
    EXPECT_TRUE(shows(f.pane->navigator()));
    // The state still says that only a part is visible, so here the missing size alone must hide
    // the navigator.
    f.model->setImageWidth(0);
    EXPECT_FALSE(shows(f.pane->navigator()));
}

// The delay keeps the sign from flickering during short renders, so the test has to prove that it
// never appeared, not only that it is hidden at the end.
TEST(PreviewArea, TheRenderingSignShowsOnlyForRendersLongerThanItsDelay) {
    PaneFixture f;
    f.openDocument();
    f.showPicture();
    RenderingSign& sign = *f.pane->renderingSign();
    double highest = 0;
    QTimer sampler;
    // Samples the opacity every 5 ms and keeps the highest value, so a brief flash between two
    // checks is caught as well.
    QObject::connect(&sampler, &QTimer::timeout, [&] { highest = std::max(highest, sign.opacity()); });
    sampler.start(5);

    // A quick render never shows it.
    f.model->setIsRendering(true);
    QTest::qWait(150);
    f.model->setIsRendering(false);
    // Waits as long as the delay and the fade would take, so that a delay left running after the
    // render ended would be noticed.
    QTest::qWait(RenderingSign::delayMs + RenderingSign::fadeInMs);
    EXPECT_EQ(highest, 0);
    EXPECT_FALSE(sign.isVisible());

    // A long one fades it in after the delay and out when it ends.
    f.model->setIsRendering(true);
    ASSERT_TRUE(waitUntil([&] { return sign.opacity() == 1; }, 3000));
    EXPECT_TRUE(sign.isVisible());
    // The sign lies over the canvas, so it must let clicks and drags through to it.
    EXPECT_TRUE(sign.testAttribute(Qt::WA_TransparentForMouseEvents));
    testing::saveScreenshot(*f.window, "preview-area-rendering");
    f.model->setIsRendering(false);
    // The fade out takes time. The widget is hidden at its end, and only then is the opacity
    // expected to be back at 0.
    ASSERT_TRUE(waitUntil([&] { return !sign.isVisible(); }, 3000));
    EXPECT_EQ(sign.opacity(), 0);
}


// A master cut short, whether its directory followed the picture data (a
// master from the stacker, cut partway) or came first (the picture data cut
// in half), is opened by the real loader and named as cut short in the window.
TEST(PreviewArea, AMasterCutShortIsSaidToBeCutShort) {
    PaneFixture f(QSize(900, 600), PaneFixture::Pipeline::real);
    AppModel& model = *f.model;
    const fs::path dir = f.dir.path();

    // Writes the first `keep` share of the bytes as cut.tiff beside the whole file, which stays as
    // it was. The name is the same in both folders, so one message fits both cases.
    const auto cut = [](const fs::path& whole, double keep) {
        const std::string bytes = velnor::test::readFile(whole);
        velnor::test::writeFile(whole.parent_path() / "cut.tiff",
                                bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep)));
        return whole.parent_path() / "cut.tiff";
    };
    fs::create_directories(dir / "end");
    TIFFWriter().writeLinear32F(ImageBuffer(512, 512, std::vector<float>(512 * 512 * 3, 0.1f)), dir / "end" / "m.tiff");
    // The picture data alone is 512 × 512 × 3 × 4 = 3,145,728 bytes. A cut at 2,500,000 therefore
    // falls inside it and loses the directory that follows.
    ASSERT_GT(fs::file_size(dir / "end" / "m.tiff"), 2'500'000u);
    fs::create_directories(dir / "front");
    // Directory entries as tag, type and value: a grey picture of 256 × 256 with 8 bits per pixel,
    // uncompressed, in a single strip of 65,536 bytes. Tag 273, the strip's offset, is 0 here and
    // is named again to tiffBytes.
    const std::vector<std::array<std::uint32_t, 3>> grey = {{256, 4, 256}, {257, 4, 256}, {258, 3, 8},
                                                            {259, 3, 1},   {262, 3, 1},   {273, 4, 0},
                                                            {277, 3, 1},   {278, 4, 256}, {279, 4, 256 * 256}};
    velnor::test::writeFile(dir / "front" / "m.tiff", velnor::test::tiffBytes(grey, 273, std::string(256 * 256, '\x40')));

    const std::string told = "Could not open cut.tiff. The file ends before its picture data does.";
    // The first share is worked out from the file's size so that about 2,500,000 bytes remain; the
    // second simply halves the file, which leaves its directory whole and the strip short.
    for (const auto& [whole, keep] : std::vector<std::pair<fs::path, double>>{
             {dir / "end" / "m.tiff", 2'500'000.0 / static_cast<double>(fs::file_size(dir / "end" / "m.tiff"))},
             {dir / "front" / "m.tiff", 0.5}}) {
        SCOPED_TRACE(whole.parent_path().filename().string());
        model.open(cut(whole, keep));
        ASSERT_TRUE(waitUntil([&] { return model.phase().kind == AppModel::Phase::Kind::failed; }, 20000));
        EXPECT_EQ(model.phase().text, told);
        QApplication::processEvents();
        // No picture has been set in this fixture, so the failure takes the centre as a placard
        // and not as a bar.
        EXPECT_EQ(f.pane->centre(), Centre::failurePlacard);
        QString shown;  // the placard's selectable text
        for (QLabel* label : f.pane->findChildren<QLabel*>())
            if (label->isVisible() && label->textInteractionFlags() & Qt::TextSelectableByMouse) shown = label->text();
        // The model's sentence must reach the window unchanged, so the label's text is compared as
        // well as the phase.
        EXPECT_EQ(shown.toStdString(), told);
    }
    testing::saveScreenshot(*f.window, "preview-area-master-cut-short");
}

}  // namespace
}  // namespace velnor::app
