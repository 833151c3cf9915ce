/*
 * Checks that the crop card shows its title and pixel size, reports clicks on Edit, hides that
 * button during editing and follows a new size.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/canvas/CropCard.hpp"

namespace velnor::app {
namespace {

TEST(CropCardTest, ShowsTheSizeAndEditOnlyWhileNotEditing) {
    CropCard card(true, true, QStringLiteral("Keeps part of the picture."), CropRect{0, 0, 4000, 3000}, false);
    // The card must be shown before the checks: isVisible() is false for a child of a hidden
    // window.
    card.show();
    EXPECT_EQ(card.titleLabel()->text(), QStringLiteral("Crop"));
    EXPECT_EQ(card.sizeLabel()->text(), QString::fromUtf8("4000 × 3000 px"));
    ASSERT_TRUE(card.editButton()->isVisible());
    EXPECT_EQ(card.editButton()->text(), QStringLiteral("Edit"));
    QSignalSpy edits(&card, &CropCard::edit);
    QTest::mouseClick(card.editButton(), Qt::LeftButton);
    EXPECT_EQ(edits.count(), 1);

    card.setEditing(true);
    EXPECT_FALSE(card.editButton()->isVisible());
    // An empty crop must read as zeros, also while editing.
    card.setSize(CropRect{});
    EXPECT_EQ(card.sizeLabel()->text(), QString::fromUtf8("0 × 0 px"));
}

}  // namespace
}  // namespace velnor::app
