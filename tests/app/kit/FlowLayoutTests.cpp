/*
 * Checks the wrapping layout in two ways: place() computes positions from bare sizes, and a layout
 * with real widgets must report and apply the same arrangement. Gaps are 14 between items and 6
 * between lines.
 */
#include "app/kit/FlowLayout.hpp"

#include <gtest/gtest.h>

#include <QWidget>
#include <limits>

namespace velnor::app {
namespace {

constexpr qreal unlimited = std::numeric_limits<qreal>::infinity();

TEST(FlowLayout, PlacesItemsInLinesThatWrapWhenTheWidthRunsOut) {
    const FlowLayout flow(14, 6);
    const std::vector<QSizeF> three{{50, 10}, {30, 20}, {40, 15}};
    struct Case {
        const char* name;
        std::vector<QSizeF> sizes;
        qreal width;
        std::vector<QPointF> origins;
        QSizeF size;
    };
    // The three items need 50 + 14 + 30 + 14 + 40 = 148. At 147 the last one wraps below the
    // tallest of its line, to y 20 + 6 = 26, and the size becomes 94 by 26 + 15 = 41. An item
    // wider than the width still gets a line, so the result can exceed the width asked for.
    const std::vector<Case> cases{
        {"no items", {}, 100, {}, {0, 0}},
        {"no items, no width", {}, 0, {}, {0, 0}},
        {"unlimited width: one line", three, unlimited, {{0, 0}, {64, 0}, {108, 0}}, {148, 20}},
        {"ends exactly at the width", three, 148, {{0, 0}, {64, 0}, {108, 0}}, {148, 20}},
        {"one point short wraps the last", three, 147, {{0, 0}, {64, 0}, {0, 26}}, {94, 41}},
        {"narrower than every item: a line each", three, 20, {{0, 0}, {0, 16}, {0, 42}}, {50, 57}},
        {"no width at all", three, 0, {{0, 0}, {0, 16}, {0, 42}}, {50, 57}},
    };
    for (const Case& c : cases) {
        const FlowLayout::Arrangement arrangement = flow.place(c.sizes, c.width);
        EXPECT_EQ(arrangement.origins, c.origins) << c.name;
        EXPECT_EQ(arrangement.size, c.size) << c.name;
    }
}

TEST(FlowLayout, SetsWidgetsAtTheirIdealSizesAndReportsTheWrappedHeight) {
    QWidget host;
    auto* flow = new FlowLayout(14, 6, &host);
    std::vector<QWidget*> items;
    for (int width : {50, 30, 40}) {
        auto* item = new QWidget(&host);
        item->setFixedSize(width, 10);
        flow->addWidget(item);
        items.push_back(item);
    }
    EXPECT_EQ(flow->sizeHint(), QSize(148, 10));
    // The minimum is the widest item by the height of one item per line: 10 + 6 + 10 + 6 + 10 =
    // 42.
    EXPECT_EQ(flow->minimumSize(), QSize(50, 42));
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->heightForWidth(148), 10);
    // At 100 the first two items take 94 and the third wraps, giving 10 + 6 + 10 = 26.
    EXPECT_EQ(flow->heightForWidth(100), 26);
    // The origin is not zero, so the offset has to reach each item: the second starts at 5 + 50 +
    // 14 = 69, the third at 7 + 16 = 23.
    flow->setGeometry(QRect(5, 7, 100, 26));
    EXPECT_EQ(items[0]->geometry(), QRect(5, 7, 50, 10));
    EXPECT_EQ(items[1]->geometry(), QRect(69, 7, 30, 10));
    EXPECT_EQ(items[2]->geometry(), QRect(5, 23, 40, 10));
}

}  // namespace
}  // namespace velnor::app
