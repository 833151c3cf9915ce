/*
 * Drives a real canvas widget through synthetic wheel, key, mouse and resize events and checks
 * both its geometry and what reaches the fake host. Tests open the canvas with openCanvas, act on
 * it directly or through host.state, wait with settleAt when the zoom is animated, and then read
 * host.renders, host.tiles or the saved viewport. The host is declared before its canvas
 * throughout, so it is destroyed after it. Most expected values follow from a 6000 × 4000 picture
 * in a 1200 × 800 view, where fit is 0.2 and one view pixel covers 1 / magnification picture
 * pixels.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <span>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <memory>

#include "app/canvas/ZoomableCanvas.hpp"
#include "tests/app/canvas/FakeCanvasHost.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using testing::FakeCanvasHost;
using Target = CanvasState::ZoomTarget;

/// Opens a canvas of the given view size as a window of its own and waits for
/// its first publish and push.
std::unique_ptr<ZoomableCanvas> openCanvas(FakeCanvasHost& host, QSize picture, QSize view,
                                           QWidget* parent = nullptr) {
    auto canvas = std::make_unique<ZoomableCanvas>(host, picture, parent);
    canvas->resize(view);
    canvas->show();
    if (parent) parent->show();
    // The count is taken after show(), so a render made inside show() does not end the wait; one
    // that comes from the event loop is needed.
    const int before = host.renders;
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.renders > before; }, 5000));
    return canvas;
}

/// Lets an animated zoom reach `magnification` and its settle and debounced pushes land.
void settleAt(const ZoomableCanvas& canvas, double magnification) {
    // The comparison is exact, so callers must pass the very double the canvas ends on, not a
    // rounded decimal.
    EXPECT_TRUE(QTest::qWaitFor([&] { return canvas.magnification() == magnification; }, 5000))
        << "magnification " << canvas.magnification() << ", expected " << magnification;
    // The magnification arrives before the pushes it causes. Waiting out both delays plus a 150 ms
    // margin lets callers read host.tiles and host.state straight away.
    QTest::qWait(ZoomableCanvas::zoomSettleDelayMs + ZoomableCanvas::tilePushDelayMs + 150);
}

// Gives the picture coordinate under the view's top left corner. It is negative when the picture
// is smaller than the view, because the surround lies there.
QPointF origin(const ZoomableCanvas& canvas) { return canvas.documentPoint(QPointF(0, 0)); }

void sendWheel(ZoomableCanvas& canvas, QPointF at, QPoint pixels, QPoint angle, Qt::KeyboardModifiers modifiers) {
    // Both deltas are passed separately, since a trackpad reports pixels while a notched wheel
    // reports only an angle, 120 for one notch. sendEvent delivers synchronously, so the effect
    // can be checked on the next line unless the canvas defers it.
    QWheelEvent event(at, canvas.viewport()->mapToGlobal(at), pixels, angle, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas.viewport(), &event);
}

void sendKey(QWidget* target, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             bool autoRepeat = false) {
    // A QLineEdit inserts the event's text rather than its key code, so a key meant to be typed
    // must carry its character.
    const QString text = key == Qt::Key_B ? QStringLiteral("b") : key == Qt::Key_Space ? QStringLiteral(" ") : "";
    QKeyEvent event(type, key, modifiers, text, autoRepeat);
    QApplication::sendEvent(target, &event);
}

void sendMouse(ZoomableCanvas& canvas, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    // The buttons argument is the state after the event, so callers pass LeftButton for a press or
    // a move and NoButton for a release.
    QMouseEvent event(type, at, canvas.viewport()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &event);
}

// One zoom step is a factor of 1.5 and the result is held between fit and 4. From 3.0, zooming in
// gives 4.5 and is cut to 4.0; from 0.2005, zooming out gives about 0.134 and is raised to 0.2.
TEST(ZoomableCanvasTest, ZoomTargetsAskForTheirMagnification) {
    struct Case {
        Target target;
        double current;
        double expected;
    };
    const double fit = 0.2;
    const Case cases[] = {
        {Target::zoomIn(), 3.0, 4.0},      {Target::zoomIn(), 1.0, 1.5},   {Target::zoomOut(), 0.2005, fit},
        {Target::zoomOut(), 1.5, 1.0},     {Target::level(10), 1.0, 4.0},  {Target::level(0.001), 1.0, fit},
        {Target::level(0.5), 1.0, 0.5},    {Target::fit(), 2.0, fit},      {Target::actual(), 0.3, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.target.kind) << " from " << c.current);
        EXPECT_DOUBLE_EQ(ZoomableCanvas::targetMagnification(c.target, c.current, fit), c.expected);
    }
}

TEST(ZoomableCanvasTest, FitsWithoutTileAndAsksForATileFromHalfSize) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    // Fit is the smaller of 1200 / 6000 and 800 / 4000, which are both 0.2 here, so the picture
    // fills the view without a surround.
    EXPECT_DOUBLE_EQ(canvas->fitScale(), 0.2);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 0.2);
    EXPECT_TRUE(canvas->tracksFit());
    EXPECT_DOUBLE_EQ(host.state.zoomLevel(), 0.2);
    EXPECT_DOUBLE_EQ(host.state.fitLevel(), 0.2);
    EXPECT_TRUE(host.state.isAtFit());
    EXPECT_TRUE(host.state.wholeImageVisible());
    EXPECT_EQ(host.state.visibleUnit(), QRectF(0, 0, 1, 1));
    ASSERT_FALSE(host.tiles.empty());
    // An empty entry is still a push: it tells the host that no tile is wanted. That is why the
    // number of renders equals the number of entries, not the number of tiles.
    EXPECT_EQ(host.tiles.back(), std::nullopt);
    EXPECT_EQ(host.renders, static_cast<int>(host.tiles.size()));

    host.state.zoomCommand(Target::level(0.5));
    settleAt(*canvas, 0.5);
    EXPECT_FALSE(canvas->tracksFit());
    // At 0.5 the view covers 1200 / 0.5 by 800 / 0.5, or 2400 × 1600 picture pixels. Centred, that
    // starts at (6000 − 2400) / 2 = 1800 and (4000 − 1600) / 2 = 1200.
    EXPECT_EQ(host.tiles.back(), (PixelRect{1800, 1200, 2400, 1600}));
    EXPECT_DOUBLE_EQ(host.state.zoomLevel(), 0.5);
    EXPECT_FALSE(host.state.isAtFit());
    EXPECT_FALSE(host.state.wholeImageVisible());
    // The same rectangle as fractions of the picture: 1800 / 6000 = 0.3 and 2400 / 6000 = 0.4.
    EXPECT_EQ(host.state.visibleUnit(), QRectF(0.3, 0.3, 0.4, 0.4));
    EXPECT_EQ(host.state.savedScrollOrigin, QPointF(1800, 1200));
    EXPECT_EQ(host.state.savedZoom, 0.5);

    // A burst of scrolling gives one push, a tenth of a second after it ends.
    const int renders = host.renders;
    // No event loop runs between these sends, so the debounce timer cannot fire and the count must
    // still be unchanged right after the loop.
    for (int i = 0; i < 5; ++i) sendWheel(*canvas, QPointF(600, 400), QPoint(), QPoint(0, -120), Qt::NoModifier);
    EXPECT_EQ(host.renders, renders);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.renders > renders; }, 5000));
    // Waiting three further delays would expose a second push, which the first wait alone could
    // not rule out.
    QTest::qWait(ZoomableCanvas::tilePushDelayMs * 3);
    EXPECT_EQ(host.renders, renders + 1);
    EXPECT_GT(origin(*canvas).y(), 1200);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 0.5);
    EXPECT_FALSE(canvas->tracksFit());
    EXPECT_EQ(host.tiles.back()->width, 2400);
}

// A tile needs at least half size and a visible area of at most 16,000,000 picture pixels, both
// bounds included. The fits of these cases are 0.2 or lower, so each requested magnification is
// reached as asked and no clamp disturbs the result.
TEST(ZoomableCanvasTest, TileOnlyForVisibleAreasUpToSixteenMegapixels) {
    struct Case {
        QSize picture;
        QSize view;
        double magnification;
        bool tile;
    };
    const Case cases[] = {
        {{10000, 8000}, {2560, 1600}, 0.5, false},  // 5120 × 3200 = 16,384,000
        {{10000, 8000}, {2560, 1600}, 0.6, true},   // about 4267 × 2667
        {{10000, 8000}, {2000, 2000}, 0.5, true},   // exactly 16,000,000
        {{10000, 8000}, {400, 300}, 0.45, false},   // small area, but below half size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.view.width() << "x" << c.view.height() << " at " << c.magnification);
        FakeCanvasHost host;
        auto canvas = openCanvas(host, c.picture, c.view);
        canvas->zoom(Target::level(c.magnification));
        settleAt(*canvas, c.magnification);
        ASSERT_FALSE(host.tiles.empty());
        EXPECT_EQ(host.tiles.back().has_value(), c.tile);
    }
}

TEST(ZoomableCanvasTest, ZoomStaysWithinFitAndFourTimes) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    canvas->zoom(Target::level(3));
    settleAt(*canvas, 3);
    canvas->zoom(Target::zoomIn());
    // A step from 3 would give 4.5, so the animation must end exactly on the upper bound of 4.
    settleAt(*canvas, 4);
    canvas->zoom(Target::level(0.001));
    settleAt(*canvas, 0.2);
    EXPECT_TRUE(canvas->tracksFit());
    canvas->zoom(Target::level(10));
    settleAt(*canvas, 4);
    // At 4 the view shows 1200 / 4 by 800 / 4, or 300 × 200 picture pixels, centred at (6000 −
    // 300) / 2 = 2850 and (4000 − 200) / 2 = 1900.
    EXPECT_EQ(host.tiles.back(), (PixelRect{2850, 1900, 300, 200}));

    // 100 % of a picture smaller than the view stays at fit, which is the minimum.
    FakeCanvasHost small;
    auto tiny = openCanvas(small, QSize(400, 200), QSize(1200, 800));
    // Fit is the smaller of 1200 / 400 = 3 and 800 / 200 = 4, so a small picture is enlarged to
    // fill the view.
    EXPECT_DOUBLE_EQ(tiny->magnification(), 3.0);
    EXPECT_TRUE(tiny->tracksFit());
    tiny->zoom(Target::actual());
    // The magnification is not expected to move, so there is no value to wait for and a fixed
    // delay gives a wrong change time to appear.
    QTest::qWait(ZoomableCanvas::zoomSettleDelayMs + 100);
    EXPECT_DOUBLE_EQ(tiny->magnification(), 3.0);
    // Asking for 100 % ends fit tracking even though the magnification stays equal to fit. The two
    // facts are separate state.
    EXPECT_FALSE(tiny->tracksFit());
}

TEST(ZoomableCanvasTest, OptionWheelZoomsAboutThePointer) {
    struct Case {
        QPoint pixels;
        QPoint angle;
        double from;
        double expected;
    };
    const Case cases[] = {
        {{}, {0, 120}, 1.0, 1.5},      // one notch of a wheel
        {{}, {120, 0}, 1.0, 1.5},      // the same notch delivered on the horizontal axis
        {{0, 200}, {0, 120}, 1.0, 2.0},  // a precise (trackpad) delta of 200
        {{}, {0, -240}, 1.0, 1 / 2.25},
        {{}, {0, 0}, 1.0, 1.0},        // no delta does nothing
        {{}, {0, 120}, 3.0, 4.0},      // never above four times
        {{}, {0, -1200}, 0.5, 0.2},    // never below fit
    };
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    // Option is Alt, or Ctrl, which window managers leave to the program. Every
    // case runs with Alt; the Ctrl forms share its road and take the first two
    // (each case waits out the canvas's settling delays).
    for (const Qt::KeyboardModifiers option :
         {Qt::KeyboardModifiers(Qt::AltModifier), Qt::KeyboardModifiers(Qt::ControlModifier),
          Qt::ControlModifier | Qt::ShiftModifier}) {
        // The cases that run under the Ctrl forms are the first two of the table, so its order
        // matters when a case is added.
        const std::size_t count = option == Qt::AltModifier ? std::size(cases) : 2;
        for (const auto& c : std::span(cases, count)) {
            SCOPED_TRACE(::testing::Message() << option << " " << c.angle.x() << "," << c.angle.y() << " px "
                                              << c.pixels.y());
            canvas->zoom(Target::level(c.from));
            // The preceding case leaves its own magnification behind, so each one starts from a
            // settled, known level.
            settleAt(*canvas, c.from);
            const QPointF pointer(300, 200);
            const QPointF under = canvas->documentPoint(pointer);
            sendWheel(*canvas, pointer, c.pixels, c.angle, option);
            // Checked without waiting: a wheel zoom takes effect inside the event, unlike the
            // animated zoom(). A delta of −240 is two notches, giving 1 / 1.5² = 1 / 2.25. In the
            // precise case the pixel delta wins over the angle, which alone would give 1.5.
            EXPECT_NEAR(canvas->magnification(), c.expected, 1e-12);
            // At fit the whole picture fills the view and its position is fixed, so the pixel
            // under the pointer cannot be kept there.
            if (c.expected > 0.2) {
                const QPointF kept = canvas->viewportPosition(under);
                EXPECT_NEAR(kept.x(), pointer.x(), 1e-6);
                EXPECT_NEAR(kept.y(), pointer.y(), 1e-6);
            }
        }
    }
    // Without Option, or with Ctrl and Alt together, the wheel only scrolls.
    for (const Qt::KeyboardModifiers other :
         {Qt::KeyboardModifiers(Qt::NoModifier), Qt::ControlModifier | Qt::AltModifier,
          Qt::KeyboardModifiers(Qt::MetaModifier)}) {
        canvas->zoom(Target::level(1.0));
        settleAt(*canvas, 1.0);
        // The wheel turns up by one notch, which under Option would have given 1.5, so an
        // unchanged 1.0 shows that no zoom took place.
        sendWheel(*canvas, QPointF(300, 200), QPoint(), QPoint(0, 120), other);
        EXPECT_DOUBLE_EQ(canvas->magnification(), 1.0) << other;
    }
}

TEST(ZoomableCanvasTest, DoubleClickTogglesFitAndActualKeepingTheClickedPixel) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    const QPoint click(300, 200);
    const QPointF pixel = canvas->documentPoint(click);
    // At fit one view pixel covers five picture pixels, so (300, 200) lies over (1500, 1000).
    EXPECT_EQ(pixel, QPointF(1500, 1000));
    QTest::mouseDClick(canvas->viewport(), Qt::LeftButton, Qt::NoModifier, click);
    settleAt(*canvas, 1.0);
    // Keeping that pixel under the click at 1.0 needs the origin (1500 − 300, 1000 − 200) = (1200,
    // 800). This lies inside the scroll range, so the edges do not force a shift.
    const QPointF kept = canvas->viewportPosition(pixel);
    EXPECT_NEAR(kept.x(), click.x(), 1e-9);
    EXPECT_NEAR(kept.y(), click.y(), 1e-9);
    EXPECT_FALSE(canvas->tracksFit());
    QTest::mouseDClick(canvas->viewport(), Qt::LeftButton, Qt::NoModifier, click);
    settleAt(*canvas, 0.2);
    EXPECT_TRUE(canvas->tracksFit());
    EXPECT_TRUE(host.state.isAtFit());
}

TEST(ZoomableCanvasTest, ResizeKeepsFitOrTheChosenZoom) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    canvas->resize(1500, 1200);
    // While the canvas tracks fit, the new size sets the zoom: the smaller of 1500 / 6000 = 0.25
    // and 1200 / 4000 = 0.3.
    EXPECT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() == 0.25; }, 5000));
    EXPECT_TRUE(canvas->isAtFit());
    // The state's copy of the fit level is waited for on its own, as it may follow the canvas
    // later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.state.fitLevel() == 0.25; }, 5000));

    canvas->zoom(Target::level(0.3));
    settleAt(*canvas, 0.3);
    // Fit grows above the chosen zoom: the zoom stays and the minimum follows it down.
    canvas->resize(2400, 1800);
    QTest::qWait(50);
    // The new fit is the smaller of 2400 / 6000 = 0.4 and 1800 / 4000 = 0.45. Without the lowered
    // minimum, the chosen 0.3 would fall out of range and be forced up to 0.4.
    EXPECT_DOUBLE_EQ(canvas->fitScale(), 0.4);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 0.3);
    EXPECT_DOUBLE_EQ(canvas->minimumMagnification(), 0.3);
    EXPECT_FALSE(canvas->tracksFit());
}

TEST(ZoomableCanvasTest, SmallPictureIsCentredAndCannotScroll) {
    FakeCanvasHost host;
    // Fit would be 5; magnification stops at 4, leaving the surround on every side.
    auto canvas = openCanvas(host, QSize(200, 150), QSize(1000, 900));
    EXPECT_DOUBLE_EQ(canvas->magnification(), 4.0);
    // At 4 the picture covers 800 × 600 of the 1000 × 900 view, leaving margins of 100 and 150
    // view pixels. Divided by 4 these are 25 and 37.5 picture pixels, negative because they lie
    // before the picture's corner.
    EXPECT_EQ(origin(*canvas), QPointF(-25, -37.5));
    // Unlike the origin, the visible rectangle is clipped to the picture and leaves out the
    // surround.
    EXPECT_EQ(canvas->documentVisibleRect(), QRectF(0, 0, 200, 150));
    EXPECT_EQ(canvas->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(canvas->verticalScrollBar()->maximum(), 0);
    sendWheel(*canvas, QPointF(500, 450), QPoint(), QPoint(0, -360), Qt::NoModifier);
    EXPECT_EQ(origin(*canvas), QPointF(-25, -37.5));
    canvas->setUnderlay(testing::underlayImage(200, 150));
    velnor::app::testing::saveScreenshot(*canvas, "zoomable-canvas-small-centred");
}

TEST(ZoomableCanvasTest, BeforeKeyWhileHeldOutsideTextFields) {
    FakeCanvasHost host;
    QWidget window;
    window.resize(800, 640);
    auto* field = new QLineEdit(&window);
    field->setGeometry(0, 610, 200, 24);
    // The canvas is a child of the window but is owned by the unique_ptr. Being declared later, it
    // is destroyed first and leaves its parent, so the window does not delete it again.
    auto canvas = openCanvas(host, QSize(600, 400), QSize(800, 600), &window);
    canvas->setFocus();

    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_B);
    // A held key can arrive as repeated release and press pairs marked as auto-repeat. These must
    // neither end the before view nor start it again, so a single true is recorded until the real
    // release.
    sendKey(canvas.get(), QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier, true);
    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, true);
    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, true);
    EXPECT_EQ(host.before, std::vector<bool>{true});
    sendKey(canvas.get(), QEvent::KeyRelease, Qt::Key_B);
    EXPECT_EQ(host.before, (std::vector<bool>{true, false}));

    // Ctrl+B goes on to its usual target.
    host.before.clear();
    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier);
    EXPECT_TRUE(host.before.empty());

    // Typed into a text field, B is text.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_B);
    EXPECT_EQ(field->text(), QStringLiteral("b"));
    // Only a true entry is ruled out. A false, which merely ends the before view, would be
    // accepted here.
    EXPECT_TRUE(std::find(host.before.begin(), host.before.end(), true) == host.before.end());

    // Another window's keys are not the canvas's.
    host.before.clear();
    QWidget other;
    other.show();
    sendKey(&other, QEvent::KeyPress, Qt::Key_B);
    EXPECT_TRUE(host.before.empty());
}

TEST(ZoomableCanvasTest, SpaceDragPansAtTheMagnification) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    canvas->zoom(Target::level(2));
    settleAt(*canvas, 2);
    // At 2 the view covers 600 × 400 picture pixels, so the picture can move both ways before it
    // meets an edge.
    const QPointF start = origin(*canvas);

    // Without the hand a drag does nothing.
    sendMouse(*canvas, QEvent::MouseButtonPress, QPointF(500, 400), Qt::LeftButton);
    sendMouse(*canvas, QEvent::MouseMove, QPointF(600, 400), Qt::LeftButton);
    sendMouse(*canvas, QEvent::MouseButtonRelease, QPointF(600, 400), Qt::NoButton);
    EXPECT_EQ(origin(*canvas), start);

    // Space with the pointer elsewhere, or with Ctrl held, shows no hand.
    QCursor::setPos(canvas->mapToGlobal(QPoint(-300, -300)));
    // The pointer's position is read from the global cursor, so the test has to move the real
    // cursor; the key event itself carries no position.
    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_Space);
    EXPECT_FALSE(canvas->handActive());
    QCursor::setPos(canvas->mapToGlobal(QPoint(600, 400)));
    // Some platforms do not let a program move the cursor. Stopping here keeps that from looking
    // like a fault of the hand in the checks below.
    ASSERT_EQ(canvas->mapFromGlobal(QCursor::pos()), QPoint(600, 400));
    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_FALSE(canvas->handActive());

    sendKey(canvas.get(), QEvent::KeyPress, Qt::Key_Space);
    EXPECT_TRUE(canvas->handActive());
    EXPECT_EQ(canvas->viewport()->cursor().shape(), Qt::OpenHandCursor);
    // An auto-repeat release means the key is still down, so the hand must stay.
    sendKey(canvas.get(), QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, true);
    EXPECT_TRUE(canvas->handActive());
    sendMouse(*canvas, QEvent::MouseButtonPress, QPointF(500, 400), Qt::LeftButton);
    EXPECT_EQ(canvas->viewport()->cursor().shape(), Qt::ClosedHandCursor);
    sendMouse(*canvas, QEvent::MouseMove, QPointF(600, 400), Qt::LeftButton);
    sendMouse(*canvas, QEvent::MouseButtonRelease, QPointF(600, 400), Qt::NoButton);
    // The pointer moves 100 view pixels to the right, which at 2 is 50 picture pixels. The picture
    // follows the hand, so the origin goes down by 50.
    EXPECT_DOUBLE_EQ(origin(*canvas).x(), start.x() - 50);
    EXPECT_DOUBLE_EQ(origin(*canvas).y(), start.y());
    // Space is still held after the button is released, so the cursor returns to the open hand,
    // not to the arrow.
    EXPECT_EQ(canvas->viewport()->cursor().shape(), Qt::OpenHandCursor);

    // A drag past the edge stops at the picture's edge.
    sendMouse(*canvas, QEvent::MouseButtonPress, QPointF(0, 0), Qt::LeftButton);
    sendMouse(*canvas, QEvent::MouseMove, QPointF(100000, 100000), Qt::LeftButton);
    sendMouse(*canvas, QEvent::MouseButtonRelease, QPointF(100000, 100000), Qt::NoButton);
    EXPECT_EQ(origin(*canvas), QPointF(0, 0));

    // Releasing space anywhere ends the hand.
    QCursor::setPos(canvas->mapToGlobal(QPoint(-300, -300)));
    // The pointer is outside the canvas again. The hand needs the pointer inside to start but not
    // to end; otherwise it would stick.
    sendKey(canvas.get(), QEvent::KeyRelease, Qt::Key_Space);
    EXPECT_FALSE(canvas->handActive());
    EXPECT_EQ(canvas->viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST(ZoomableCanvasTest, ContextMenuZoomsAndMakesTheClickedPointBlack) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    const QPoint at(333, 111);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, canvas->viewport()->mapToGlobal(at));
    QApplication::sendEvent(canvas->viewport(), &request);
    // The menu remembers the click in picture coordinates: 333 / 0.2 = 1665 and 111 / 0.2 = 555.
    // sendEvent has returned while the menu exists, so opening it does not block.
    ASSERT_EQ(canvas->contextMenuPoint(), QPointF(1665, 555));
    auto* menu = canvas->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    // The checks below address the actions by index: four zoom items, a separator, then the black
    // point item. Inserting an item shifts them.
    ASSERT_EQ(actions.size(), 6);
    const struct {
        const char* title;
        QKeySequence keys;
    } expected[] = {{"Zoom to Fit", QKeySequence(Qt::CTRL | Qt::Key_0)},
                    {"100%", QKeySequence(Qt::CTRL | Qt::Key_1)},
                    {"Zoom In", QKeySequence(Qt::CTRL | Qt::Key_Plus)},
                    {"Zoom Out", QKeySequence(Qt::CTRL | Qt::Key_Minus)}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(actions[i]->shortcut(), expected[i].keys);
        EXPECT_TRUE(actions[i]->isEnabled());
    }
    EXPECT_TRUE(actions[4]->isSeparator());
    EXPECT_EQ(actions[5]->text(), QStringLiteral("Make This Black"));
    EXPECT_TRUE(actions[5]->isEnabled());
    actions[5]->trigger();
    // The host receives the point of the click that opened the menu, not the cursor's place at the
    // time the action is triggered.
    EXPECT_EQ(host.blackPoints, std::vector<QPointF>{QPointF(1665, 555)});
    actions[2]->trigger();
    // Written as a product because settleAt compares exactly, and 0.2 * 1.5 in doubles is not the
    // same value as the literal 0.3.
    settleAt(*canvas, 0.2 * 1.5);
    menu->close();
    delete menu;

    // Not allowed: the item is disabled.
    host.allowBlack = false;
    // The item's enabled state is settled when a menu is built, so a new menu is needed to see the
    // changed permission. The caller deletes it.
    auto* second = canvas->makeContextMenu();
    EXPECT_FALSE(second->actions()[5]->isEnabled());
    delete second;
}

TEST(ZoomableCanvasTest, ReopeningAMasterReturnsToItsViewport) {
    FakeCanvasHost host;
    host.master = "/data/night/M42 master.tif";
    {
        auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
        canvas->zoom(Target::actual());
        settleAt(*canvas, 1.0);
        host.state.scrollToUnitPoint(QPointF(0.25, 0.75));
        // The unit point becomes the centre of the view: (0.25 × 6000, 0.75 × 4000) = (1500,
        // 3000), less half the view (600, 400), gives (900, 2600).
        EXPECT_EQ(origin(*canvas), QPointF(900, 2600));
        // Lets the debounced push for the new position land while the canvas still exists.
        QTest::qWait(ZoomableCanvas::tilePushDelayMs * 3);
    }
    const auto stored = Settings::atPath(host.settingsFile).string("scrollOrigin:/data/night/M42 master.tif");
    // The stored text holds the origin's x and y and then the magnification, separated by commas.
    EXPECT_EQ(stored, std::string("900.0,2600.0,1.0"));
    // Looks at the raw file as well, to pin the key as written: in quotes and with the slashes of
    // the path unescaped.
    EXPECT_NE(test::readFile(host.settingsFile).find("\"scrollOrigin:/data/night/M42 master.tif\""),
              std::string::npos);

    // The hooks of a closed canvas do nothing.
    host.state.zoomCommand(Target::zoomIn());
    host.state.scrollToUnitPoint(QPointF(0.5, 0.5));

    // A later launch: a new state reads the remembered viewport before the canvas is made.
    FakeCanvasHost relaunched;
    relaunched.master = host.master;
    Settings::atPath(relaunched.settingsFile).set("scrollOrigin:/data/night/M42 master.tif", *stored);
    // Must come before openCanvas, as the canvas takes up the saved viewport while it opens. Hence
    // the checks below need no settleAt.
    relaunched.state.restoreViewport(*relaunched.master);
    auto canvas = openCanvas(relaunched, QSize(6000, 4000), QSize(1200, 800));
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.0);
    EXPECT_EQ(origin(*canvas), QPointF(900, 2600));
    EXPECT_FALSE(canvas->tracksFit());
    EXPECT_EQ(relaunched.tiles.back(), (PixelRect{900, 2600, 1200, 800}));
    EXPECT_DOUBLE_EQ(relaunched.state.zoomLevel(), 1.0);
    // The restored zoom holds through later layout.
    QTest::qWait(ZoomableCanvas::tilePushDelayMs * 2);
    EXPECT_DOUBLE_EQ(canvas->magnification(), 1.0);
}

// An out-of-range zoom is clamped first and the origin is then bounded for that zoom. At 1.0 the
// largest x is 6000 − 1200 = 4800, so 99999 becomes 4800 and −5 becomes 0. At fit the origin can
// only be (0, 0). Text without a third number restores no zoom and leaves the canvas at fit.
TEST(ZoomableCanvasTest, RememberedZoomOutsideTheRangeIsBounded) {
    struct Case {
        const char* stored;
        double magnification;
        QPointF origin;
    };
    const Case cases[] = {
        {"100.0,50.0,9.0", 4.0, QPointF(100, 50)},
        {"100.0,50.0,0.1", 0.2, QPointF(0, 0)},
        {"100.0,50.0", 0.2, QPointF(0, 0)},
        {"99999.0,-5.0,1.0", 1.0, QPointF(4800, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        FakeCanvasHost host;
        Settings::atPath(host.settingsFile).set("scrollOrigin:/m.tif", std::string(c.stored));
        host.state.restoreViewport("/m.tif");
        auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
        EXPECT_DOUBLE_EQ(canvas->magnification(), c.magnification);
        EXPECT_EQ(origin(*canvas), c.origin);
        // Ending at fit, whether by clamping or for lack of a stored zoom, also means following
        // fit on later resizes.
        EXPECT_EQ(canvas->tracksFit(), c.magnification == 0.2);
    }
}

TEST(ZoomableCanvasTest, NewPictureSizeAppliesTheRememberedViewport) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(1200, 800));
    // The saved values are set before setImageSize, which is what makes the canvas take them up.
    // Without them the new picture would have no remembered place to go to.
    host.state.savedScrollOrigin = QPointF(10, 20);
    host.state.savedZoom = 2.0;
    const int renders = host.renders;
    canvas->setImageSize(QSize(3000, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.renders > renders; }, 5000));
    EXPECT_DOUBLE_EQ(canvas->magnification(), 2.0);
    EXPECT_EQ(origin(*canvas), QPointF(10, 20));
    // Fit is worked out again for the new size: 1200 / 3000 = 0.4.
    EXPECT_DOUBLE_EQ(canvas->fitScale(), 0.4);
}

TEST(ZoomableCanvasTest, Screenshots) {
    FakeCanvasHost host;
    auto canvas = openCanvas(host, QSize(6000, 4000), QSize(900, 600));
    canvas->setUnderlay(testing::underlayImage(600, 400));
    const auto showTile = [&] {
        // A failed ASSERT returns only from this lambda, so the rest of the test goes on.
        ASSERT_TRUE(host.tiles.back());
        // A tile a little smaller than the view, so the underlay shows round it.
        const PixelRect visible = *host.tiles.back();
        // The division is in whole numbers: 50 picture pixels at 1, and 50 / 4 = 12 at 4, which is
        // 48 view pixels. The cast cuts off the fraction, so showTile may be called only at a
        // magnification of 1 or more.
        const std::int64_t inset = 50 / static_cast<std::int64_t>(canvas->magnification());
        // Taking three insets off the size leaves one inset of underlay at the left and top and
        // two at the right and bottom.
        const PixelRect rect{visible.x + inset, visible.y + inset, visible.width - 3 * inset,
                             visible.height - 3 * inset};
        canvas->setTile(testing::tileImage(rect), rect);
    };
    velnor::app::testing::saveScreenshot(*canvas, "zoomable-canvas-fit");
    canvas->zoom(Target::actual(), QPointF(1000, 700));
    settleAt(*canvas, 1.0);
    showTile();
    velnor::app::testing::saveScreenshot(*canvas, "zoomable-canvas-100");
    canvas->zoom(Target::level(4));
    settleAt(*canvas, 4.0);
    showTile();
    velnor::app::testing::saveScreenshot(*canvas, "zoomable-canvas-400");
}

}  // namespace
}  // namespace velnor::app
