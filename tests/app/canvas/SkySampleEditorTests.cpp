/*
 * Drives the sky sample editor with synthetic mouse events against a fake host, then checks both
 * what the editor draws and what the session on the host has recorded. Tests set up the host's
 * report, recipe, picture and crop first, open a session and an editor, and act through strokes,
 * the slider or the menus. After changing the host directly they call refresh() so that the editor
 * takes up the new state. Expected positions come from a regular grid of 10 × 8 boxes, each 400
 * master pixels wide.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/OverlayBars.hpp"
#include "app/canvas/SkySampleEditor.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/model/SkyMaskTestSupport.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using namespace velnor::app::testing;

// The editor is 1000 × 800 and the picture 4000 × 3200: it is fitted at (20, 16)
// at 0.24 points per pixel, so a box of 400 pixels is 96 points wide.
QPointF centreOf(int column, int row) { return {20.0 + 96 * column + 48, 16.0 + 96 * row + 48}; }

// sendEvent delivers the event before it returns, so a test can check the result on the next line
// without running the event loop. The position is local to the widget, and the global one is
// derived from it. "button" is the one that changed, "buttons" are those still held.
void send(QWidget& widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, widget.mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void hover(QWidget& widget, QPointF at) { send(widget, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }

/// Press at the first point, move through the others with the button held, release at the last.
void drag(QWidget& widget, const std::vector<QPointF>& path) {
    // The path needs at least one point. With exactly one, the loop is skipped and the press and
    // release fall on the same spot, which makes a click.
    send(widget, QEvent::MouseButtonPress, path.front(), Qt::LeftButton, Qt::LeftButton);
    for (std::size_t i = 1; i < path.size(); ++i)
        send(widget, QEvent::MouseMove, path[i], Qt::NoButton, Qt::LeftButton);
    // The released button is named as the cause but no longer counts as held, hence NoButton for
    // the held set.
    send(widget, QEvent::MouseButtonRelease, path.back(), Qt::LeftButton, Qt::NoButton);
}

// Holds the fake host and a temporary settings folder for one test. Editors are created inside the
// test bodies, so they are destroyed before the host they work on.
class SkySampleEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        host.report = pickedReport();
    }

    // Builds a new Settings object on the same app.json at each call, so a test can look at what
    // an editor stored and a second editor can pick it up.
    Settings settings() const {
        return Settings::atPath(std::filesystem::path(folder.path().toStdString()) / "app.json");
    }

    /// Opens a session and an editor of 1000 × 800 on the host.
    std::unique_ptr<SkySampleEditor> openEditor(QSize size = QSize(1000, 800)) {
        // An existing session is kept, so a second editor in the same test works on the same
        // marks. A test that changes the recipe after this point has to call host.open() itself.
        if (!host.session) host.open();
        auto editor = std::make_unique<SkySampleEditor>(host, settings());
        editor->resize(size);
        editor->show();
        return editor;
    }

    // Puts the recipe into the by-hand state, by default with nothing marked, so that a stroke
    // starts from a known empty set. Call it before the session is opened.
    void markByHand(std::vector<SkySample> samples = {}) {
        host.recipe.skyMaskByHand = true;
        host.recipe.skySamples = std::move(samples);
    }

    const CropRect& rectOf(int column, int row) const {
        // Boxes are stored row by row, ten to a row: column 3, row 2 is index 23. This holds only
        // while the report is complete, because erasing a box shifts the later indices. The
        // reference points into the report and ends with it.
        return host.report->boxes[static_cast<std::size_t>(row * 10 + column)].rect;
    }

    QTemporaryDir folder;
    FakeEditorHost host;
};

TEST_F(SkySampleEditorTest, LayoutBarAndHint) {
    auto editor = openEditor();
    EXPECT_TRUE(editor->showsPicture());
    // Height is the limit here: 3200 pixels at 0.24 give 768 points and leave 16 above and below.
    // The width becomes 4000 × 0.24 = 960, and the remaining 40 points are split into 20 on each
    // side.
    EXPECT_EQ(editor->fit(), QRectF(20, 16, 960, 768));
    EXPECT_EQ(editor->mapping().origin, QPointF(0, 0));
    EXPECT_EQ(editor->drawnBoxes().size(), 80u);
    // Index 11 is column 1, row 1, so its view lies one box width of 96 points in from both edges
    // of the picture.
    EXPECT_EQ(editor->drawnBoxes()[11].view, QRectF(20 + 96, 16 + 96, 96, 96));

    EXPECT_EQ(editor->bar()->titleLabel()->text(), QStringLiteral("Object Boxes"));
    EXPECT_EQ(editor->bar()->maximumWidth(), 560);
    EXPECT_EQ(editor->bar()->geometry().top(), 12);
    EXPECT_EQ(editor->bar()->geometry().left(), (1000 - 560) / 2);
    EXPECT_EQ(editor->brushButton()->accessibleName(), QStringLiteral("Brush Size"));
    EXPECT_FALSE(editor->brushButton()->icon().isNull());
    QStringList brushes;
    for (QAction* action : editor->brushMenu()->actions()) brushes << action->text();
    EXPECT_EQ(brushes.join(QStringLiteral(" | ")), QString::fromUtf8("1 Box | 3 × 3 Boxes | 5 × 5 Boxes"));
    EXPECT_TRUE(editor->sensitivityControl()->isVisible());
    EXPECT_EQ(editor->sensitivitySlider()->width(), 140);
    EXPECT_EQ(editor->sensitivitySlider()->accessibleName(), QStringLiteral("Sensitivity"));
    // Every control keeps its size: the bar's contents fit its 560 points.
    EXPECT_LE(editor->bar()->minimumSizeHint().width(), 560);
    EXPECT_LE(editor->bar()->sizeHint().width(), 560);
    EXPECT_EQ(editor->startOverButton()->text(), QStringLiteral("Start Over"));
    EXPECT_EQ(editor->suggestedAction()->text(), QStringLiteral("Suggested Boxes"));
    EXPECT_EQ(editor->noBoxesAction()->text(), QStringLiteral("No Boxes"));
    QTest::mouseClick(editor->startOverButton(), Qt::LeftButton);
    // The menu may open only after the click has returned, so the test runs the event loop for up
    // to two seconds until it is visible.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->startOverMenu()->isVisible(); }, 2000));
    EXPECT_EQ(editor->startOverMenu()->actions(), (QList<QAction*>{editor->suggestedAction(), editor->noBoxesAction()}));
    editor->startOverMenu()->hide();
    EXPECT_FALSE(editor->exclusionBar()->isVisible());
    EXPECT_EQ(editor->hintLabel()->text(), QStringLiteral("Click a box to add or remove it. Drag to change many."));
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height. Adding
    // 1 gives the true edge, which lies 16 points above the editor's bottom at 784.
    EXPECT_EQ(editor->hintLabel()->geometry().bottom() + 1, 800 - 16);

    host.banner = QStringLiteral("3 frames were left out of this stack.");
    // The banner is set directly on the host, so the editor has to be told to read it again.
    editor->refresh();
    ASSERT_TRUE(editor->exclusionBar()->isVisible());
    EXPECT_EQ(editor->exclusionBar()->shownText(), *host.banner);
    // The 1 corrects QRect::bottom() again, and the 10 is the gap between the two bars.
    EXPECT_EQ(editor->exclusionBar()->geometry().top(), editor->bar()->geometry().bottom() + 1 + 10);

    // Cancel and Done close the session through the model.
    QTest::mouseClick(editor->bar()->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(host.cancelled, 1);
    EXPECT_EQ(host.session, nullptr);
    // Cancel has removed the session from the host. After the refresh the sensitivity control must
    // be hidden, since there is no session left for it to adjust.
    editor->refresh();
    EXPECT_FALSE(editor->sensitivityControl()->isVisible());
    host.open();
    editor->refresh();
    QTest::mouseClick(editor->bar()->doneButton(), Qt::LeftButton);
    EXPECT_EQ(host.finished, 1);
}

TEST_F(SkySampleEditorTest, NothingWithoutPictureOrMaster) {
    host.image = QImage();
    auto editor = openEditor();
    EXPECT_FALSE(editor->showsPicture());
    EXPECT_FALSE(editor->bar()->isVisible());
    EXPECT_FALSE(editor->hintLabel()->isVisible());
    EXPECT_TRUE(editor->drawnBoxes().empty());
    // The session is open although no picture is shown, so this stroke could still reach it.
    // Comparing the samples before and after proves that the editor drops the stroke.
    const auto before = host.session->samples();
    drag(*editor, {centreOf(4, 3), centreOf(5, 3)});
    EXPECT_EQ(host.session->samples(), before);

    // A fresh fake host supplies its default picture again. With the picture back, the missing
    // master size is the only reason left for showing nothing.
    host.image = FakeEditorHost().image;
    host.master.reset();
    editor->refresh();
    EXPECT_FALSE(editor->showsPicture());
    host.master = QSize(4000, 3200);
    editor->refresh();
    EXPECT_TRUE(editor->showsPicture());
    EXPECT_TRUE(editor->bar()->isVisible());
}

TEST_F(SkySampleEditorTest, ClickMarksTheBrushAndDragFromAMarkedBoxOnlyUnmarks) {
    markByHand();
    auto editor = openEditor();
    editor->setBrush(SkyMaskBrush::three);
    drag(*editor, {centreOf(4, 3)});
    // The release ends the stroke, which also clears the add-or-remove direction. The next press
    // can then choose its own.
    EXPECT_FALSE(editor->stroking());
    EXPECT_EQ(host.session->strokeAdds(), std::nullopt);
    // A 3 × 3 brush centred on column 4, row 3 reaches columns 3 to 5 and rows 2 to 4.
    std::unordered_set<CropRect> nine;
    for (int r = 2; r <= 4; ++r)
        for (int c = 3; c <= 5; ++c) nine.insert(rectOf(c, r));
    EXPECT_EQ(host.session->selectedBoxes(), nine);
    // Marking stores one sample per box, even though a single click covered nine of them.
    EXPECT_EQ(host.session->samples().size(), 9u);
    for (const auto& drawn : editor->drawnBoxes())
        EXPECT_EQ(drawn.status == SampleStatus::forcedObject, nine.contains(drawn.box.rect));

    // From a marked box across unmarked ones: it unmarks and never marks.
    drag(*editor, {centreOf(4, 3), centreOf(6, 3), centreOf(8, 4), centreOf(8, 6)});
    // The box under the press fixes the direction for the whole stroke. The press alone already
    // clears the nine marked boxes, and the unmarked ones reached later, such as those around
    // column 8, stay as they are.
    EXPECT_TRUE(host.session->selectedBoxes().empty());
    EXPECT_TRUE(host.session->samples().empty());
}

TEST_F(SkySampleEditorTest, DragFromAGapChangesNothing) {
    auto& boxes = host.report->boxes;
    // The box is taken out before the editor opens. From here on the later boxes sit one index
    // lower, so rectOf would return the wrong neighbour for them; this test works with centreOf
    // instead.
    boxes.erase(boxes.begin() + (2 * 10 + 2));  // no box at column 2, row 2
    auto editor = openEditor();
    QSignalSpy changes(host.session.get(), &SkyMaskSession::samplesChanged);
    // The press decides for the whole stroke: it lands where there is no box, so the real boxes
    // crossed afterwards are not changed either.
    drag(*editor, {centreOf(2, 2), centreOf(3, 2), centreOf(4, 3), centreOf(6, 5)});
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(host.session->samples(), automaticNebulaBoxes(*host.report));
    // A stroke without effect must not turn the automatic suggestion into marks made by hand.
    EXPECT_FALSE(host.session->byHand());

    // The outline disappears over the gap.
    hover(*editor, centreOf(2, 2));
    EXPECT_EQ(editor->brushOutline(), std::nullopt);
    hover(*editor, centreOf(3, 2));
    EXPECT_EQ(editor->brushOutline(), QRectF(20 + 96 * 3, 16 + 96 * 2, 96, 96));
}

TEST_F(SkySampleEditorTest, PressBesideThePictureActsAtItsEdge) {
    markByHand();
    auto editor = openEditor();
    // The picture starts at x = 20, so x = 5 is moved to its left edge and the press hits column
    // 0.
    drag(*editor, {QPointF(5, centreOf(0, 3).y())});  // 15 points left of the picture
    EXPECT_EQ(host.session->selectedBoxes(), (std::unordered_set<CropRect>{rectOf(0, 3)}));
    // The picture ends at 16 + 768 = 784, so y = 795 is moved to master row 3200. The last row of
    // boxes covers 2800 up to but not including 3200, so no box is hit and the one mark from
    // before remains.
    drag(*editor, {QPointF(500, 795)});  // below the picture: the bottom edge is held by no box
    EXPECT_EQ(host.session->selectedBoxes().size(), 1u);
}

TEST_F(SkySampleEditorTest, PointerAndBrushOutline) {
    auto editor = openEditor();
    EXPECT_EQ(editor->pointer(), std::nullopt);
    hover(*editor, QPointF(20 + 48, 16 + 24));
    // The pointer is given in master pixels: (68 − 20) / 0.24 = 200 and (40 − 16) / 0.24 = 100.
    EXPECT_EQ(editor->pointer(), QPointF(200, 100));
    EXPECT_EQ(editor->brushOutline(), QRectF(20, 16, 96, 96));
    editor->setBrush(SkyMaskBrush::three);  // a corner: 2 × 2 boxes
    // Changing the brush updates the outline without another mouse move. Around box (0, 0) only
    // columns 0 to 1 and rows 0 to 1 exist, so the outline is 2 × 96 = 192 points wide instead of
    // 288.
    EXPECT_EQ(editor->brushOutline(), QRectF(20, 16, 192, 192));
    editor->setBrush(SkyMaskBrush::five);
    hover(*editor, centreOf(5, 4));
    // Five boxes centred on column 5, row 4 span columns 3 to 7 and rows 2 to 6, so the outline
    // starts at column 3, row 2.
    EXPECT_EQ(editor->brushOutline(), QRectF(20 + 96 * 3, 16 + 96 * 2, 96 * 5, 96 * 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(editor.get(), &leave);
    EXPECT_EQ(editor->pointer(), std::nullopt);
    EXPECT_EQ(editor->brushOutline(), std::nullopt);

    // No outline without a session.
    hover(*editor, centreOf(5, 4));
    // The pointer is still over a box here, so the missing session is the only reason for the
    // outline to vanish.
    host.session.reset();
    editor->refresh();
    EXPECT_EQ(editor->brushOutline(), std::nullopt);
}

TEST_F(SkySampleEditorTest, SliderSettlesOnTheLastSensitivity) {
    auto editor = openEditor();
    const ObjectBoxPicker& picker = *host.report->picker;
    // The slider counts in thousandths of a sensitivity step, so −3000 stands for −3. Three quick
    // changes ask for new picks before the first needs to have finished.
    editor->sensitivitySlider()->setValue(-1000);
    editor->sensitivitySlider()->setValue(-2000);
    editor->sensitivitySlider()->setValue(-3000);
    EXPECT_EQ(host.session->sensitivity(), -3);
    // The sensitivity changes at once, but the boxes are picked in the background, so the samples
    // may be compared only when no pick is pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.session->pickPending(); }, 10000));
    // The extra wait gives a late result for −1 or −2 time to arrive, so that it would show up as
    // wrong samples below.
    QTest::qWait(50);
    const std::set<int> chosen = picker.objectBoxes(-3);
    // The set yields its indices in ascending order, and the samples are expected in that same
    // order.
    EXPECT_EQ(host.session->samples(), centres(*host.report, std::vector<int>(chosen.begin(), chosen.end())));
    EXPECT_TRUE(host.session->byHand());

    // "Suggested Boxes" puts the slider back to 0; a slow pick then changes nothing.
    editor->sensitivitySlider()->setValue(500);
    // The pick must still be running when fill() is called; otherwise the test would not cover a
    // result that arrives after the refill.
    ASSERT_TRUE(host.session->pickPending());
    host.session->fill(*host.report);
    EXPECT_EQ(editor->sensitivitySlider()->value(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.session->pickPending(); }, 10000));
    EXPECT_EQ(host.session->samples(), automaticNebulaBoxes(*host.report));
}

TEST_F(SkySampleEditorTest, StartOverAsksOnlyForTheUsersOwnMarks) {
    auto editor = openEditor();
    // With an empty suggestion there would be nothing to clear, and the "No Boxes" checks below
    // would mean nothing.
    ASSERT_FALSE(automaticNebulaBoxes(*host.report).empty());
    // The untouched suggestion: "Suggested Boxes" is disabled and "No Boxes" clears at once.
    EXPECT_FALSE(editor->suggestedAction()->isEnabled());
    ASSERT_TRUE(editor->noBoxesAction()->isEnabled());
    editor->noBoxesAction()->trigger();
    EXPECT_EQ(editor->confirmation(), nullptr);
    EXPECT_TRUE(host.session->samples().empty());
    EXPECT_FALSE(editor->noBoxesAction()->isEnabled());
    // Clearing moved the session away from the suggestion, so there is now something to go back
    // to.
    EXPECT_TRUE(editor->suggestedAction()->isEnabled());

    // "Suggested Boxes" on own marks asks first; Cancel keeps them.
    editor->suggestedAction()->trigger();
    ASSERT_NE(editor->confirmation(), nullptr);
    EXPECT_EQ(editor->pendingStartOver(), SkySampleEditor::StartOver::suggested);
    EXPECT_EQ(editor->confirmation()->text(), QStringLiteral("Start over with the suggested boxes?"));
    EXPECT_EQ(editor->confirmation()->informativeText(),
              QStringLiteral("The boxes you marked in this session will be lost."));
    EXPECT_EQ(editor->confirmation()->windowModality(), Qt::WindowModal);
    editor->confirmation()->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(editor->confirmation(), nullptr);
    // Cancelling drops the pending choice as well as the dialog, so that a later confirmation
    // cannot act on an old choice.
    EXPECT_EQ(editor->pendingStartOver(), std::nullopt);
    EXPECT_TRUE(host.session->samples().empty());

    // Confirmed, it refills.
    editor->suggestedAction()->trigger();
    ASSERT_NE(editor->confirmation(), nullptr);
    testing::saveScreenshot(*editor->confirmation(), "sky_sample_editor_confirmation");
    // The confirming button is found by its text, since it is not fetched as a standard button the
    // way Cancel is.
    QAbstractButton* proceed = nullptr;
    for (QAbstractButton* button : editor->confirmation()->buttons())
        if (button->text() == QStringLiteral("Start Over")) proceed = button;
    ASSERT_NE(proceed, nullptr);
    EXPECT_EQ(editor->confirmation()->buttonRole(proceed), QMessageBox::DestructiveRole);
    proceed->click();
    EXPECT_EQ(host.session->samples(), automaticNebulaBoxes(*host.report));
    EXPECT_FALSE(editor->suggestedAction()->isEnabled());

    // "No Boxes" after a stroke asks "Clear all marked boxes?" and clears only when confirmed.
    drag(*editor, {centreOf(0, 0)});
    const auto edited = host.session->samples();
    editor->noBoxesAction()->trigger();
    ASSERT_NE(editor->confirmation(), nullptr);
    // StartOver::none is the pending "No Boxes" choice. It differs from an empty optional, which
    // means that no question is open.
    EXPECT_EQ(editor->pendingStartOver(), SkySampleEditor::StartOver::none);
    EXPECT_EQ(editor->confirmation()->text(), QStringLiteral("Clear all marked boxes?"));
    EXPECT_EQ(editor->confirmation()->informativeText(),
              QStringLiteral("Every box counts as sky until you mark boxes again."));
    // Opening the question must not touch the samples; they are cleared only after the confirming
    // click.
    EXPECT_EQ(host.session->samples(), edited);
    for (QAbstractButton* button : editor->confirmation()->buttons())
        if (button->text() == QStringLiteral("Start Over")) proceed = button;
    proceed->click();
    EXPECT_TRUE(host.session->samples().empty());
}

TEST_F(SkySampleEditorTest, WithoutReportOrSession) {
    host.report.reset();
    auto editor = openEditor();
    EXPECT_TRUE(editor->drawnBoxes().empty());
    // The bar and the hint depend on the picture, not on the report, so they stay visible while
    // there are no boxes to draw.
    EXPECT_TRUE(editor->bar()->isVisible());
    EXPECT_TRUE(editor->hintLabel()->isVisible());
    EXPECT_FALSE(editor->suggestedAction()->isEnabled());
    EXPECT_FALSE(editor->noBoxesAction()->isEnabled());
    hover(*editor, centreOf(3, 3));
    EXPECT_EQ(editor->brushOutline(), std::nullopt);
    // With no boxes to hit, the stroke neither adds samples nor switches the session to marks made
    // by hand.
    drag(*editor, {centreOf(3, 3), centreOf(4, 3)});
    EXPECT_TRUE(host.session->samples().empty());
    EXPECT_FALSE(host.session->byHand());

    // Without a session neither choice is offered.
    host.report = pickedReport();
    host.session.reset();
    editor->refresh();
    EXPECT_FALSE(editor->noBoxesAction()->isEnabled());
    EXPECT_TRUE(editor->suggestedAction()->isEnabled());
}

TEST_F(SkySampleEditorTest, BrushChoiceIsRemembered) {
    {
        // The inner block destroys this editor before the next one opens, so the brush can carry
        // over only through the settings file.
        auto editor = openEditor();
        EXPECT_EQ(editor->brush(), SkyMaskBrush::one);
        EXPECT_TRUE(editor->brushAction(SkyMaskBrush::one)->isChecked());
        editor->brushAction(SkyMaskBrush::three)->trigger();
        EXPECT_EQ(editor->brush(), SkyMaskBrush::three);
        // The brush is stored as the number of boxes along its side, 3 for 3 × 3.
        EXPECT_EQ(settings().value("skyMaskBrush"), nlohmann::json(3));
    }
    auto reopened = openEditor();
    EXPECT_EQ(reopened->brush(), SkyMaskBrush::three);
    EXPECT_TRUE(reopened->brushAction(SkyMaskBrush::three)->isChecked());
    EXPECT_FALSE(reopened->brushAction(SkyMaskBrush::one)->isChecked());

    Settings stray = settings();
    // No brush is 2 boxes wide, so the stored value matches none of them and the editor falls back
    // to a single box.
    stray.set("skyMaskBrush", 2);
    EXPECT_EQ(openEditor()->brush(), SkyMaskBrush::one);
}

TEST_F(SkySampleEditorTest, CroppedPictureIsOffsetByTheCropOrigin) {
    // A 2000 × 1600 crop at (1200, 800) of the 4000 × 3200 master, fitted at half scale.
    host.size = QSize(2000, 1600);
    // The origin is three boxes across and two down (1200 / 400 and 800 / 400). The size covers 5
    // × 4 boxes, so columns 3 to 7 and rows 2 to 5 are drawn.
    host.crop = CropRect{1200, 800, 2000, 1600};
    auto editor = openEditor(QSize(1032, 832));
    EXPECT_EQ(editor->fit(), QRectF(16, 16, 1000, 800));
    EXPECT_EQ(editor->mapping().origin, QPointF(1200, 800));
    std::vector<CropRect> drawn;
    for (const auto& box : editor->drawnBoxes()) drawn.push_back(box.box.rect);
    std::vector<CropRect> expected;
    for (int r = 2; r <= 5; ++r)
        for (int c = 3; c <= 7; ++c) expected.push_back(rectOf(c, r));
    // Comparing lists instead of sets also checks the drawing order, which goes row by row.
    EXPECT_EQ(drawn, expected);
    // At half scale a box of 400 pixels is 200 points wide, and the first visible one starts
    // exactly at the picture's corner.
    EXPECT_EQ(editor->drawnBoxes().front().view, QRectF(16, 16, 200, 200));

    hover(*editor, QPointF(16, 16));
    EXPECT_EQ(editor->pointer(), QPointF(1200, 800));
    hover(*editor, QPointF(16 + 100, 16 + 300));
    // Points are divided by the scale and then moved by the crop origin: 100 / 0.5 + 1200 = 1400
    // and 300 / 0.5 + 800 = 1400. That lies in column 3, row 3, the box marked by the click below.
    EXPECT_EQ(editor->pointer(), QPointF(1400, 1400));
    markByHand();
    // openEditor() has already opened a session from the automatic state, so a new one is needed
    // for the by-hand recipe to take effect.
    host.open();
    editor->refresh();
    drag(*editor, {QPointF(16 + 100, 16 + 300)});
    EXPECT_EQ(host.session->selectedBoxes(), (std::unordered_set<CropRect>{rectOf(3, 3)}));

    // A picture of the whole turned master is not offset, even with a crop in the recipe.
    host.size = QSize(4000, 3200);
    editor->refresh();
    // The picture's size now equals the master's, and that decides the offset, not the crop still
    // held by the recipe.
    EXPECT_EQ(editor->mapping().origin, QPointF(0, 0));
    EXPECT_EQ(editor->drawnBoxes().size(), 80u);
}

TEST_F(SkySampleEditorTest, Screenshot) {
    host.banner = QStringLiteral("3 frames were left out of this stack by the quality check.");
    auto editor = openEditor();
    editor->setBrush(SkyMaskBrush::three);
    hover(*editor, centreOf(2, 5));
    ASSERT_TRUE(editor->brushOutline().has_value());
    std::size_t objects = 0;
    // Suggested boxes have the status object, while those marked by a stroke have forcedObject. No
    // stroke is made here, so this counts the suggestion.
    for (const auto& drawn : editor->drawnBoxes()) objects += drawn.status == SampleStatus::object;
    EXPECT_GT(objects, 0u);
    const auto file = testing::saveScreenshot(*editor, "sky_sample_editor");
    const QImage shot(QString::fromStdString(file.string()));
    ASSERT_FALSE(shot.isNull());
    // The outline's white line crosses the left edge of the 3 × 3 area.
    const QRectF outline = *editor->brushOutline();
    // The brush around column 2, row 5 covers columns 1 to 3 and rows 4 to 6. Its left edge is at
    // 20 + 96 = 116 and its middle at 16 + 96 × 5 + 48 = 544, which is the pixel read here.
    const QColor line = shot.pixelColor(QPoint(qRound(outline.left()), qRound(outline.center().y())));
    EXPECT_GT(line.lightness(), 200);
}

}  // namespace
}  // namespace velnor::app
