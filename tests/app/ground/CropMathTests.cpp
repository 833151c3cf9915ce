/*
 * Checks the geometry of a crop tool with tables of inputs and exact results. It covers both
 * directions between view and image coordinates, the choice of a handle under the pointer, and the
 * drawing, moving, resizing and ratio fitting of a crop in whole image pixels. The cases aim at
 * the points where rules meet: rounding, image edges, the minimum side and a fixed ratio. The last
 * test turns a small picture and follows its coloured corners.
 */
#include <gtest/gtest.h>

#include <QColor>

#include <cmath>
#include <string>
#include <vector>

#include "app/ground/CropMath.hpp"

namespace velnor::app {
namespace {

using CropMath::Handle;
using CropMath::Hit;

// A frame with a side of zero or less gives no ratio, even for the square, which does not
// otherwise depend on the frame. The flag inverts the ratio, so 4:3 becomes 0.75 and the 6000 by
// 4000 frame gives 4000/6000.
TEST(CropAspectTest, RatiosFollowTheTableAndTheFlag) {
    const QSizeF frame(6000, 4000);
    struct Case {
        CropAspect aspect;
        QSizeF frame;
        bool flipped;
        std::optional<double> ratio;
    };
    const std::vector<Case> cases = {
        {CropAspect::free, frame, false, std::nullopt},
        {CropAspect::square, QSizeF(0, 0), false, std::nullopt},
        {CropAspect::fourThree, QSizeF(100, -1), false, std::nullopt},
        {CropAspect::square, frame, true, 1.0},
        {CropAspect::fourThree, frame, false, 4.0 / 3.0},
        {CropAspect::fourThree, frame, true, 0.75},
        {CropAspect::threeTwo, frame, true, 2.0 / 3.0},
        {CropAspect::sixteenNine, frame, false, 16.0 / 9.0},
        {CropAspect::frame, frame, false, 1.5},
        {CropAspect::frame, frame, true, 4000.0 / 6000.0},
    };
    for (const auto& c : cases) {
        const auto r = CropAspects::ratio(c.aspect, c.frame, c.flipped);
        // Must be an ASSERT, since the next step reads the expected value whenever the result has
        // one.
        ASSERT_EQ(r.has_value(), c.ratio.has_value()) << static_cast<int>(c.aspect);
        if (r) {
            EXPECT_DOUBLE_EQ(*r, *c.ratio) << static_cast<int>(c.aspect);
        }
    }
}

TEST(CropMathTest, FitRectEnlargesAndCentresInTheWholeView) {
    // The margin of 16 on both sides leaves 268 by 268. The scale is the smaller of 268/100 and
    // 268/50, so 2.68, which gives 268 by 134, centred at y = (300 - 134) / 2 = 83.
    EXPECT_EQ(CropMath::fitRect(QSizeF(100, 50), QSizeF(300, 300), 16), QRectF(16, 83, 268, 134));
    EXPECT_EQ(CropMath::fitRect(QSizeF(6000, 4000), QSizeF(800, 600), 16), QRectF(16, 44, 768, 512));
    EXPECT_TRUE(CropMath::fitRect(QSizeF(0, 50), QSizeF(300, 300), 16).isNull());
    // A view 32 wide has nothing left after two margins of 16, and the result is a null rectangle.
    EXPECT_TRUE(CropMath::fitRect(QSizeF(100, 50), QSizeF(32, 300), 16).isNull());
}

// The scale is 768 / 6000 = 0.128, so image x 1000 lies 128 to the right of the fitted picture's
// left edge, and the reverse mapping gives 1000 back. Points outside the picture clamp to its
// border, and an empty fit rectangle gives the origin instead of a division by zero.
TEST(CropMathTest, ViewAndImageMappingsAreInverseAndClamped) {
    const QRectF fit(16, 44, 768, 512);
    const QSizeF image(6000, 4000);
    EXPECT_EQ(CropMath::viewRect(CropRect{1000, 0, 4000, 4000}, image, fit), QRectF(16 + 128, 44, 512, 512));
    EXPECT_EQ(CropMath::imagePoint(QPointF(16 + 128, 44 + 64), image, fit), QPointF(1000, 500));
    EXPECT_EQ(CropMath::imagePoint(QPointF(0, 0), image, fit), QPointF(0, 0));
    EXPECT_EQ(CropMath::imagePoint(QPointF(2000, 2000), image, fit), QPointF(6000, 4000));
    EXPECT_EQ(CropMath::imagePoint(QPointF(50, 50), image, QRectF()), QPointF(0, 0));
}

// An edge can be grabbed along its length, not just at its midpoint handle: (25, -5) is 25 away
// from the nearest handle points and still takes the top. A pointer 6 outside still grabs, one 9
// outside does not.
TEST(CropMathTest, HitTestTable) {
    const QRectF rect(0, 0, 100, 100);
    struct Case {
        QPointF p;
        Hit hit;
    };
    const std::vector<Case> cases = {
        {{0, 0}, Hit::grab(Handle::topLeft)},    {{50, -5}, Hit::grab(Handle::top)},
        {{25, -5}, Hit::grab(Handle::top)},      {{25, -9}, Hit::outside()},
        {{50, 50}, Hit::inside()},               {{100, 50}, Hit::grab(Handle::right)},
        {{25, 104}, Hit::grab(Handle::bottom)},  {{-6, 30}, Hit::grab(Handle::left)},
        {{104, 104}, Hit::grab(Handle::bottomRight)}, {{99.5, 30}, Hit::grab(Handle::right)},
        {{150, 150}, Hit::outside()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CropMath::hitTest(c.p, rect), c.hit) << c.p.x() << "," << c.p.y();
    // In a narrow rectangle the nearer handle wins.
    EXPECT_EQ(CropMath::hitTest(QPointF(2, 50), QRectF(0, 0, 10, 100)), Hit::grab(Handle::left));
    // The point is 2 from the right edge and 8 from the left, so both are within reach and the
    // distance has to decide.
    EXPECT_EQ(CropMath::hitTest(QPointF(8, 50), QRectF(0, 0, 10, 100)), Hit::grab(Handle::right));
    // Equal distance: the earlier handle in order wins.
    EXPECT_EQ(CropMath::hitTest(QPointF(5, 50), QRectF(0, 0, 10, 100)), Hit::grab(Handle::left));
}

TEST(CropMathTest, HandlePointsSitOnCornersAndEdgeMidpoints) {
    // The midpoints are x = 10 + 100 / 2 = 60 and y = 20 + 50 / 2 = 45.
    const QRectF r(10, 20, 100, 50);
    EXPECT_EQ(CropMath::handlePoint(Handle::topLeft, r), QPointF(10, 20));
    EXPECT_EQ(CropMath::handlePoint(Handle::top, r), QPointF(60, 20));
    EXPECT_EQ(CropMath::handlePoint(Handle::right, r), QPointF(110, 45));
    EXPECT_EQ(CropMath::handlePoint(Handle::bottomLeft, r), QPointF(10, 70));
    EXPECT_EQ(CropMath::handlePoint(Handle::bottomRight, r), QPointF(110, 70));
}

// In the first case the drag is 10.4 by 20.4, which rounds to 10 by 20. Rounded corners would lie
// at 10, 21 and 31 and give 11 by 21. With ratio 2 the drag of 100 by 100 asks for a width of 100
// or, from the height, 200; the larger wins, and the crop grows left from the anchor to x = 300.
// In the 600 image the anchor at 100 leaves room for only 500.
TEST(CropMathTest, DrawTable) {
    const QSizeF big(6000, 4000);
    struct Case {
        QPointF from, to;
        std::optional<double> ratio;
        QSizeF image;
        CropRect expected;
    };
    const std::vector<Case> cases = {
        // Sizes come from the unrounded difference, not from the rounded corners.
        {{10.4, 10.4}, {20.8, 30.8}, std::nullopt, big, {10, 10, 10, 20}},
        {{200, 300}, {100, 100}, std::nullopt, big, {100, 100, 100, 200}},
        {{5900, 10}, {6000, 200}, std::nullopt, big, {5900, 10, 100, 190}},
        // With a ratio the anchor stays and the larger of the two drags sets the size.
        {{500, 500}, {400, 450}, 1.0, big, {400, 400, 100, 100}},
        {{500, 500}, {600, 520}, 1.0, big, {500, 500, 100, 100}},
        {{500, 500}, {520, 700}, 1.0, big, {500, 500, 200, 200}},
        {{500, 500}, {400, 600}, 2.0, big, {300, 500, 200, 100}},
        {{100, 100}, {1000, 900}, 1.0, QSizeF(600, 600), {100, 100, 500, 500}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CropMath::draw(c.from, c.to, c.ratio, c.image), c.expected)
            << c.from.x() << "," << c.from.y() << " -> " << c.to.x() << "," << c.to.y();
}

TEST(CropMathTest, MoveStopsFlushWithTheEdges) {
    const QSizeF image(1000, 800);
    EXPECT_EQ(CropMath::move({30, 40, 100, 100}, QPointF(-1000, 0), image), (CropRect{0, 40, 100, 100}));
    EXPECT_EQ(CropMath::move({30, 40, 100, 100}, QPointF(5000, 5000), image), (CropRect{900, 700, 100, 100}));
    EXPECT_EQ(CropMath::move({30, 40, 100, 100}, QPointF(10.5, -0.4), image), (CropRect{41, 40, 100, 100}));
}

// For the left handle with ratio 2, the fixed right edge is at 500 and the pointer asks for a
// width of 10. The shorter side must be 64, so the size becomes 128 by 64, x is 500 - 128 = 372,
// and the old centre at y 250 gives 250 - 32 = 218. For the corner, the drag is 500 by 600; the
// height asks for 600 * 4 / 3 = 800, more than 500, so it sets the size.
TEST(CropMathTest, ResizeTable) {
    struct Case {
        CropRect crop;
        Handle handle;
        QPointF p;
        std::optional<double> ratio;
        QSizeF image;
        std::int64_t minSide;
        CropRect expected;
    };
    const QSizeF k(1000, 1000);
    const std::vector<Case> cases = {
        // Free: edges follow the pointer and stop minSide short of the opposite edge.
        {{100, 100, 400, 300}, Handle::left, {480, 0}, std::nullopt, k, 64, {436, 100, 64, 300}},
        {{100, 100, 400, 300}, Handle::right, {50, 0}, std::nullopt, k, 64, {100, 100, 64, 300}},
        {{100, 100, 400, 300}, Handle::bottomRight, {700.4, 600.6}, std::nullopt, k, 64, {100, 100, 600, 501}},
        {{100, 100, 400, 300}, Handle::top, {999, 20}, std::nullopt, k, 64, {100, 20, 400, 380}},
        {{100, 100, 400, 300}, Handle::topLeft, {0, 0}, std::nullopt, k, 64, {0, 0, 500, 400}},
        // Free, in an image smaller than the minimum side: the image wins.
        {{0, 0, 40, 30}, Handle::right, {0, 0}, std::nullopt, QSizeF(50, 40), 64, {0, 0, 50, 40}},
        // Ratio: room limits the width, the old vertical centre is kept, then clamped.
        {{0, 0, 400, 300}, Handle::right, {1000, 150}, 4.0 / 3.0, QSizeF(800, 800), 64, {0, 0, 800, 600}},
        // Ratio: a corner follows the larger drag.
        {{100, 100, 400, 300}, Handle::bottomRight, {600, 700}, 4.0 / 3.0, k, 64, {100, 100, 800, 600}},
        // Ratio: the minimum side holds for the shorter side.
        {{100, 100, 400, 300}, Handle::left, {490, 250}, 2.0, k, 64, {372, 218, 128, 64}},
        // Ratio: top keeps the bottom edge and the horizontal centre.
        {{100, 100, 400, 400}, Handle::top, {300, 0}, 1.0, k, 64, {50, 0, 500, 500}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CropMath::resize(c.crop, c.handle, c.p, c.ratio, c.image, c.minSide), c.expected)
            << static_cast<int>(c.handle) << " to " << c.p.x() << "," << c.p.y();
}

// The crop keeps its centre where it can. The 20 by 30 crop is centred at (20, 25) and grows to 64
// by 64, which would start at (-12, -7) and is moved to (0, 0). In the last case the height is
// 6000 * 9 / 16 = 3375, and half the rest, 312.5, rounds to 313. An image of 50 by 50 overrides
// the minimum of 64.
TEST(CropMathTest, FittedTable) {
    struct Case {
        CropRect crop;
        double ratio;
        QSizeF image;
        std::int64_t minSide;
        CropRect expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 6000, 4000}, 1.0, QSizeF(6000, 4000), 64, {1000, 0, 4000, 4000}},
        {{0, 0, 50, 50}, 1.0, QSizeF(50, 50), 64, {0, 0, 50, 50}},
        {{1000, 500, 3000, 4000}, 0.75, QSizeF(6000, 4000), 64, {1000, 0, 3000, 4000}},
        {{100, 100, 1600, 900}, 16.0 / 9.0, QSizeF(6000, 4000), 64, {100, 100, 1600, 900}},
        {{10, 10, 20, 30}, 1.0, QSizeF(6000, 4000), 64, {0, 0, 64, 64}},
        {{0, 0, 6000, 4000}, 16.0 / 9.0, QSizeF(6000, 4000), 64, {0, 313, 6000, 3375}},
    };
    for (const auto& c : cases) EXPECT_EQ(CropMath::fitted(c.crop, c.ratio, c.image, c.minSide), c.expected);
}

// One short side is enough for a click, however long the other is. The limit grows with the second
// argument, 8 passing at 2 and 4 at 1, but a side of 1 still counts as a click at 0.01.
TEST(CropMathTest, IsClickComparesBothSidesWithTheLimit) {
    EXPECT_TRUE(CropMath::isClick({0, 0, 300, 8}, 2));
    EXPECT_FALSE(CropMath::isClick({0, 0, 9, 9}, 2));
    EXPECT_TRUE(CropMath::isClick({0, 0, 300, 4}, 1));
    EXPECT_FALSE(CropMath::isClick({0, 0, 5, 5}, 1));
    EXPECT_TRUE(CropMath::isClick({0, 0, 1, 500}, 0.01));
    EXPECT_FALSE(CropMath::isClick({0, 0, 2, 2}, 0.01));
}

// Rounding 6000.9 up would give a crop one pixel wider than the whole pixels of the frame.
TEST(CropMathTest, FullFrameCropTruncatesTheSides) {
    EXPECT_EQ(fullFrameCrop(QSizeF(6000.9, 4000.2)), (CropRect{0, 0, 6000, 4000}));
}

// The sides differ and three corners have their own colours, so a mirrored picture or a turn the
// wrong way cannot pass. Clockwise, the bottom-left corner goes to the top left and the top-left
// one to the top right.
TEST(CropMathTest, TurnedPictureTurnsClockwiseOnScreen) {
    QImage source(300, 200, QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::black);
    source.setPixelColor(0, 199, Qt::red);    // bottom-left
    source.setPixelColor(0, 0, Qt::green);    // top-left
    source.setPixelColor(299, 0, Qt::blue);   // top-right
    const QImage cw = turned(source, QuarterTurn::clockwise);
    ASSERT_EQ(cw.size(), QSize(200, 300));
    EXPECT_EQ(cw.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(cw.pixelColor(199, 0), QColor(Qt::green));
    EXPECT_EQ(cw.pixelColor(199, 299), QColor(Qt::blue));
    const QImage ccw = turned(source, QuarterTurn::counterclockwise);
    ASSERT_EQ(ccw.size(), QSize(200, 300));
    EXPECT_EQ(ccw.pixelColor(0, 0), QColor(Qt::blue));
    const QImage half = turned(source, QuarterTurn::half);
    ASSERT_EQ(half.size(), QSize(300, 200));
    EXPECT_EQ(half.pixelColor(299, 0), QColor(Qt::red));
    EXPECT_EQ(turned(source, QuarterTurn::upright), source);
}

}  // namespace
}  // namespace velnor::app
