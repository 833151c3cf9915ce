// The adjust inspector in the main window on a real display, where what the window shows is what the display
// keeps, not a fresh drawing of it.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/inspector/AdjustColumn.hpp"
#include "app/kit/CaptionLabel.hpp"
#include "app/kit/Panel.hpp"
#include "app/model/AppModel.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/TextLook.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// How wide the ink of a text in `picture` runs: from its first to its last pixel that differs from `background`
/// in lightness by 40 or more (0 when there is none).
int inkWidth(const QImage& picture, const QColor& background) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (std::abs(QColor(image.pixel(x, y)).lightness() - background.lightness()) < 40) continue;
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    return last < first ? 0 : last - first + 1;
}

TEST(InspectorXvfb, TheClipCaptionShowsWholeAfterItsTextChangedAndTheWindowWasResized) {
    testing::ScriptedWindowModel world;
    world.fake->masterSizes.setFallback(PipelineService::Size{1000, 800});
    world.fake->megapixels.setFallback(0.8);
    world.scriptPicture(400, 300, testing::solid(100, 75, Qt::darkBlue), 4, 7);
    world.model = world.makeModel();
    AppDelegate delegate{world.clock};
    MainWindow window(*world.model, delegate);
    window.resize(1280, 740);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const fs::path master = world.dir / "M42.tiff";
    velnor::test::writeFile(master, "II*\0 master");
    Recipe recipe;
    recipe.stretchMode = StretchMode::ghs;
    recipe.write(Recipe::sidecarURL(master));
    world.openAndLand(master);
    // The share clipped changes twice while the caption shows: its new text fades in each time.
    for (const double clipped : {0.0042, 0.5064}) {
        QTest::qWait(Panel::captionSnapMilliseconds + 100);
        world.model->setClippedBlack(clipped);
    }
    QTest::qWait(Panel::captionSnapMilliseconds + 100);
    auto* inspector = window.findChild<InspectorView*>();
    ASSERT_NE(inspector, nullptr);
    QLabel* caption = inspector->clipCaptionLabel();
    ASSERT_EQ(caption->text(), "Clipped: 50.64% black");
    QImage screen;
    for (const QSize size : {QSize(1200, 800), QSize(1350, 880)}) {
        window.resize(size);
        QTest::qWait(300);
        screen = QGuiApplication::primaryScreen()->grabWindow(window.winId()).toImage();
    }
    // The display shows the whole text where the caption is.
    const QImage shown = screen.copy(QRect(caption->mapTo(&window, QPoint()), caption->size()));
    const int textWidth = caption->fontMetrics().horizontalAdvance(caption->text());
    EXPECT_GE(inkWidth(shown, testing::textLook(shown, shown.rect()).background), textWidth * 8 / 10)
        << "of " << textWidth;
    testing::saveScreenshot(window, "inspector-caption-after-resize-xvfb");
}

}  // namespace
}  // namespace velnor::app
