#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <memory>

#include "app/canvas/ZoomableCanvas.hpp"
#include "tests/app/canvas/FakeCanvasHost.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

// A real window at 100 %: the full-resolution tile lies crisp at its pixel
// position over the softly stretched underlay.
TEST(ZoomableCanvasXvfbTest, TileShowsCrispAtItsPixelsOverTheUnderlay) {
    testing::FakeCanvasHost host;
    ZoomableCanvas canvas(host, QSize(1600, 1200), nullptr);
    canvas.resize(800, 600);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.renders > 0; }, 5000));
    EXPECT_DOUBLE_EQ(canvas.magnification(), 0.5);
    canvas.setUnderlay(testing::underlayImage(160, 120));

    canvas.zoom(CanvasState::ZoomTarget::actual());
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas.magnification() == 1.0; }, 5000));
    QTest::qWait(ZoomableCanvas::zoomSettleDelayMs + ZoomableCanvas::tilePushDelayMs + 150);
    ASSERT_TRUE(host.tiles.back());
    const PixelRect visible = *host.tiles.back();
    EXPECT_EQ(visible, (PixelRect{400, 300, 800, 600}));

    // The model renders a tile smaller than the view, so the underlay shows round it.
    const PixelRect tileRect{visible.x + 100, visible.y + 80, 400, 300};
    canvas.setTile(testing::tileImage(tileRect), tileRect);
    const QPoint at = canvas.viewport()->mapTo(canvas.window(), QPoint(0, 0));
    QImage shot;
    qreal scale = 1.0;
    // The X server shows the new frame once the window has painted; a busy machine can take a while.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            QImage whole = canvas.screen()->grabWindow(canvas.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            scale = whole.devicePixelRatio();
            shot = whole.copy(at.x(), at.y(), 800, 600);
            return shot.pixel(100, 80) == qRgb(255, 0, 0);
        },
        5000));
    ASSERT_EQ(scale, 1.0);
    shot.save(QString::fromStdString((testing::screenshotFolder() / "zoomable-canvas-xvfb-100.png").string()));
    velnor::app::testing::saveScreenshot(canvas, "zoomable-canvas-xvfb-100-grab");

    // Tile corners and border at their exact view pixels.
    const int left = 100;
    const int top = 80;
    EXPECT_EQ(shot.pixel(left, top), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(left + 399, top + 299), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(left + 200, top), qRgb(255, 0, 0));
    // Crisp checkerboard just inside: neighbours alternate exactly.
    EXPECT_EQ(shot.pixel(left + 1, top + 2), qRgb(200, 200, 200));
    EXPECT_EQ(shot.pixel(left + 2, top + 2), qRgb(40, 40, 40));
    EXPECT_EQ(shot.pixel(left + 3, top + 2), qRgb(200, 200, 200));
    // Just outside the tile: the underlay, neither red nor the surround.
    const QRgb outside = shot.pixel(left - 1, top + 10);
    EXPECT_NE(outside, qRgb(255, 0, 0));
    EXPECT_GT(qBlue(outside), qRed(outside));
    // The underlay is stretched ten times and smoothed: neighbours differ only a little.
    const QRgb a = shot.pixel(20, 20);
    const QRgb b = shot.pixel(21, 20);
    EXPECT_LE(std::abs(qBlue(a) - qBlue(b)), 3);
}

}  // namespace
}  // namespace velnor::app
