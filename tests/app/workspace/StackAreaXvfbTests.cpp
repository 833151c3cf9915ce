/*
 * Shows a stack area in a real window, gives its model five lights and a crop, and compares two
 * screenshot pixels to see that the preview is darker outside the crop. Each wait holds back the
 * next step until the survey, the reference preview or the outline is there.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "app/canvas/KeptAreaOutlineView.hpp"
#include "app/workspace/StackArea.hpp"
#include "app/workspace/StackPreviewArea.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/workspace/StackAreaFixture.hpp"

namespace velnor::app {
namespace {

TEST(StackAreaXvfb, AWindowShowsTheFramePreviewWithItsCropAndKeptArea) {
    testing::AreaFixture f;
    QWidget window;
    window.resize(1000, 700);
    // The window owns the area as its child, so nothing deletes it here; the fixture is declared
    // first and outlives both.
    StackArea& area = *new StackArea(*f.model, &window);
    area.setGeometry(window.rect());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    f.addLights(5);
    ASSERT_TRUE(f.waitForSurvey());
    ASSERT_TRUE(f.waitForReferencePreview());
    f.model->setCropEnabled(true);
    f.model->setCrop(CropRect{500, 400, 5000, 3200});
    ASSERT_TRUE(testing::waitUntil([&] { return !area.previewArea()->outlineView()->path().isEmpty(); }, 10000));

    const auto path = testing::saveScreenshot(window, "stack-area-xvfb");
    const QImage shot(QString::fromStdString(path.string()));
    ASSERT_FALSE(shot.isNull());
    // Inside the crop the sky shows as it is; outside it is shaded darker.
    const QRectF fit = area.previewArea()->fit().translated(area.previewArea()->mapTo(&window, QPoint()));
    // For a preview 500 pixels high this lies 150 below the centre.
    const QPoint inside = fit.center().toPoint() + QPoint(0, static_cast<int>(fit.height() * 0.3));
    const QPoint corner = fit.topLeft().toPoint() + QPoint(4, 4);
    EXPECT_GT(qGray(shot.pixel(inside)), qGray(shot.pixel(corner)));
}

}  // namespace
}  // namespace velnor::app
