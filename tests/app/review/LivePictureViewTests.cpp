/*
 * Exercises the choice and ordering of constellation stars as plain functions, then the view that
 * paints them over a picture. The view tests follow one pattern: show a picture at one clock time,
 * render at later times, and compare grey levels at points mapped from picture to view
 * coordinates. Each test builds its own host, so clock and view start afresh. Within a test the
 * times must rise, since the view drops finished animations as its clock moves on.
 */
#include "app/review/LivePictureView.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/app/review/LivePictureFixture.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

using testing::LiveViewHost;

/// The brightest grey level within one pixel of `p`.
int brightestNear(const QImage& image, QPointF p) {
    // Pixels outside the image are skipped, so a point well off the image yields 0. The 3 × 3
    // search allows for a dot whose centre falls between pixels: x = 10.7 looks at columns 9 to
    // 11.
    int best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int x = static_cast<int>(std::floor(p.x())) + dx;
            const int y = static_cast<int>(std::floor(p.y())) + dy;
            if (image.rect().contains(x, y)) best = std::max(best, qGray(image.pixel(x, y)));
        }
    return best;
}

TEST(Constellation, ChainIsRepeatableUsesTheFirst60StarsAndPrefersEarlierStarsOnTies) {
    // Ten stars more than the 60 that may be used, so a chain reaching past the limit can be
    // noticed.
    const auto stars = testing::scatteredStars(70, 400, 300);
    const auto first = Constellation::chain(stars, {400, 300}, 7);
    EXPECT_EQ(first, Constellation::chain(stars, {400, 300}, 7));
    ASSERT_FALSE(first.empty());
    EXPECT_LE(first.size(), 6U);
    // The found index must stay below 60. A point that is not in the list at all gives the end
    // position, 70, and fails too.
    for (std::int64_t seed = 0; seed < 200; ++seed)
        for (const QPointF& p : Constellation::chain(stars, {400, 300}, seed))
            EXPECT_LT(std::find(stars.begin(), stars.end(), p) - stars.begin(), 60);

    // Seed 0 starts at the first star; two neighbours lie at the same distance.
    const std::vector<QPointF> tie{{100, 100}, {150, 100}, {50, 100}, {100, 150}};
    // The three other stars each lie 50 px from the first, which is 0.05 of 1000 and so within the
    // allowed distances. The tie goes to index 1.
    const auto chain = Constellation::chain(tie, {1000, 500}, 0);
    ASSERT_GE(chain.size(), 2U);
    EXPECT_EQ(chain[0], QPointF(100, 100));
    EXPECT_EQ(chain[1], QPointF(150, 100));

    // Too close (below 0.04 of 1000) or too far (above 0.22): no neighbour.
    EXPECT_EQ(Constellation::chain({{0, 0}, {30, 0}, {300, 0}}, {1000, 500}, 0).size(), 1U);
    EXPECT_TRUE(Constellation::chain({}, {1000, 500}, 3).empty());
}

TEST(Constellation, OutlineWalksOnceAroundTheMean) {
    // The mean is (0, 0), so the expected order is by rising angle around it: −90°, 0°, 90° and
    // 180°, with y pointing down as on screen.
    const std::vector<QPointF> points{{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    const std::vector<QPointF> expected{{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    EXPECT_EQ(Constellation::outline(points), expected);
    EXPECT_TRUE(Constellation::outline({}).empty());
}

TEST(LivePictureView, SubFrameDrawsItsConstellationThenFadesIt) {
    LiveViewHost host;
    host.view->show(testing::subPicture(1, testing::scatteredStars(40, 400, 300)));
    const auto chain = host.view->chainStars();
    ASSERT_GE(chain.size(), 5U);  // so the chain is still visible at 2.7 s
    ASSERT_LE(chain.size(), 6U);
    const double n = static_cast<double>(chain.size());

    const QImage early = host.paintAt(0.3);
    const QImage drawn = host.paintAt(2.7);
    testing::saveScreenshot(*host.window, "live_picture_sub_2_7s");
    // The 400 × 300 picture fills the 800 × 600 view at scale 2. Stars keep at least 10.5 px from
    // the picture's edge, 21 px in the view, so no dot reaches (5, 5).
    const int background = qGray(drawn.pixel(5, 5));
    for (const QPointF& star : chain) {
        const QPointF p = host.view->point(star);
        EXPECT_GT(brightestNear(drawn, p), background + 80) << "dot at " << p.x() << ", " << p.y();
        EXPECT_LT(brightestNear(early, p), 40) << "no dot before the pen starts";
    }
    const QPointF middle = (host.view->point(chain[0]) + host.view->point(chain[1])) / 2;
    EXPECT_GT(brightestNear(drawn, middle), background + 15) << "outline between the first two stars";

    // The end of the fade depends on the chain's length: with five stars it is 1.0 + 1.75 + 0.5 =
    // 3.25 s, with six 3.6 s. The last 0.01 steps just past it.
    const double gone = 1.0 + n * 0.35 + 0.5 + 0.01;
    const QImage faded = host.paintAt(gone);
    testing::saveScreenshot(*host.window, "live_picture_sub_faded");
    for (const QPointF& star : chain) EXPECT_EQ(brightestNear(faded, host.view->point(star)), background);

    // The same picture again restarts nothing.
    host.time = gone + 1;
    host.view->show(testing::subPicture(1, testing::scatteredStars(40, 400, 300)));
    // Two seconds after the second call, a restarted constellation would not yet have faded, so
    // its dots would stand out from the background.
    const QImage again = host.paintAt(gone + 3);
    for (const QPointF& star : chain) EXPECT_EQ(brightestNear(again, host.view->point(star)), background);
}

TEST(LivePictureView, FewerThanThreeChainStarsDrawNoConstellation) {
    LiveViewHost host;
    // The stars are 20 px apart, 0.05 of the width, so they can be linked, but two are still below
    // the three a constellation needs.
    host.view->show(testing::subPicture(1, {{100, 100}, {120, 100}}));
    EXPECT_TRUE(host.view->chainStars().empty());
    const QImage image = host.paintAt(1.0);
    EXPECT_EQ(brightestNear(image, host.view->point({100, 100})), qGray(image.pixel(400, 300)));
}

TEST(LivePictureView, StackCrossFadesAndAReplacedConstellationFadesOut) {
    LiveViewHost host;
    host.view->show(testing::subPicture(1, testing::scatteredStars(40, 400, 300)));
    const auto chain = host.view->chainStars();
    ASSERT_GE(chain.size(), 3U);
    const QPointF star = host.view->point(chain[0]);
    // The clock moves before the new picture is shown, so both the cross-fade and the old
    // constellation's fade-out count from 2.0 s.
    host.time = 2.0;
    host.view->show(LivePicture{testing::flatImage(400, 300, 230), LivePicture::Stack{3}, 2,
                                LivePicture::Placement{{0, 0}, {400, 300}}});
    EXPECT_TRUE(host.view->chainStars().empty());
    // Time only moves forward here: the repaint timer may fire whenever events
    // are processed and forgets what has finished by the clock's present time.
    const QImage fading = host.paintAt(2.15);
    // The whole picture brightens during the cross-fade, so the dot is measured against the view's
    // centre at the same moment, not against a fixed level.
    EXPECT_GT(brightestNear(fading, star), qGray(fading.pixel(400, 300)) + 10) << "the old constellation is still fading";
    const QImage after = host.paintAt(2.31);
    EXPECT_EQ(brightestNear(after, star), qGray(after.pixel(400, 300))) << "gone after 0.3 s";
    const QImage mid = host.paintAt(2.5);
    testing::saveScreenshot(*host.window, "live_picture_cross_fade");
    const int blended = qGray(mid.pixel(400, 300));
    // Halfway between the old level 30 and the new level 230 is 130; the bounds leave 30 levels on
    // either side.
    EXPECT_GT(blended, 100);
    EXPECT_LT(blended, 160);
    const QImage done = host.paintAt(3.1);
    EXPECT_EQ(qGray(done.pixel(400, 300)), 230);
}

TEST(LivePictureView, APartialStackPaintsOnlyItsPartOfTheFittedFrame) {
    LiveViewHost host;
    // The full frame of 2000 × 1333 fits 800 × 600 by its width: 800 / 2000 = 0.4, less than 600 /
    // 1333. At that scale the 200 × 100 picture becomes 80 × 40.
    host.view->show(LivePicture{testing::flatImage(200, 100, 255), LivePicture::Stack{5}, 1,
                                LivePicture::Placement{{100, 50}, {2000, 1333}}});
    const QImage image = host.paintAt(1.5);
    testing::saveScreenshot(*host.window, "live_picture_partial_stack");
    // Scale 0.4, frame at y 33.4: the picture covers x 40 … 120, y 53.4 … 93.4.
    EXPECT_EQ(host.view->point({100, 50}), QPointF(40, 0.5 * (600 - 1333 * 0.4) + 20));
    // One point inside the picture, then one to its left, right and top, and last the middle of
    // the frame, which this part does not cover.
    EXPECT_EQ(qGray(image.pixel(80, 73)), 255);
    EXPECT_EQ(qGray(image.pixel(30, 73)), 0);
    EXPECT_EQ(qGray(image.pixel(130, 73)), 0);
    EXPECT_EQ(qGray(image.pixel(80, 45)), 0);
    EXPECT_EQ(qGray(image.pixel(400, 300)), 0);
}

TEST(LivePictureView, AZeroSizeViewPaintsNothing) {
    LiveViewHost host(QSize(0, 600));
    host.view->show(testing::subPicture(1, testing::scatteredStars(40, 400, 300)));
    EXPECT_EQ(host.view->point({200, 150}), QPointF(0, 0));
    // The host window has no width, so an image of its size would be null; the view is rendered
    // into a small image of its own.
    QImage image(10, 10, QImage::Format_ARGB32);
    image.fill(Qt::black);
    host.time = 2.7;
    host.view->render(&image);
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::black).rgb());
}

}  // namespace
}  // namespace velnor::app
