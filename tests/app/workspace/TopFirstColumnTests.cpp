#include <gtest/gtest.h>

#include <QWidget>

#include <array>
#include <optional>
#include <string>

#include "app/workspace/TopFirstColumn.hpp"

namespace velnor::app {
namespace {

using Child = TopFirstColumn::Child;

/// The frames card: at least 300 tall, any height above; the settings: as tall as
/// their content and never taller.
Child card() { return {320, 300, 420, QWIDGETSIZE_MAX}; }
Child settings(int content) { return {280, 0, content, content}; }

struct Case {
    std::string name;
    std::optional<int> height;
    int content;
    int settingsHeight;  // given to the second child
    QSize answer;
};

class TopFirstColumnSplit : public ::testing::TestWithParam<Case> {};

TEST_P(TopFirstColumnSplit, SharesTheHeightAsTheCardAndSettingsNeed) {
    const Case& c = GetParam();
    const std::array<Child, 2> children = {card(), settings(c.content)};
    EXPECT_EQ(TopFirstColumn::sizeThatFits(c.height, children), c.answer);
    if (!c.height) return;
    EXPECT_EQ(TopFirstColumn::secondHeight(*c.height, children[0], children[1]), c.settingsHeight);
    const auto [top, bottom] = TopFirstColumn::place(QRect(5, 10, 320, *c.height), children[0], children[1]);
    EXPECT_EQ(top, QRect(5, 10, 320, *c.height - c.settingsHeight));
    EXPECT_EQ(bottom, QRect(5, 10 + *c.height - c.settingsHeight, 320, c.settingsHeight));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopFirstColumnSplit,
    ::testing::Values(
        // Short settings: exactly their content; the card takes the rest.
        Case{"ShortSettings", 900, 250, 250, {320, 900}},
        // Tall settings: the card stops at its minimum, the settings scroll in what is left.
        Case{"TallSettings", 700, 600, 400, {320, 700}},
        // A column shorter than the card's minimum: no settings, the card is offered everything
        // and answers its minimum.
        Case{"ShorterThanTheCard", 200, 250, 0, {320, 300}},
        // No height offered: the widest child by the sum of the ideal heights, no spacing.
        Case{"NoHeight", std::nullopt, 250, 0, {320, 670}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TopFirstColumn, NoHeightSumsEveryChildAndAnEmptyColumnIsNothing) {
    const std::array<Child, 3> three = {card(), settings(100), Child{400, 0, 30, 30}};
    EXPECT_EQ(TopFirstColumn::sizeThatFits(std::nullopt, three), QSize(400, 550));
    EXPECT_EQ(TopFirstColumn::sizeThatFits(std::nullopt, std::span<const Child>{}), QSize(0, 0));
}

/// A widget with a chosen ideal size.
class Box : public QWidget {
public:
    explicit Box(QSize hint) : hint_(hint) {}
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return {0, 0}; }

private:
    QSize hint_;
};

TEST(TopFirstColumn, LaysOutRealWidgetsByTheirMinimumAndIdealHeights) {
    QWidget host;
    auto* layout = new TopFirstColumn(&host);
    auto* top = new QWidget;
    top->setMinimumHeight(300);
    top->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* bottom = new Box(QSize(320, 120));
    bottom->setMaximumHeight(120);
    layout->addWidget(top);
    layout->addWidget(bottom);
    host.resize(320, 900);
    layout->setGeometry(QRect(0, 0, 320, 900));
    EXPECT_EQ(top->geometry(), QRect(0, 0, 320, 780));
    EXPECT_EQ(bottom->geometry(), QRect(0, 780, 320, 120));
    layout->setGeometry(QRect(0, 0, 320, 350));
    EXPECT_EQ(top->geometry(), QRect(0, 0, 320, 300));
    EXPECT_EQ(bottom->geometry(), QRect(0, 300, 320, 50));
    EXPECT_EQ(layout->minimumSize().height(), 300);
}

}  // namespace
}  // namespace velnor::app
