/*
 * Checks in a shown window that the mode bar reacts to Escape and Return while another widget has
 * the focus, and that it keeps its width limit and the order of its parts. Signal spies count what
 * the bar emits.
 */
#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/canvas/CanvasModeBar.hpp"

namespace velnor::app {
namespace {

TEST(CanvasModeBarTest, KeysReachCancelAndDoneFromAnywhereInTheWindow) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QToolButton(&window);
    auto* bar = new CanvasModeBar(QStringLiteral("Crop"), 660, &window);
    layout->addWidget(other);
    layout->addWidget(bar);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    // The focus sits on a sibling of the bar, so the keys below prove that the bar need not have
    // it.
    other->setFocus();
    QSignalSpy cancels(bar, &CanvasModeBar::cancelled);
    QSignalSpy dones(bar, &CanvasModeBar::done);
    QTest::keyClick(other, Qt::Key_Escape);
    EXPECT_EQ(cancels.count(), 1);
    QTest::keyClick(other, Qt::Key_Return);
    EXPECT_EQ(dones.count(), 1);
    QTest::mouseClick(bar->cancelButton(), Qt::LeftButton);
    QTest::mouseClick(bar->doneButton(), Qt::LeftButton);
    // Counts add up over the test: one from the key, one from the click.
    EXPECT_EQ(cancels.count(), 2);
    EXPECT_EQ(dones.count(), 2);
    EXPECT_TRUE(bar->doneButton()->isDefault());
}

TEST(CanvasModeBarTest, StaysWithinItsMaximumWidthWithControlsAfterTheTitle) {
    QWidget window;
    window.resize(1400, 100);
    auto* bar = new CanvasModeBar(QStringLiteral("Crop"), 660, &window);
    auto* control = new QToolButton;
    bar->addControl(control);
    // Asks for more than the 660 given above, so that the limit has something to cut.
    bar->resize(1400, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_LE(bar->width(), 660);
    EXPECT_EQ(bar->titleLabel()->text(), QStringLiteral("Crop"));
    EXPECT_GT(control->x(), bar->titleLabel()->x());
    EXPECT_LT(control->x(), bar->cancelButton()->x());
    EXPECT_LT(bar->cancelButton()->x(), bar->doneButton()->x());
    // QRect::right() is x + width - 1, so a 12-point margin at a width of 660 puts it at 647.
    EXPECT_EQ(bar->doneButton()->geometry().right(), bar->width() - 1 - 12);
}

}  // namespace
}  // namespace velnor::app
