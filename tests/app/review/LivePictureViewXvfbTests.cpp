/*
 * Shows the host in a real window, saves a screenshot and reads the file back to find a
 * constellation dot in it.
 */
#include "app/review/LivePictureView.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/app/review/LivePictureFixture.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

TEST(LivePictureViewXvfb, ShownWindowDrawsTheConstellation) {
    testing::LiveViewHost host;
    host.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window.get()));
    host.view->show(testing::subPicture(1, testing::scatteredStars(40, 400, 300)));
    // The picture was shown at time 0, so this puts the screenshot 2.7 s into its animation.
    host.time = 2.7;
    const auto path = testing::saveScreenshot(*host.window, "live_picture_sub_xvfb");
    const QImage shot(QString::fromStdString(path.string()));
    ASSERT_FALSE(shot.isNull());
    const QPointF p = host.view->point(host.view->chainStars().at(0));
    // The picture is flat at level 30, so a value above 100 has to come from the dot.
    EXPECT_GT(qGray(shot.pixel(static_cast<int>(p.x()), static_cast<int>(p.y()))), 100);
}

}  // namespace
}  // namespace velnor::app
