/*
 * Clicks the crop editor's controls and compares the widgets with the CropSession behind them. The
 * session is created first and handed over as a raw pointer, so it outlives the editor in both
 * tests. The steps of the first test build on each other: each click starts from the draft and
 * ratio the one before it left.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/CropEditor.hpp"
#include "app/canvas/CropOverlay.hpp"
#include "app/document/CropSession.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

// Red grows to the right and blue downward, so any spot in the screenshot shows which part of the
// picture it is. The 600 by 400 size has the 3:2 shape of the 6000 by 4000 frame.
QImage picture() {
    QImage image(600, 400, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 600; ++x) image.setPixelColor(x, y, QColor(x * 255 / 600, 90, y * 255 / 400));
    return image;
}

// Reads the aspect buttons by group ids 0 to 5. QButtonGroup returns null for an unknown id, so
// all six must exist.
QStringList labels(const CropEditor& editor) {
    QStringList out;
    for (int i = 0; i < 6; ++i) out << editor.aspectGroup()->button(i)->text();
    return out;
}

TEST(CropEditorTest, BarControlsAndSessionEdits) {
    auto session = CropSession::create(fullFrameCrop(QSizeF(6000, 4000)), QSizeF(6000, 4000));
    CropEditor editor(picture(), QSizeF(600, 400), true, session.get(), true);
    editor.resize(800, 648);
    editor.show();
    // The width decides here: 800 less 16 on each side is 768, and the 3:2 shape then gives a
    // height of 512.
    EXPECT_EQ(editor.fit(), QRectF(16, 92, 768, 512));
    EXPECT_EQ(editor.bar()->titleLabel()->text(), QStringLiteral("Crop"));
    EXPECT_EQ(labels(editor).join(QStringLiteral(" | ")), QStringLiteral("Free | 1:1 | 4:3 | 3:2 | 16:9 | Frame"));
    ASSERT_NE(editor.rotateLeftButton(), nullptr);
    EXPECT_EQ(editor.rotateLeftButton()->accessibleName(), QStringLiteral("Rotate Left"));
    EXPECT_EQ(editor.rotateRightButton()->toolTip(), QStringLiteral("Rotate Right"));
    EXPECT_EQ(editor.swapButton()->accessibleName(), QStringLiteral("Swap Width and Height"));
    EXPECT_FALSE(editor.swapButton()->isEnabled());

    QTest::mouseClick(editor.aspectGroup()->button(1), Qt::LeftButton);
    // The largest square in the frame has side 4000 and is centred: x = (6000 - 4000) / 2 = 1000.
    EXPECT_EQ(session->draft(), (CropRect{1000, 0, 4000, 4000}));
    EXPECT_EQ(CropOverlay::sizeLabel(editor.overlay()->crop()), QString::fromUtf8("4000 × 4000 px"));

    QTest::mouseClick(editor.aspectGroup()->button(2), Qt::LeftButton);
    // The swap needs a ratio with unequal sides, so 4:3 is chosen first. Swapping relabels all
    // three such ratios, while Free, 1:1 and Frame stay as they are.
    ASSERT_TRUE(editor.swapButton()->isEnabled());
    QTest::mouseClick(editor.swapButton(), Qt::LeftButton);
    EXPECT_EQ(labels(editor).join(QStringLiteral(" | ")), QStringLiteral("Free | 1:1 | 3:4 | 2:3 | 9:16 | Frame"));

    testing::saveScreenshot(editor, "crop_editor");

    QTest::mouseClick(editor.rotateRightButton(), Qt::LeftButton);
    // A quarter turn exchanges the frame's sides. The picture is now taller than wide, so the
    // height of 568 decides the fit and the width follows as about 378.7.
    EXPECT_EQ(session->frameSize(), QSizeF(4000, 6000));
    EXPECT_EQ(editor.fit().size(), QSizeF(568 * 4000.0 / 6000, 568));
    // The turn and the crop must reach the recipe together, since the rectangle is measured in the
    // turned frame.
    const Recipe recipe = session->applied(Recipe{});
    EXPECT_EQ(recipe.rotation, QuarterTurn::clockwise);
    EXPECT_EQ(recipe.crop, session->finishedCrop());

    QSignalSpy cancels(&editor, &CropEditor::cancelled);
    QTest::mouseClick(editor.bar()->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels.count(), 1);
}

TEST(CropEditorTest, WithoutTurnsOrWholeFrame) {
    auto session = CropSession::create(CropRect{0, 0, 3000, 2000}, QSizeF(6000, 4000));
    CropEditor editor(picture(), QSizeF(600, 400), false, session.get(), false);
    editor.resize(800, 648);
    editor.show();
    // Without turns the buttons do not exist at all, so callers must test these pointers for null.
    EXPECT_EQ(editor.rotateLeftButton(), nullptr);
    EXPECT_EQ(editor.rotateRightButton(), nullptr);
    EXPECT_FALSE(editor.overlay()->isVisible());
    EXPECT_FALSE(editor.aspectGroup()->button(0)->isEnabled());
    EXPECT_FALSE(editor.swapButton()->isEnabled());
    EXPECT_TRUE(editor.bar()->doneButton()->isEnabled());
    // Passing true here brings back the overlay and the aspect choices in the same editor, with
    // the same session.
    editor.setImage(picture(), QSizeF(600, 400), true);
    EXPECT_TRUE(editor.overlay()->isVisible());
    EXPECT_TRUE(editor.aspectGroup()->button(0)->isEnabled());
}

}  // namespace
}  // namespace velnor::app
