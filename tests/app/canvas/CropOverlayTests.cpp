/*
 * Sends made-up mouse events to the crop overlay and checks the crop, its signals, the cursor and
 * the painted pixels. The fixture maps one picture pixel to one view point, so positions in a drag
 * read directly as crop coordinates; a test that needs another scale changes the image size first.
 * Within a test the crop carries over from one drag to the next, so their order matters.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "app/canvas/CropOverlay.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

// A move names no button as its cause; `buttons` tells which are held, and that separates a drag
// from a hover. sendEvent delivers before it returns, so checks may follow at once.
void send(QWidget& w, QEvent::Type type, QPointF p, Qt::MouseButtons buttons) {
    QMouseEvent event(type, p, w.mapToGlobal(p), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

/// A press at `from`, moves along the way to `to`, and a release there.
void drag(QWidget& w, QPointF from, QPointF to) {
    send(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    // Four equal steps, the last exactly on `to`: from 600 to 900 the moves go to 675, 750, 825
    // and 900.
    for (int i = 1; i <= 4; ++i) send(w, QEvent::MouseMove, from + (to - from) * (i / 4.0), Qt::LeftButton);
    send(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// QApplication drops moves without a held button unless the widget has mouse tracking on, so the
// cursor test depends on the overlay enabling it.
void hover(QWidget& w, QPointF p) { send(w, QEvent::MouseMove, p, Qt::NoButton); }

// GoogleTest builds a new fixture for each test, so every one starts from this crop, whose edges
// lie at 100 and 500 both ways.
struct OverlayFixture : ::testing::Test {
    CropOverlay overlay;
    void SetUp() override {
        overlay.resize(1000, 1000);
        // One pixel per point by default.
        overlay.setImageSize(QSizeF(1000, 1000));
        overlay.setFit(QRectF(0, 0, 1000, 1000));
        overlay.setCrop(CropRect{100, 100, 400, 400});
        overlay.show();
    }
};

TEST_F(OverlayFixture, DrawGesturesEndByTheClickAndMinimumRules) {
    struct Case {
        const char* name;
        QPointF from, to;
        CropRect expected;
    };
    // A click or a stroke 3 points thin leaves the old crop. A 20 by 30 draw grows to the 64-pixel
    // minimum; starting at x = 980 it has no room to the right, so it shifts left to 1000 - 64 =
    // 936. A 300 by 100 draw stays as drawn.
    const std::vector<Case> cases = {
        {"press and release", {800, 800}, {800, 800}, {100, 100, 400, 400}},
        {"thin stroke", {600, 600}, {900, 603}, {100, 100, 400, 400}},
        {"small free draw", {600, 600}, {620, 630}, {600, 600, 64, 64}},
        {"small draw at the edge", {980, 600}, {1000, 630}, {936, 600, 64, 64}},
        {"large free draw", {600, 600}, {900, 700}, {600, 600, 300, 100}},
    };
    for (const auto& c : cases) {
        // Restores the crop that the first two cases expect to keep, whatever the previous case
        // left.
        overlay.setCrop(CropRect{100, 100, 400, 400});
        drag(overlay, c.from, c.to);
        EXPECT_EQ(overlay.crop(), c.expected) << c.name;
    }
}

TEST_F(OverlayFixture, ThinStrokeShowsWhileDrawingAndReportsTheRestoredCrop) {
    QSignalSpy edits(&overlay, &CropOverlay::cropEdited);
    send(overlay, QEvent::MouseButtonPress, {600, 600}, Qt::LeftButton);
    send(overlay, QEvent::MouseMove, {900, 603}, Qt::LeftButton);
    // The minimum does not apply during the stroke: the crop is 3 pixels high until the release.
    EXPECT_EQ(overlay.crop(), (CropRect{600, 600, 300, 3}));
    send(overlay, QEvent::MouseButtonRelease, {900, 603}, Qt::NoButton);
    EXPECT_EQ(overlay.crop(), (CropRect{100, 100, 400, 400}));
    // One signal from the move and one from the release. The second carries the old crop, so a
    // listener that followed the stroke returns to it too.
    ASSERT_EQ(edits.count(), 2);
    EXPECT_EQ(edits.last().at(0).value<CropRect>(), (CropRect{100, 100, 400, 400}));
}

TEST_F(OverlayFixture, MinimumSideFollowsThePixelsPerPoint) {
    // Ten pixels per point now, as the fit is still 1000 points wide. The minimum side becomes 240
    // pixels, which is 24 points, instead of the 64 seen at one pixel per point.
    overlay.setImageSize(QSizeF(10000, 10000));
    overlay.setCrop(CropRect{1000, 1000, 4000, 4000});  // view (100, 100, 400, 400)
    drag(overlay, {500, 300}, {0, 300});                // the right edge far past the left one
    // The left edge stays at 1000 and the right one stops 240 pixels from it rather than crossing
    // over.
    EXPECT_EQ(overlay.crop(), (CropRect{1000, 1000, 240, 4000}));
    drag(overlay, {700, 700}, {710, 720});  // 100 × 200 pixels drawn
    EXPECT_EQ(overlay.crop(), (CropRect{7000, 7000, 240, 240}));
}

TEST_F(OverlayFixture, RatioDrawEndsFitted) {
    overlay.setImageSize(QSizeF(6000, 4000));
    // Keeps one pixel per point for the larger picture. Events go straight to the widget, so
    // positions beyond its 1000 points still arrive.
    overlay.setFit(QRectF(0, 0, 6000, 4000));
    overlay.setRatio(16.0 / 9.0);
    overlay.setCrop(CropRect{3000, 3000, 400, 400});
    drag(overlay, {100, 100}, {1700, 1000});
    // The stroke is 1600 by 900, already 16:9, so fitting it to the ratio changes nothing.
    EXPECT_EQ(overlay.crop(), (CropRect{100, 100, 1600, 900}));
}

TEST_F(OverlayFixture, MovesStopFlushWithTheEdge) {
    // The sideways move is cut at x = 1000 - 400 = 600, while the 20 points downward still count:
    // y = 100 + 20 = 120. The size stays the same.
    drag(overlay, {300, 300}, {5000, 320});
    EXPECT_EQ(overlay.crop(), (CropRect{600, 120, 400, 400}));
    // Grabs the crop where the first drag left it, from 600 to 1000 across.
    drag(overlay, {800, 300}, {-900, 300});
    EXPECT_EQ(overlay.crop(), (CropRect{0, 120, 400, 400}));
}

TEST_F(OverlayFixture, CursorFollowsTheHitTableAndIsClearedOnLeave) {
    struct Case {
        QPointF p;
        Qt::CursorShape shape;
    };
    // Edges can be caught from slightly outside: 505 is 5 points below the bottom edge and 503 is
    // 3 points right of the right one. Corners win over the inside, as (495, 495) shows, and have
    // the same cross as the area outside the crop.
    const std::vector<Case> cases = {
        {{300, 300}, Qt::OpenHandCursor}, {{100, 100}, Qt::CrossCursor}, {{300, 100}, Qt::SizeVerCursor},
        {{300, 505}, Qt::SizeVerCursor},  {{100, 300}, Qt::SizeHorCursor}, {{503, 200}, Qt::SizeHorCursor},
        {{800, 800}, Qt::CrossCursor},    {{495, 495}, Qt::CrossCursor},
    };
    for (const auto& c : cases) {
        hover(overlay, c.p);
        EXPECT_TRUE(overlay.testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(overlay.cursor().shape(), c.shape) << c.p.x() << "," << c.p.y();
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&overlay, &leave);
    EXPECT_EQ(overlay.cursor().shape(), Qt::ArrowCursor);
    // Sets a cursor again, so that the next check shows hiding clears it without a leave event.
    hover(overlay, {300, 300});
    ASSERT_EQ(overlay.cursor().shape(), Qt::OpenHandCursor);
    overlay.hide();
    EXPECT_EQ(overlay.cursor().shape(), Qt::ArrowCursor);
}

TEST(CropOverlayTest, SizeLabelTextAndPlacement) {
    EXPECT_EQ(CropOverlay::sizeLabel(CropRect{0, 0, 4000, 3000}), QString::fromUtf8("4000 × 3000 px"));
    const QRectF fit(16, 92, 768, 512);
    // The label starts at the crop's left edge, 6 points below its bottom: 300 + 6 = 306.
    EXPECT_EQ(CropOverlay::sizeLabelOrigin(QRectF(100, 100, 200, 200), fit), QPointF(100, 306));
    // At x = 700 the label would pass the picture's right edge, 16 + 768 = 784, so it moves left
    // by its width of 110.
    EXPECT_EQ(CropOverlay::sizeLabelOrigin(QRectF(700, 100, 84, 200), fit), QPointF(784 - 110, 306));
    // The crop ends at the picture's bottom, 92 + 512 = 604, so the label is held inside at its
    // height of 22; x rises from 0 to the picture's left edge.
    EXPECT_EQ(CropOverlay::sizeLabelOrigin(QRectF(0, 100, 200, 504), fit), QPointF(16, 604 - 22));
}

/// A grey picture under the overlay, for the screenshot.
class Backdrop : public QWidget {
public:
    QRectF fit;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(40, 40, 40));
        QLinearGradient g(fit.topLeft(), fit.bottomRight());
        g.setColorAt(0, QColor(30, 60, 120));
        g.setColorAt(1, QColor(200, 170, 90));
        p.fillRect(fit, g);
    }
};

TEST(CropOverlayTest, ScreenshotShowsShadeHandlesAndLabel) {
    Backdrop backdrop;
    backdrop.resize(800, 600);
    backdrop.fit = QRectF(16, 44, 768, 512);
    // The backdrop owns the overlay as its child and deletes it; the overlay is also painted
    // whenever the backdrop is grabbed.
    auto* overlay = new CropOverlay(&backdrop);
    overlay->setGeometry(0, 0, 800, 600);
    overlay->setImageSize(QSizeF(6000, 4000));
    overlay->setFit(backdrop.fit);
    // The scale is 768 / 6000 = 0.128 points per pixel, so the crop covers x from 144 to 656 and y
    // from 108 to 492 in the view.
    overlay->setCrop(CropRect{1000, 500, 4000, 3000});
    const auto path = testing::saveScreenshot(backdrop, "crop_overlay");
    EXPECT_TRUE(std::filesystem::exists(path));
    const QImage shot = backdrop.grab().toImage();
    // Shaded outside the crop, clear inside it.
    const QColor outside = shot.pixelColor(30, 60);
    // Well inside the crop, while (30, 60) lies in the picture but outside the crop. There the
    // gradient is still close to its first colour, so a darker value means shading.
    const QColor inside = shot.pixelColor(400, 300);
    EXPECT_LT(outside.lightness(), QColor(30, 60, 120).lightness());
    EXPECT_GT(inside.lightness(), outside.lightness());
    // A white handle at the crop's top-left corner: view (144, 108).
    EXPECT_GT(shot.pixelColor(144, 108).lightness(), 200);
}

}  // namespace
}  // namespace velnor::app
