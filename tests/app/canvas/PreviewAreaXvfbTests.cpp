/*
 * Shows a real window holding the preview pane, feeds the model a flat orange picture with only
 * part of it in view, and reads one pixel back from a saved screenshot. The navigator has to be
 * visible before its geometry is used to choose that pixel.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "app/canvas/PreviewArea.hpp"
#include "app/canvas/ZoomableCanvas.hpp"
#include "app/model/AppModel.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

TEST(PreviewAreaXvfb, AWindowShowsThePictureOnItsSurroundWithTheNavigator) {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    testing::ManualClock clock;
    AppModel::Services services;
    services.pipeline = std::make_shared<testing::FakePipelineController>();
    services.clock = &clock;
    services.settings = Settings::atPath(dir / "app.json");
    // The services hold the address of the local clock, so the clock is declared before the model
    // and outlives it.
    AppModel model(services);

    QWidget window;
    window.resize(900, 600);
    auto* pane = new PreviewArea(model, &window);
    pane->setGeometry(window.rect());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    model.setFitImage(testing::solid(600, 400, QColor(200, 120, 40)));
    model.setImageWidth(6000);
    model.setImageHeight(4000);
    model.setPhase(AppModel::Phase::ready());
    model.canvas().setWholeImageVisible(false);
    model.canvas().setVisibleUnit(QRectF(0.3, 0.3, 0.3, 0.3));
    ASSERT_TRUE(pane->navigator()->isVisible());

    const auto path = testing::saveScreenshot(window, "preview-area-xvfb");
    const QImage shot(QString::fromStdString(path.string()));
    ASSERT_FALSE(shot.isNull());
    // The navigator's thumbnail shows the picture's orange in the bottom-right corner.
    const QPoint inThumbnail = pane->navigator()->geometry().center();
    // The picture's red value is 200, so a limit of 150 tolerates some change from scaling while a
    // dark pixel still fails.
    EXPECT_GT(qRed(shot.pixel(inThumbnail)), 150);
}

}  // namespace
}  // namespace velnor::app
