/*
 * Tests that a named symbol is drawn as an icon, tinted either with a colour passed in or with the
 * palette's button text colour, and that an unknown name gives what the icon theme gives. The
 * tests render to an image and judge it by alpha: pixels above 0 show the shape, pixels at 255
 * show the colour. The palette belongs to the whole application, so the test that changes it also
 * puts it back.
 */
#include "app/kit/SymbolIcon.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace velnor::app {
namespace {

/// Pixels of the picture that are not fully transparent.
int coveredPixels(const QImage& picture) {
    int covered = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixelColor(x, y).alpha() > 0) ++covered;
    return covered;
}

TEST(SymbolIcon, BundledSymbolDrawsAndTintsInOneColour) {
    const QIcon icon = symbolIcon(QStringLiteral("info.circle"));
    ASSERT_FALSE(icon.isNull());
    const QImage plain = icon.pixmap(32, 32).toImage();
    const int covered = coveredPixels(plain);
    // More than 128 of the 1024 pixels are drawn but not all of them, which rules out both a blank
    // picture and a filled square.
    EXPECT_GT(covered, 32 * 32 / 8);
    EXPECT_LT(covered, 32 * 32);

    const QColor tint(120, 130, 140);
    const QImage tinted = symbolPixmap(QStringLiteral("info.circle"), 32, tint).toImage();
    ASSERT_EQ(tinted.size(), QSize(32, 32));
    EXPECT_EQ(coveredPixels(tinted), covered);
    for (int y = 0; y < tinted.height(); ++y)
        for (int x = 0; x < tinted.width(); ++x) {
            const QColor pixel = tinted.pixelColor(x, y);
            // Edge pixels are blended and rounding may shift their colour, so only fully opaque
            // ones are compared.
            if (pixel.alpha() == 255) {
                ASSERT_EQ(pixel.rgb(), tint.rgb()) << x << "," << y;
            }
        }
}

/// The colours of the fully covered pixels of a picture.
std::set<QRgb> opaqueColours(const QImage& picture) {
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixelColor(x, y).alpha() == 255) colours.insert(picture.pixelColor(x, y).rgb());
    return colours;
}

TEST(SymbolIcon, BundledSymbolTakesThePaletteTextColourOfEachLook) {
    const QPalette before = QGuiApplication::palette();
    const QIcon icon = symbolIcon(QStringLiteral("info.circle"));
    for (const auto& [text, disabled] : {std::pair(QColor(240, 240, 240), QColor(120, 120, 120)),
                                         std::pair(QColor(10, 10, 10), QColor(160, 160, 160))}) {
        QPalette look = before;
        look.setColor(QPalette::Active, QPalette::ButtonText, text);
        look.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
        QGuiApplication::setPalette(look);
        // The icon was made once, before either palette was set, so it has to look its colour up
        // when it draws.
        EXPECT_EQ(opaqueColours(icon.pixmap(32, 32).toImage()), std::set<QRgb>{text.rgb()});
        EXPECT_EQ(opaqueColours(icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage()), std::set<QRgb>{disabled.rgb()});
    }
    QGuiApplication::setPalette(before);
}

TEST(SymbolIcon, UnknownNameFallsBackToTheTheme) {
    const QString name = QStringLiteral("velnor.no.such.symbol");
    EXPECT_EQ(symbolIcon(name).isNull(), QIcon::fromTheme(name).isNull());
    if (QIcon::fromTheme(name).isNull()) {
        EXPECT_TRUE(symbolPixmap(name, 16, Qt::black).isNull());
    }
}

}  // namespace
}  // namespace velnor::app
