/*
 * Draws a divider between two plain widgets and compares single pixels with the expected colours,
 * for a light and a dark palette. The same colour is asked of Panel::areaLine, so the drawing and
 * the palette rule are checked against each other. A second test ties the panel fonts to the
 * application's body font.
 */
#include "app/kit/AreaDivider.hpp"

#include <QApplication>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/kit/Panel.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

QPalette paletteWithWindow(const QColor& window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Mid, QColor(200, 200, 200));
    return palette;
}

TEST(AreaDivider, OnePixelLineAcrossItsContainerInTheAreaLineColour) {
    struct Case {
        const char* name;
        QColor window;
        QColor line;
    };
    // Mid is 200 grey in both palettes. The light case uses it for the line, while the dark window
    // gets black, so the choice follows the window colour.
    const Case cases[] = {
        {"light", QColor(236, 236, 236), QColor(200, 200, 200)},
        {"dark", QColor(30, 30, 30), QColor(Qt::black)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget container;
        container.setPalette(paletteWithWindow(c.window));
        container.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* top = new QWidget(&container);
        top->setFixedHeight(20);
        layout->addWidget(top);
        auto* divider = new AreaDivider(&container);
        layout->addWidget(divider);
        auto* bottom = new QWidget(&container);
        bottom->setFixedHeight(20);
        layout->addWidget(bottom);
        // The height is 20 + 1 + 20, which leaves no spare room to stretch the divider and puts it
        // at y 20.
        container.resize(300, 41);
        container.show();

        EXPECT_EQ(Panel::areaLine(container.palette()), c.line);
        EXPECT_EQ(divider->height(), 1);
        EXPECT_EQ(divider->width(), 300);
        EXPECT_EQ(divider->y(), 20);
        const QImage picture = container.grab().toImage();
        // Both ends of row 20 must have the line's colour, and rows 19 and 21 the window's, so the
        // line is full width and one pixel thick. Picture and widget coordinates agree at a device
        // pixel ratio of 1.
        EXPECT_EQ(picture.pixelColor(0, 20), c.line);
        EXPECT_EQ(picture.pixelColor(299, 20), c.line);
        EXPECT_EQ(picture.pixelColor(150, 19), c.window);
        EXPECT_EQ(picture.pixelColor(150, 21), c.window);
        testing::saveScreenshot(container, std::string("area-divider-") + c.name);
    }
}

TEST(Panel, FontsAreTheSystemFontAtElevenDesignPoints) {
    // Eleven points on the design's 13-point body: scaled to this platform's body font.
    const qreal body = QApplication::font().pointSizeF();
    // With a body font of 13 points this gives 11; with 10 points it gives about 8.46, so the size
    // is not rounded.
    EXPECT_DOUBLE_EQ(Panel::rowFont().pointSizeF(), body * 11 / 13);
    EXPECT_DOUBLE_EQ(Panel::captionFont().pointSizeF(), body * 11 / 13);
}

}  // namespace
}  // namespace velnor::app
