#include "app/review/StackReviewWindow.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include <memory>

#include "app/model/AppModel.hpp"
#include "tests/app/review/ReviewFixture.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

TEST(StackReviewWindowXvfb, ShownWindowDrawsTheReview) {
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    testing::ManualClock clock;
    AppModel::Services services;
    services.pipeline = std::make_shared<testing::FakePipelineController>();
    services.clock = &clock;
    services.settings = Settings::atPath(dir.path() / "app.json");
    AppModel model(services);
    StackReport report = testing::nightReport();
    report.integration = 45 * 400.0;
    report.site = ObservingSite{59.33, 18.07};
    model.setStackReview(StackReviewItem{"night", report});

    StackReviewWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50);
    const auto path = testing::saveScreenshot(window, "stack_review_window_xvfb");
    const QImage shot(QString::fromStdString(path.string()));
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), 680);
    window.close();
    EXPECT_FALSE(model.stackReview());
}

}  // namespace
}  // namespace velnor::app
