/*
 * Checks the fonts, colours and animations shared by the inspector, then the collapsible cards
 * that use them. The font and colour tests work out their expectations from the application font
 * and from a light and a dark palette. The card tests show a card, click its header or its check
 * box, and compare the expanded state, the body, the chevron and the emitted signals. Click
 * positions are computed from header sizes, so a card has to be shown before it is clicked.
 */
#include "app/kit/Panel.hpp"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/kit/PanelCards.hpp"
#include "app/kit/HelpPopover.hpp"
#include "tests/app/inspector/InspectorTestSupport.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using testing::inspectorPalette;

TEST(Panel, FontSizesFollowThePlatformBodyFontInTheDesignsOrder) {
    // The application font is shared by the whole process, so it is saved here and put back at the
    // end. The loop uses EXPECT and not ASSERT, because an early return would leave the changed
    // font to later tests.
    const QFont original = QApplication::font();
    for (const qreal body : {8.0, 9.0, 10.0, 11.0, 13.0}) {
        SCOPED_TRACE(body);
        QFont platform = original;
        platform.setPointSizeF(body);
        QApplication::setFont(platform);
        // Card titles are as large as body text, rows and captions smaller, by the design's 11 to 13.
        EXPECT_DOUBLE_EQ(Panel::headingFont().pointSizeF(), body);
        EXPECT_EQ(Panel::headingFont().weight(), QFont::DemiBold);
        EXPECT_EQ(Panel::headingFont().family(), platform.family());
        EXPECT_EQ(Panel::rowFont(), Panel::captionFont());
        // The row size scales with the platform's body size: 13 points give 11, and 8 points give
        // about 6.77.
        EXPECT_DOUBLE_EQ(Panel::rowFont().pointSizeF(), body * 11 / 13);
        EXPECT_LT(Panel::rowFont().pointSizeF(), body);
        EXPECT_EQ(Panel::rowFont().weight(), QFont::Normal);
        // Design sizes above 13 have to come out larger than the body font and keep their order.
        EXPECT_GT(Panel::font(28).pointSizeF(), Panel::font(15).pointSizeF());
        EXPECT_GT(Panel::font(15).pointSizeF(), body);
    }
    QApplication::setFont(original);
}

TEST(Panel, ColoursFollowThePalettesLightness) {
    const QPalette light = inspectorPalette(false);
    const QPalette dark = inspectorPalette(true);
    EXPECT_FALSE(Panel::isDark(light));
    EXPECT_TRUE(Panel::isDark(dark));
    EXPECT_EQ(Panel::areaLine(dark), QColor(Qt::black));
    EXPECT_EQ(Panel::areaLine(light), light.color(QPalette::Mid));
    EXPECT_EQ(Panel::clippingBlackWarning(light), Panel::systemColor(Panel::SystemColor::blue, light));
    EXPECT_NE(Panel::systemColor(Panel::SystemColor::blue, light), Panel::systemColor(Panel::SystemColor::blue, dark));
    // The tertiary label and separator are translucent foregrounds of each look.
    EXPECT_LT(Panel::sliderTint(light).alpha(), 255);
    EXPECT_EQ(Panel::sliderTint(light).red(), 0);
    EXPECT_EQ(Panel::sliderTint(dark).red(), 255);
    // The card is a faint tint of the text colour. rgb() ignores alpha, so the opacity is checked
    // separately, with a tolerance for rounding: 13 of 255 is about 0.051.
    EXPECT_EQ(Panel::cardBackground(light).rgb(), light.color(QPalette::WindowText).rgb());
    EXPECT_NEAR(Panel::cardBackground(light).alphaF(), 0.05, 0.005);
    EXPECT_NEAR(Panel::imageSurround().redF(), 0.115, 0.003);
    EXPECT_EQ(Panel::imageSurround().alpha(), 255);
}

TEST(Panel, SpringsAreOutCubicAnimationsOfTheirLength) {
    QLabel target;
    QPropertyAnimation* snap = Panel::snap(&target, "maximumHeight");
    QPropertyAnimation* caption = Panel::captionSnap(&target, "maximumHeight");
    EXPECT_EQ(snap->duration(), 250);
    EXPECT_EQ(caption->duration(), 200);
    EXPECT_EQ(snap->easingCurve().type(), QEasingCurve::OutCubic);
    // The target owns the animation, so it is deleted together with the label and nothing here
    // frees it.
    EXPECT_EQ(snap->parent(), &target);
}

TEST(PanelCard, ClosedShowsOnlyItsHeaderAndAClickOnEmptyHeaderSpaceOpensIt) {
    QWidget container;
    container.setFixedWidth(300);
    auto* layout = new QVBoxLayout(&container);
    auto* card = new PanelCard(QStringLiteral("Stretch"), false);
    auto* row = new QLabel(QStringLiteral("row"));
    card->addRow(row);
    layout->addWidget(card);
    container.show();
    // Lets the layout settle, since the widths and the click position below are read from it.
    QApplication::processEvents();

    EXPECT_TRUE(card->body()->isHidden());
    EXPECT_FALSE(card->chevron()->isOpen());
    // As wide as its container although its one row is narrow.
    EXPECT_GE(card->width(), 300 - 2 * layout->contentsMargins().left());
    QSignalSpy spy(card, &PanelCard::expandedChanged);
    const QPoint empty(card->header()->width() / 2, card->header()->height() / 2);
    // A child at this point would receive the click in place of the header, and the test would no
    // longer cover empty header space.
    ASSERT_EQ(card->header()->childAt(empty), nullptr);
    QTest::mouseClick(card->header(), Qt::LeftButton, {}, empty);
    ASSERT_EQ(spy.count(), 1);
    // The first argument of the first emission is the new state.
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_TRUE(card->isExpanded());
    EXPECT_FALSE(card->body()->isHidden());
    EXPECT_TRUE(card->chevron()->isOpen());
    // The label was created without a font of its own and has the row size once it is in the card.
    EXPECT_EQ(row->font().pointSizeF(), Panel::rowFont().pointSizeF());

    QTest::mouseClick(card->header(), Qt::LeftButton, {}, empty);
    EXPECT_FALSE(card->isExpanded());
    EXPECT_TRUE(card->body()->isHidden());
}

TEST(SwitchCard, WithoutContentItIsAHeaderOnly) {
    SwitchCard card(QStringLiteral("Remove Stars"), true, true);
    card.resize(300, 60);
    card.show();
    QApplication::processEvents();
    EXPECT_FALSE(card.hasContent());
    EXPECT_TRUE(card.chevron()->isHidden());
    // The card counts as expanded, yet there is nothing to unfold. The click below must therefore
    // neither emit the signal nor collapse it.
    EXPECT_FALSE(card.showsRows());
    QSignalSpy spy(&card, &SwitchCard::expandedChanged);
    QTest::mouseClick(card.header(), Qt::LeftButton, {}, QPoint(card.header()->width() / 2, 5));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(card.isExpanded());
    // No help text was passed, so no help button is made.
    EXPECT_EQ(card.helpButton(), nullptr);
}

TEST(SwitchCard, SwitchedOffAndOnAgainShowsItsRowsAgain) {
    SwitchCard card(QStringLiteral("Crop"), true, true, QStringLiteral("Keeps part of the picture."));
    card.addRow(new QLabel(QStringLiteral("1200 × 800")));
    card.resize(300, 120);
    card.show();
    QApplication::processEvents();
    ASSERT_NE(card.helpButton(), nullptr);
    EXPECT_EQ(card.checkBox()->accessibleName(), QStringLiteral("Crop"));
    EXPECT_TRUE(card.showsRows());
    EXPECT_FALSE(card.body()->isHidden());

    QSignalSpy onSpy(&card, &SwitchCard::isOnChanged);
    card.checkBox()->click();
    ASSERT_EQ(onSpy.count(), 1);
    EXPECT_FALSE(card.isOn());
    // Switching off hides the rows but keeps the expanded state. That remembered state is what
    // brings the rows back when the card is switched on again.
    EXPECT_TRUE(card.isExpanded());
    EXPECT_TRUE(card.body()->isHidden());
    EXPECT_TRUE(card.chevron()->isHidden());
    // Switched off, the header takes no clicks.
    QTest::mouseClick(card.header(), Qt::LeftButton, {}, QPoint(card.header()->width() - 40, 5));
    EXPECT_TRUE(card.isExpanded());

    card.checkBox()->click();
    EXPECT_TRUE(card.isOn());
    EXPECT_FALSE(card.body()->isHidden());
    EXPECT_FALSE(card.chevron()->isHidden());
    // The same spot that was refused while the card was off now collapses it, so the refusal came
    // from the switch and not from the position.
    QTest::mouseClick(card.header(), Qt::LeftButton, {}, QPoint(card.header()->width() - 40, 5));
    EXPECT_FALSE(card.isExpanded());
    EXPECT_TRUE(card.body()->isHidden());
}

TEST(AdvancedRows, HeaderClickTogglesTheGroup) {
    AdvancedRows group(false);
    group.addRow(new QLabel(QStringLiteral("advanced row")));
    group.resize(200, 60);
    group.show();
    EXPECT_TRUE(group.body()->isHidden());
    QSignalSpy spy(&group, &AdvancedRows::expandedChanged);
    // Aims 5 px from the right end, so the header has to react over its width and not just at its
    // title.
    QTest::mouseClick(group.header(), Qt::LeftButton, {}, QPoint(group.header()->width() - 5, 5));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FALSE(group.body()->isHidden());
    EXPECT_TRUE(group.chevron()->isOpen());
}

TEST(CardChrome, FillsARoundedCardWithoutBorder) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QWidget window;
        window.setPalette(inspectorPalette(dark));
        // Without this a plain widget may leave its background unpainted, and the corner
        // comparison below needs the window colour there.
        window.setAutoFillBackground(true);
        window.setFixedWidth(280);
        auto* layout = new QVBoxLayout(&window);
        auto* open = new PanelCard(QStringLiteral("Process"), true);
        open->addRow(new QLabel(QStringLiteral("Sky gradient")));
        layout->addWidget(open);
        // Switched off although expanded, so its row should not appear in the screenshot.
        auto* off = new SwitchCard(QStringLiteral("Crop"), false, true, QStringLiteral("Help"));
        off->addRow(new QLabel(QStringLiteral("hidden")));
        layout->addWidget(off);
        window.show();
        testing::saveScreenshot(window, dark ? "inspector-cards-dark" : "inspector-cards-light");
        const QImage image = window.grab().toImage();
        // Halfway along the card and 4 px below its top edge, well away from the rounded corners.
        // Widget coordinates serve as pixel positions here, which holds at a device pixel ratio of
        // 1.
        const QPoint inside = open->geometry().topLeft() + QPoint(open->width() / 2, 4);
        const QPoint corner = open->geometry().topLeft();
        const QColor window_ = window.palette().color(QPalette::Window);
        EXPECT_NE(image.pixelColor(inside), window_);
        // The rounded corner leaves the window colour in the card's very corner.
        EXPECT_EQ(image.pixelColor(corner), window_);
    }
}

}  // namespace
}  // namespace velnor::app
