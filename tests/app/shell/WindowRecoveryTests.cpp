#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/canvas/OverlayBars.hpp"
#include "app/canvas/PreviewArea.hpp"
#include "app/inspector/AdjustColumn.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/model/AppModel.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/model/PanelPresenter.hpp"
#include "app/shell/StatusBar.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"

// The window after work that stopped, failed or could not be stopped: what it
// says, what it offers, and that the way on works.

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::ParameterDescriptor;
using velnor::Recipe;
using velnor::app::AppDelegate;
using velnor::app::AppModel;
using velnor::app::ChainStage;
using velnor::app::ExportStage;
using velnor::app::InspectorView;
using velnor::app::MainWindow;
using velnor::app::PreviewArea;
using velnor::app::SliderRow;
using velnor::app::testing::Documents;
using velnor::app::testing::waitUntil;
using Event = velnor::app::PipelineService::Event;
using Phase = AppModel::Phase;

namespace {

/// Panels that only note the export-done alert.
struct QuietPanels final : velnor::app::PanelPresenter {
    std::vector<QString> alerts;
    void chooseFile(const velnor::app::OpenPanelRequest&, std::function<void(fs::path)>) override {}
    void chooseSaveFile(const velnor::app::SavePanelRequest&, std::function<void(fs::path, std::size_t)>) override {}
    void showExportDone(const QString& informative, std::function<void()>) override { alerts.push_back(informative); }
};

/// The real window on a model over the scripted pipeline: every master opens
/// with a first look, and a landed development publishes a picture with
/// figures of its own.
struct RecoveryFixture : velnor::app::testing::ScriptedWindowModel {
    AppDelegate delegate{clock};
    std::unique_ptr<MainWindow> window;
    Documents docs{dir.path()};
    QuietPanels panels;

    RecoveryFixture() {
        fake->megapixels.setFallback(64.0 * 48 / 1e6);
        fake->masterSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
        fake->opens.setFallback(velnor::app::testing::solid(64, 48, QColor(90, 90, 90)));
        fake->imageSizes.setFallback(velnor::app::PipelineService::Size{64, 48});
        velnor::app::PipelineService::FitRender render;
        render.image = velnor::app::testing::solid(64, 48, QColor(40, 50, 110));
        render.layerWidth = 64;
        render.layerHeight = 48;
        render.clippedBlack = 0.2393;
        render.histogram = velnor::app::PipelineController::Histogram({{1, 4, 2}, {2, 2, 2}, {0, 1, 3}});
        fake->fitRenders.setFallback(render);
        model = makeModel();
        model->panels = &panels;
        window = std::make_unique<MainWindow>(*model, delegate);
        window->resize(1100, 700);
        window->show();
        // Escape reaches the progress bar's shortcut only in the active window.
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    ~RecoveryFixture() {
        window.reset();
        model.reset();
    }

    PreviewArea& preview() const { return *window->findChild<PreviewArea*>(); }
    SliderRow& row(const std::string& key) const {
        SliderRow* found = window->findChild<InspectorView*>()->sliderRow(key);
        EXPECT_NE(found, nullptr) << key;
        return *found;
    }
    QAction* menuAction(const char* name) const { return window->findChild<QAction*>(name); }
    bool exportOffered() const {
        return window->findChild<QToolButton*>("exportButton")->isEnabled() && menuAction("export")->isEnabled() &&
               menuAction("share")->isEnabled();
    }
    /// The status bar's trailing text, before it is shortened to the label's width.
    QString statusText() const { return window->findChild<velnor::app::StatusBar*>()->trailingText(); }
    /// Opens `url` and lets its open proper begin; its first build runs what is scripted.
    void openDocument(const fs::path& url) {
        velnor::app::testing::openRead(*model, url);
        ASSERT_TRUE(waitUntil([&] { return model->phase().kind != Phase::Kind::loading; }));
        settle(30);
    }
};

Event stage(ChainStage s) { return Event{Event::Stage{s}}; }

}  // namespace

TEST(WindowRecovery, AStoppedFirstDevelopmentSaysSoAndEveryEditDevelopsAgain) {
    RecoveryFixture f;
    AppModel& model = *f.model;
    // The document shown before leaves figures of its own.
    f.openDocument(f.docs.m31.url());
    ASSERT_EQ(model.phase(), Phase::ready());
    ASSERT_TRUE(waitUntil([&] { return model.clippedBlack() > 0.2; }));

    // The first development of the next master is stopped from its progress bar.
    f.fake->buildRuns.push_back({stage(ChainStage::removingGradient)});
    f.openDocument(f.docs.m42);
    ASSERT_EQ(model.phase(), Phase::running("Removing gradient"));
    EXPECT_EQ(model.histogram(), velnor::app::PipelineController::Histogram::empty());
    EXPECT_EQ(model.clippedBlack(), 0.0);
    ASSERT_TRUE(f.preview().progressBar()->isVisibleTo(f.window.get()));
    QToolButton* stop = f.preview().progressBar()->stopButton();
    ASSERT_TRUE(stop->isVisibleTo(f.window.get()));
    stop->click();
    f.settle(30);

    // The first look stays with a bar that says what happened and offers to develop again.
    const Phase stopped = Phase::failed(AppModel::firstRunStoppedText, false);
    EXPECT_EQ(model.phase(), stopped);
    EXPECT_EQ(model.chainCompletions(), 1);  // only the earlier document's
    velnor::app::FailureBar* bar = f.preview().failureBar();
    ASSERT_TRUE(bar->isVisibleTo(f.window.get()));
    EXPECT_EQ(bar->actionButton()->text(), QStringLiteral("Try Again"));
    EXPECT_FALSE(f.exportOffered());
    EXPECT_EQ(model.histogram(), velnor::app::PipelineController::Histogram::empty());
    EXPECT_EQ(model.clippedBlack(), 0.0);

    // Every edit now develops the picture, whichever tier it touches; Escape stops each again.
    const struct {
        std::string key;
        double value;
    } edits[] = {
        {ParameterDescriptor::contrast().key, 1.4},
        {"skyTarget", 0.2},
        {ParameterDescriptor::blackLevel().key, 0.1},
        {ParameterDescriptor::temperature().key, 1.3},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.key);
        const std::size_t builds = f.fake->buildRecipes.size();
        f.fake->buildRuns.push_back({stage(ChainStage::solvingStretch)});
        SliderRow& row = f.row(edit.key);
        row.slider()->setValue(row.sliderStep(edit.value));
        f.clock.advance(AppModel::workDebounce);
        f.settle(30);
        ASSERT_EQ(f.fake->buildRecipes.size(), builds + 1);
        EXPECT_EQ(model.phase(), Phase::running("Solving stretch"));
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        f.settle(30);
        EXPECT_EQ(model.phase(), stopped);
        EXPECT_FALSE(f.exportOffered());
    }

    // Try Again develops the picture; then it can be exported.
    bar->actionButton()->click();
    f.settle(30);
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.chainCompletions(), 2);
    EXPECT_FALSE(bar->isVisibleTo(f.window.get()));
    EXPECT_TRUE(f.exportOffered());
    // The stop it put right no longer stands in the status bar.
    EXPECT_EQ(model.statusLog().back(), "Cancelled");
    EXPECT_EQ(f.statusText(), QString());
}

TEST(WindowRecovery, WithoutAFirstLookThePlacardOffersToDevelopAgain) {
    RecoveryFixture f;
    f.fake->opens.setFallback(QImage());
    f.fake->buildRuns.push_back({Event{Event::Failed{"The gradient could not be fitted.", false}}});
    f.openDocument(f.docs.m42);
    ASSERT_EQ(f.model->phase(), Phase::failed("The gradient could not be fitted.", false));
    ASSERT_EQ(f.preview().centre(), PreviewArea::Centre::failurePlacard);
    QPushButton* retry = f.preview().placardRetryButton();
    ASSERT_TRUE(retry->isVisibleTo(f.window.get()));
    EXPECT_FALSE(f.preview().locateButton()->isVisibleTo(f.window.get()));
    retry->click();
    f.settle(30);
    EXPECT_EQ(f.model->phase(), Phase::ready());
    EXPECT_EQ(f.model->chainCompletions(), 1);
}

TEST(WindowRecovery, AnExportOffersNoStopAndRunsToItsEnd) {
    RecoveryFixture f;
    f.openDocument(f.docs.m42);
    ASSERT_EQ(f.model->phase(), Phase::ready());
    const fs::path url = f.dir / "M42-render.tiff";
    f.fake->exports.hold();
    f.fake->exports.reply({url});
    f.model->exportTo(url);
    f.settle();
    const std::int64_t buildEpoch = f.fake->buildEpoch;
    const std::int64_t viewEpoch = f.fake->viewEpoch;
    for (const ExportStage stage : {ExportStage::rendering, ExportStage::writing}) {
        f.fake->exportStages(stage);
        f.settle();
        SCOPED_TRACE(f.model->phase().text);
        velnor::app::ChainProgressBar* progress = f.preview().progressBar();
        ASSERT_TRUE(progress->isVisibleTo(f.window.get()));
        EXPECT_FALSE(progress->stopButton()->isVisibleTo(f.window.get()));
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        f.model->cancelChain();
        f.settle();
        EXPECT_EQ(f.fake->buildEpoch, buildEpoch);
        EXPECT_EQ(f.fake->viewEpoch, viewEpoch);
        EXPECT_TRUE(f.model->isExporting());
    }
    f.fake->exports.release();
    ASSERT_TRUE(waitUntil([&] { return !f.model->isExporting(); }));
    EXPECT_EQ(f.model->phase(), Phase::ready());
    EXPECT_EQ(f.model->statusLog().back(), "Exported M42-render.tiff");
    EXPECT_EQ(f.panels.alerts.size(), 1u);

    // The progress of a development still offers its stop.
    f.fake->viewRuns.push_back({stage(ChainStage::solvingStretch)});
    f.model->startView();
    f.settle();
    EXPECT_TRUE(f.preview().progressBar()->stopButton()->isVisibleTo(f.window.get()));
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    f.settle();
    EXPECT_EQ(f.model->phase(), Phase::ready());
    EXPECT_EQ(f.model->statusLog().back(), "Cancelled");
}

TEST(WindowRecovery, StatusLinesOfFailuresPutRightLeaveTheStatusBar) {
    RecoveryFixture f;
    AppModel& model = *f.model;

    // A failed first development, then Try Again that lands.
    f.fake->buildRuns.push_back({Event{Event::Failed{"The gradient could not be fitted.", false}}});
    f.openDocument(f.docs.m42);
    ASSERT_EQ(model.statusLog().back(), "Failed: The gradient could not be fitted.");
    model.retryChain();
    f.settle(30);
    ASSERT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.statusLog().back(), "Failed: The gradient could not be fitted.");  // kept in the log
    EXPECT_FALSE(model.currentStatusLine().has_value());
    EXPECT_EQ(f.statusText(), QString());

    // An autosave that cannot replace the sidecar names it; the next one that succeeds puts it right.
    const fs::path sidecar = Recipe::sidecarURL(f.docs.m42);
    fs::remove(sidecar);
    fs::create_directories(sidecar / "blocking");
    SliderRow& contrast = f.row(ParameterDescriptor::contrast().key);
    contrast.slider()->setValue(contrast.sliderStep(1.3));
    f.clock.advance(AppModel::autosaveDelay);
    // The autosave writes on the project-file worker.
    ASSERT_TRUE(waitUntil([&] { return model.statusLog().back().rfind("Recipe autosave failed: ", 0) == 0; }));
    f.settle(30);
    const std::string failure = model.statusLog().back();
    EXPECT_EQ(failure.rfind("Recipe autosave failed: Could not write " + sidecar.string() + ": ", 0), 0u) << failure;
    EXPECT_EQ(failure.back(), '.') << failure;
    EXPECT_EQ(f.statusText().toStdString(), failure);

    fs::remove_all(sidecar);
    contrast.slider()->setValue(contrast.sliderStep(1.5));
    f.clock.advance(AppModel::autosaveDelay);
    ASSERT_TRUE(waitUntil([&] { return model.savedRecipe() == model.recipe(); }));
    f.settle(30);
    EXPECT_EQ(Recipe::read(sidecar), model.recipe());
    EXPECT_FALSE(model.currentStatusLine().has_value());
    EXPECT_EQ(f.statusText(), QString());
}
