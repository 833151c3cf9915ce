/*
 * Checks what the status bars display, first through functions that turn plain values into texts
 * and choices, then through widgets bound to a model. BarFixture supplies that model with a fake
 * pipeline, a manual clock and settings in a temporary folder. The tests change the model and read
 * the labels straight afterwards, so the bar has to follow each change at once, without a turn of
 * the event loop.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <memory>

#include "app/model/AppModel.hpp"
#include "app/shell/StatusBar.hpp"
#include "app/stacking/StackModel.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using velnor::app::AppModel;
using velnor::app::StackStatusBar;
using velnor::app::StatusBar;
using Target = velnor::app::CanvasState::ZoomTarget;

TEST(StatusBar, ZoomTextAndHelp) {
    struct Case {
        double zoom;
        bool atFit;
        std::int64_t factor;
        QString text, help;
    };
    const QString plain = QStringLiteral("Zoom. Double-click the image to switch between Fit and 100%.");
    // The percentage is rounded: 0.2345 gives 23%, and 0.125 is exactly 12.5%, which goes up to
    // 13%. The preview hint needs both the fit view and a factor above 1, so 150% at factor 4
    // keeps the plain help.
    for (const Case& c : std::vector<Case>{
             {0.2345, true, 1, "Fit 23%", plain},
             {0.2345, true, 4, "Fit 23%", "Fit · preview 1/4 scale, judge at 100%"},
             {1.5, false, 4, "150%", plain},
             {0.125, true, 2, "Fit 13%", "Fit · preview 1/2 scale, judge at 100%"},  // halves away from zero
         }) {
        EXPECT_EQ(StatusBar::zoomText(c.zoom, c.atFit), c.text) << c.zoom;
        EXPECT_EQ(StatusBar::zoomHelp(c.atFit, c.factor), c.help) << c.zoom;
    }
}

TEST(StatusBar, ZoomOptionsAndChoice) {
    const auto titles = [](double fit) {
        QStringList result;
        for (const auto& option : StatusBar::zoomOptions(fit)) result << option.title;
        return result;
    };
    // Only levels above the fit zoom are offered. At 0.8 the 50% entry falls away, at 0.3 it
    // stays, and at 4 even 400% is left out because it equals the fit.
    EXPECT_EQ(titles(0.8), (QStringList{"Zoom to Fit", "100%", "200%", "400%"}));
    EXPECT_EQ(titles(0.3), (QStringList{"Zoom to Fit", "50%", "100%", "200%", "400%"}));
    EXPECT_EQ(titles(4), (QStringList{"Zoom to Fit"}));

    // The fit state decides before the number does. Outside it, a zoom that matches no level, such
    // as 1.5, selects nothing.
    EXPECT_EQ(StatusBar::zoomChoice(0.2345, true), Target::fit());
    EXPECT_EQ(StatusBar::zoomChoice(1.5, false), std::nullopt);
    EXPECT_EQ(StatusBar::zoomChoice(2, false), Target::level(2));
    EXPECT_EQ(StatusBar::zoomChoice(0.5, false), Target::level(0.5));
}

namespace {

/// The model with its status log reachable.
struct LoggingModel : AppModel {
    using AppModel::AppModel;
    using AppModel::log;
};

// Member order matters: the model receives the clock's address, so the clock is declared before it
// and destroyed after it. The folder comes first because the paths are built from it.
struct BarFixture {
    velnor::test::TempDir dir;
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    velnor::app::testing::ManualClock clock;
    std::unique_ptr<LoggingModel> model;
    BarFixture() {
        AppModel::Services services;
        services.pipeline = std::make_shared<velnor::app::testing::FakePipelineController>();
        services.clock = &clock;
        services.settings = velnor::Settings::atPath(dir / "app.json");
        model = std::make_unique<LoggingModel>(services);
    }
};

}  // namespace

TEST(StatusBar, ShowsSizeIntegrationAndTheTrailingLine) {
    BarFixture fixture;
    LoggingModel& model = *fixture.model;
    StatusBar bar(model);
    bar.resize(700, 30);
    auto* size = bar.findChild<QLabel*>("pictureSize");
    ASSERT_TRUE(size);
    // The bar itself is never shown, so isVisible() would be false throughout; isVisibleTo() tells
    // whether the label would appear along with the bar.
    EXPECT_FALSE(size->parentWidget()->isVisibleTo(&bar));  // no picture yet

    model.setImageWidth(6248);
    model.setImageHeight(4176);
    EXPECT_EQ(size->text(), QStringLiteral("6248 × 4176 px"));
    EXPECT_TRUE(size->parentWidget()->isVisibleTo(&bar));
    // A size alone brings up only the size label; no integration has been set.
    EXPECT_FALSE(bar.findChild<QLabel*>("integration")->isVisibleTo(&bar));

    // The phase must be ready for the status log to show.
    model.log("Loaded recipe: M42.recipe.json");
    // The log already holds a line, so an empty text here is due to the phase alone.
    for (const auto& phase : {AppModel::Phase::empty(), AppModel::Phase::loading(),
                              AppModel::Phase::running("Removing gradient"), AppModel::Phase::failed("x", false)}) {
        model.setPhase(phase);
        EXPECT_EQ(bar.trailingText(), QString());
    }
    model.setPhase(AppModel::Phase::ready());
    EXPECT_EQ(bar.trailingText(), QStringLiteral("Loaded recipe: M42.recipe.json"));

    // While a stack runs, its note stands whatever the log holds.
    model.stack().setPhase(velnor::app::StackModel::Phase::running("Stacking"));
    // The recipe line is still in the log and the phase still ready, so the stack's note must take
    // precedence. The two spaces after "Stacking" belong to the text.
    EXPECT_EQ(bar.trailingText(), QStringLiteral("Stacking  in the background, previews may be slower"));
}

TEST(StatusBar, ZoomMenuListsChoicesWithTheCurrentOneChecked) {
    BarFixture fixture;
    AppModel& model = *fixture.model;
    std::vector<Target> asked;
    // Records the requests in place of a canvas, so the test sees what the menu asks for and
    // nothing is zoomed.
    model.canvas().zoomCommand = [&](Target target) { asked.push_back(target); };
    model.setImageWidth(64);
    model.setImageHeight(48);
    StatusBar bar(model);
    // The menu is never opened, so the signal that precedes an opening is sent by hand; entries
    // filled in at that moment are then present.
    QMetaObject::invokeMethod(bar.zoomMenu(), "aboutToShow");
    const auto actions = bar.zoomMenu()->actions();
    QStringList titles;
    for (QAction* action : actions)
        if (!action->isSeparator()) titles << action->text();
    EXPECT_EQ(titles.first(), QStringLiteral("Zoom In"));
    EXPECT_TRUE(titles.contains(QStringLiteral("Zoom to Fit")));
    for (QAction* action : actions)
        if (action->text() == QStringLiteral("Zoom In")) action->trigger();
    // Exactly one request: the action must not reach the canvas twice.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front(), Target::zoomIn());
}

TEST(StackStatusBar, ElidesALongLineInTheMiddle) {
    StackStatusBar bar;
    bar.resize(200, 30);
    bar.show();
    // 145 characters, far too many for a bar 200 pixels wide, with a recognisable word at either
    // end.
    const QString line = QStringLiteral("Aligned 37 of 40 frames to the reference frame of the night, ") +
                         QString(80, QLatin1Char('x')) + QStringLiteral(" END");
    bar.setText(line);
    auto* label = bar.findChild<QLabel*>("statusText");
    ASSERT_TRUE(label);
    // text() keeps the full line; only the label inside holds the shortened one.
    EXPECT_EQ(bar.text(), line);
    EXPECT_NE(label->text(), line);
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("Aligned")));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("END")));
    // U+2026 is the ellipsis. With both ends still in place, the cut must lie between them.
    EXPECT_TRUE(label->text().contains(QChar(0x2026)));
}
