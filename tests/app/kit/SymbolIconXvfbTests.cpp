/*
 * Checks that the application runs on Qt's xcb platform and that a bundled symbol drawn there at
 * 24 by 24 covers more than 72 of the 576 pixels, so it is not blank.
 */
#include "app/kit/SymbolIcon.hpp"

#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

namespace velnor::app {
namespace {

TEST(XvfbDisplay, RunsOnTheXcbPlatformAndDrawsSymbols) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const QIcon icon = symbolIcon(QStringLiteral("info.circle"));
    ASSERT_FALSE(icon.isNull());
    const QImage picture = icon.pixmap(24, 24).toImage();
    int covered = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixelColor(x, y).alpha() > 0) ++covered;
    EXPECT_GT(covered, 24 * 24 / 8);
}

}  // namespace
}  // namespace velnor::app
