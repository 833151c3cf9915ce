/*
 * Drives the histogram widget with synthetic mouse events and checks what reaches the bound
 * values, the gesture reports and the painted pixels. The fixture owns the two bound numbers and
 * the list of reports, so a test sends a press, moves and a release and then reads the outcome
 * from plain fields. Positions map linearly from the width of the view to 0..1. The remaining
 * tests build the view directly, for a zero width or for comparing rendered images.
 */
#include "app/inspector/StretchHistogram.hpp"

#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/ground/KeyboardModifiers.hpp"
#include "app/kit/Panel.hpp"
#include "tests/app/inspector/InspectorTestSupport.hpp"

namespace velnor::app {
namespace {

using Report = std::pair<bool, std::string>;

// Every bin has the same height, so a painted pixel can be checked at any x without working out
// which bin it falls in.
PipelineController::Histogram flatHistogram(std::size_t channels, std::size_t bins, float height) {
    PipelineController::Histogram histogram;
    histogram.channels.assign(channels, std::vector<float>(bins, height));
    return histogram;
}

/// A 400-pixel histogram with the sky target at 0.25 (tick at x = 100).
struct HistogramFixture {
    double sky = 0.25;
    double black = 0.10;
    std::vector<Report> reports;
    HistogramView view;

    // The bindings refer to the fields above, which are declared before the view and so are built
    // first and destroyed last.
    explicit HistogramFixture(bool withBlackPoint, double clipped = 0)
        : view(flatHistogram(3, 128, 0.1f), Binding<double>::to(sky), {0.05, 0.45},
               withBlackPoint ? std::optional<Binding<double>>(Binding<double>::to(black)) : std::nullopt, clipped) {
        // The callback keeps a pointer to this fixture, which therefore has to stay where it was
        // built.
        view.setSliderGestureChanged(
            [this](bool active, const std::string& key) { reports.emplace_back(active, key); });
        view.setPalette(testing::inspectorPalette(false));
        view.resize(400, HistogramView::viewHeight);
        view.show();
        QApplication::processEvents();
    }

    void send(QEvent::Type type, double x) {
        // A release carries no held buttons, because Qt reports the state after the event. A move
        // with no button held would not count as a drag.
        QMouseEvent event(type, QPointF(x, 30), view.mapToGlobal(QPointF(x, 30)), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }

    // Events go straight to the widget, so an end point outside it, such as -30, still arrives.
    void drag(int from, int to) {
        send(QEvent::MouseButtonPress, from);
        send(QEvent::MouseMove, (from + to) / 2);
        send(QEvent::MouseMove, to);
        send(QEvent::MouseButtonRelease, to);
    }
};

TEST(HistogramView, DragsMoveTheHandleTheyStartNear) {
    struct Case {
        const char* name;
        bool withBlackPoint;
        int from;
        int to;
        double sky;
        double black;
        std::vector<Report> reports;
        double startBlack = 0.10;
    };
    // At 400 pixels the arrow starts at 0.10 * 400 = 40 and the tick at 100. A press takes the
    // tick only within 8 pixels and when the arrow is not nearer. With the arrow at 96, a press at
    // 97 is 1 pixel from it and 3 from the tick, so the arrow moves; at 99 the distances swap.
    // Moving the tick sends no gesture reports.
    const std::vector<Case> cases = {
        {"far right moves the black point up to 0.5", true, 380, 399, 0.25, 0.5,
         {{true, "blackLevel"}, {false, "blackLevel"}}},
        {"left of the view stops the black point at 0", true, 300, -30, 0.25, 0.0,
         {{true, "blackLevel"}, {false, "blackLevel"}}},
        {"near the tick moves the sky target within its range", true, 105, 300, 0.45, 0.10, {}},
        {"the tick's low end", true, 95, 0, 0.05, 0.10, {}},
        {"empty space moves the black point", true, 70, 80, 0.25, 0.20,
         {{true, "blackLevel"}, {false, "blackLevel"}}},
        {"within 8 px of the tick but nearer the arrow", true, 97, 120, 0.25, 0.30,
         {{true, "blackLevel"}, {false, "blackLevel"}}, 0.24},
        {"within 8 px and nearer the tick", true, 99, 120, 0.30, 0.24, {}, 0.24},
        {"without black point, 9 px away does nothing", false, 109, 300, 0.25, 0.10, {}},
        {"without black point, 7 px away moves the tick", false, 107, 120, 0.30, 0.10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistogramFixture f(c.withBlackPoint);
        // Set after the view exists; the binding reads the field, so the press already sees the
        // new arrow position.
        f.black = c.startBlack;
        f.drag(c.from, c.to);
        EXPECT_DOUBLE_EQ(f.sky, c.sky);
        EXPECT_DOUBLE_EQ(f.black, c.black);
        EXPECT_EQ(f.reports, c.reports);
        EXPECT_FALSE(f.view.dragging().has_value());
    }
}

// Four reports are expected: one for the press, one for each change of the option key during the
// drag, and a closing one for the release. Moves add none.
TEST(HistogramView, TheHandleIsKeptForTheWholeDragAndAltReportsAgain) {
    HistogramFixture f(true);
    f.send(QEvent::MouseButtonPress, 300);
    ASSERT_EQ(f.view.dragging(), HistogramView::Handle::blackArrow);
    f.send(QEvent::MouseMove, 100);  // over the tick
    EXPECT_EQ(f.view.dragging(), HistogramView::Handle::blackArrow);
    ModifierKeys::shared().setOptionHeld(true);
    // Also leaves the shared key state released for the tests that follow.
    ModifierKeys::shared().setOptionHeld(false);
    f.send(QEvent::MouseButtonRelease, 100);
    EXPECT_DOUBLE_EQ(f.black, 0.25);
    EXPECT_DOUBLE_EQ(f.sky, 0.25);
    const std::vector<Report> expected = {
        {true, "blackLevel"}, {true, "blackLevel"}, {true, "blackLevel"}, {false, "blackLevel"}};
    EXPECT_EQ(f.reports, expected);
}

// Without a black point the double click must change nothing, and x = 200 is far enough from the
// tick not to grab it.
TEST(HistogramView, DoubleClickSetsTheBlackPointToZero) {
    HistogramFixture with(true);
    QTest::mouseDClick(&with.view, Qt::LeftButton, {}, QPoint(200, 30));
    EXPECT_EQ(with.black, 0.0);
    HistogramFixture without(false);
    QTest::mouseDClick(&without.view, Qt::LeftButton, {}, QPoint(200, 30));
    EXPECT_EQ(without.black, 0.10);
    EXPECT_EQ(without.sky, 0.25);
}

TEST(HistogramView, ANarrowViewMapsDragsAsIfOnePixelWide) {
    double sky = 0.25;
    double black = 0.1;
    HistogramView view(flatHistogram(3, 128, 0.1f), Binding<double>::to(sky), {0.05, 0.45},
                       Binding<double>::to(black), 0);
    // A minimum width would keep the resize from reaching 0, the case in which dividing by the
    // width must be avoided.
    view.setMinimumWidth(0);
    view.resize(0, HistogramView::viewHeight);
    ASSERT_EQ(view.width(), 0);
    auto send = [&view](QEvent::Type type, double x) {
        QMouseEvent event(type, QPointF(x, 10), QPointF(x, 10), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    };
    // 0 px from the tick in a 1-px view is within 8 px, but the arrow is nearer.
    send(QEvent::MouseButtonPress, 0);
    // With the width counted as 1, the position is the value itself: 0.3 / 1 = 0.3.
    send(QEvent::MouseMove, 0.3);
    send(QEvent::MouseButtonRelease, 0.3);
    EXPECT_EQ(sky, 0.25);
    EXPECT_DOUBLE_EQ(black, 0.3);
}

TEST(HistogramView, ClippingMarkFromOneInTenThousand) {
    struct Case {
        double clipped;
        bool mark;
    };
    for (const Case c : {Case{0.0001, true}, Case{0.000099, false}}) {
        SCOPED_TRACE(c.clipped);
        HistogramFixture f(true, c.clipped);
        EXPECT_EQ(f.view.accessibleName(), QStringLiteral("Histogram"));
        EXPECT_EQ(f.view.accessibleValue(), c.mark ? QStringLiteral("Clipping black") : QString());
        const QImage image = f.view.grab().toImage();
        const QColor corner = image.pixelColor(1, 1);
        // The mark is blue and sits in the top left corner. Comparing two colour channels by a
        // wide margin avoids tying the test to one exact shade.
        EXPECT_EQ(corner.blue() > corner.red() + 100, c.mark);
    }
}

TEST(HistogramView, OnlyTheFirstThreeChannelsOfOneHundredTwentyEightBinsAreDrawn) {
    auto render = [](PipelineController::Histogram histogram) {
        // Declared before the view, so the binding stays valid while the image is painted.
        double sky = 0.25;
        HistogramView view(std::move(histogram), Binding<double>::to(sky), {0.05, 0.45}, std::nullopt, 0);
        view.setPalette(testing::inspectorPalette(false));
        view.resize(256, HistogramView::viewHeight);
        return view.grab().toImage();
    };
    const QImage empty = render({});
    PipelineController::Histogram four = flatHistogram(3, 128, 0.0f);
    // At full height this fourth channel would change the image clearly if it were drawn.
    four.channels.push_back(std::vector<float>(128, 1.0f));
    EXPECT_EQ(render(four), render(flatHistogram(3, 128, 0.0f)));
    // With 100 bins in place of 128 the channel is skipped altogether, not stretched to fit.
    EXPECT_EQ(render(flatHistogram(1, 100, 1.0f)), empty);
    // A bin of 0.25 reaches half the height; one of 1 the top edge.
    const QImage quarter = render(flatHistogram(1, 128, 0.25f));
    // Column 200 is well away from the tick, which stands at 0.25 * 256 = 64, so a difference here
    // can only come from the curve.
    EXPECT_EQ(quarter.pixelColor(200, 20), empty.pixelColor(200, 20));
    EXPECT_NE(quarter.pixelColor(200, 34), empty.pixelColor(200, 34));
    EXPECT_NE(render(flatHistogram(1, 128, 1.0f)).pixelColor(200, 1), empty.pixelColor(200, 1));
    EXPECT_NE(empty.pixelColor(64, 20), empty.pixelColor(80, 20));  // the tick still shows
}

}  // namespace
}  // namespace velnor::app
