// The adjust inspector driven over the real window model and a scripted pipeline.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QUndoStack>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/canvas/CropCard.hpp"
#include "app/canvas/CropOverlay.hpp"
#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/kit/CaptionLabel.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/PanelCards.hpp"
#include "app/inspector/StretchHistogram.hpp"
#include "app/inspector/AdjustColumn.hpp"
#include "app/inspector/ProcessToolRows.hpp"
#include "app/ground/KeyboardModifiers.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SliderRow.hpp"
#include "app/model/AppModel.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/MainWindow.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "app/pipeline/ProcessTools.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/core/develop/OutsideToolWorld.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::FakePipelineController;
using testing::ManualClock;
using testing::waitUntil;
using Phase = AppModel::Phase;
using Size = PipelineService::Size;

/// A window model on the scripted pipeline with one stand-alone master whose
/// recipe sidecar the test chooses before opening it.
struct InspectorFixture : testing::ScriptedWindowModel {
    fs::path master = dir / "M42.tiff";

    InspectorFixture() {
        velnor::test::writeFile(master, "II*\0 master");
        model = makeModel();
        fake->masterSizes.setFallback(Size{1000, 800});
        fake->megapixels.setFallback(0.8);
        scriptPicture(400, 300, testing::solid(100, 75, Qt::darkBlue), 4, 7);
    }

    /// Opens `path` (the master by default) with `recipe` as its sidecar and
    /// waits until its first run landed.
    void open(const Recipe& recipe, std::optional<fs::path> path = std::nullopt) {
        const fs::path file = path.value_or(master);
        if (!fs::exists(file)) velnor::test::writeFile(file, "II*\0 master");
        recipe.write(Recipe::sidecarURL(file));
        const std::int64_t landed = model->chainCompletions();
        model->open(file);
        ASSERT_TRUE(waitUntil([&] {
            return model->phase() == Phase::ready() && model->chainCompletions() > landed &&
                   model->loadedMasterSize().has_value();
        }));
        // The landing asks for a picture; let it arrive, so that it cannot
        // replace a histogram or caption the test sets afterwards.
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return !model->isRendering(); }));
        QCoreApplication::processEvents();
    }

    static Recipe ghsStarless() {
        Recipe recipe;
        recipe.stretchMode = StretchMode::ghs;
        recipe.skyTarget = 0.2;
        recipe.starless = true;
        return recipe;
    }
};

/// The labels of the slider rows and the names of the other rows that `card`
/// shows now, in order (descending into the Advanced group).
std::vector<std::string> shownRows(QWidget* card) {
    std::vector<std::string> rows;
    QLayout* layout = nullptr;
    if (auto* panel = qobject_cast<PanelCard*>(card)) layout = panel->contentLayout();
    if (auto* group = qobject_cast<AdvancedRows*>(card)) layout = group->body()->layout();
    for (int i = 0; layout != nullptr && i < layout->count(); ++i) {
        QWidget* row = layout->itemAt(i)->widget();
        if (row == nullptr || row->isHidden()) continue;
        if (auto* slider = qobject_cast<SliderRow*>(row)) {
            rows.push_back(slider->descriptor().label);
        } else if (qobject_cast<HistogramView*>(row)) {
            rows.push_back("histogram");
        } else if (auto* group = qobject_cast<AdvancedRows*>(row)) {
            rows.push_back("Advanced");
            if (group->isExpanded()) {
                for (const std::string& inner : shownRows(group)) rows.push_back("  " + inner);
            }
        } else if (auto* label = row->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            rows.push_back(label->text().toStdString());
        } else {
            rows.push_back(row->objectName().toStdString());
        }
    }
    return rows;
}

/// Lays the view out at the inspector's ideal width, tall enough for every card.
void present(InspectorView& view, int height = 1300) {
    // Screenshots lay the view out at its size hint: keep the height asked for.
    view.setMinimumHeight(height);
    view.resize(InspectorView::idealColumnWidth, height);
    view.show();
    QCoreApplication::processEvents();
}

TEST(InspectorPanel, WithoutADocumentShowsOnlyTheInvitation) {
    InspectorFixture f;
    InspectorView view(*f.model);
    present(view, 600);
    EXPECT_FALSE(view.showsPanel());
    EXPECT_TRUE(view.emptyState()->isVisible());
    auto* text = view.emptyState()->findChild<QLabel*>("inspectorEmptyText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Open a master to tune it.");
    auto* symbol = view.emptyState()->findChild<QLabel*>("inspectorEmptySymbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_FALSE(symbol->pixmap().isNull());
    EXPECT_GE(view.minimumWidth(), 280);
    EXPECT_LE(view.maximumWidth(), 380);
    EXPECT_EQ(view.sizeHint().width(), 320);
    testing::saveScreenshot(view, "inspector-no-document");

    // Opening a master brings the panel; closing it brings the invitation back.
    f.open(Recipe());
    EXPECT_TRUE(view.showsPanel());
    EXPECT_TRUE(view.panelEnabled());
    f.model->closeMaster();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.showsPanel());
}

TEST(InspectorPanel, AMasterThatFailsToOpenLeavesNothingOfTheOneBeforeToEdit) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view, 600);
    AppModel& model = *f.model;
    QUndoStack undo;
    model.undoStack = &undo;
    PipelineController::Histogram histogram;
    histogram.channels.push_back(std::vector<float>(64, 1.0f));
    model.setHistogram(histogram);
    ASSERT_TRUE(view.showsPanel());
    const std::size_t builds = f.fake->buildRecipes.size();
    const std::size_t views = f.fake->viewRecipes.size();

    // A picture the loader refuses, with the loader's own error.
    const fs::path bad = f.dir / "bad.tiff";
    velnor::test::writeFile(bad, std::string("II*\0\xff\xff\xff\x7f", 8) + std::string(64, 'x'));
    f.fake->opens.fail(std::make_exception_ptr(ImageLoadError(ImageLoadError::Kind::cannotOpen, bad)));
    model.open(bad);
    ASSERT_TRUE(waitUntil([&] { return model.phase().kind == Phase::Kind::failed; }));
    EXPECT_EQ(model.phase().text, "Could not open bad.tiff. It is not an image that Velnor can read.");
    testing::saveScreenshot(view, "inspector-after-failed-open");

    EXPECT_FALSE(view.showsPanel());
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_FALSE(model.isDocumentOpen());
    EXPECT_EQ(model.recipe(), Recipe());
    EXPECT_TRUE(model.histogram().channels.empty());

    // Neither the hidden controls nor the model take an edit for the file that did not open.
    QTest::keyClick(view.sliderRow("contrast")->slider(), Qt::Key_Right);
    Recipe edited = model.recipe();
    edited.contrast = 1.7;
    model.setRecipe(edited);
    model.setSensor("imx571");
    model.saveRecipe();
    f.clock.advance(AppModel::autosaveDelay * 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(undo.count(), 0);
    EXPECT_FALSE(fs::exists(Recipe::sidecarURL(bad)));
    EXPECT_EQ(f.fake->buildRecipes.size(), builds);
    EXPECT_EQ(f.fake->viewRecipes.size(), views);

    // Opening a good master again brings the panel back.
    f.open(Recipe());
    EXPECT_TRUE(view.showsPanel());
}

TEST(InspectorPanel, GhsOnAStarlessMasterShowsEveryStretchRow) {
    InspectorFixture f;
    f.settings.set(InspectorView::stretchAdvancedKey, true);
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    PipelineController::Histogram histogram;
    for (int c = 0; c < 3; ++c) {
        std::vector<float> bins(128);
        for (int j = 0; j < 128; ++j) bins[j] = static_cast<float>(std::exp(-std::pow((j - 20 - 6 * c) / 9.0, 2)));
        histogram.channels.push_back(bins);
    }
    f.model->setHistogram(histogram);
    f.model->setClippedBlack(0.000123);
    present(view);

    const std::vector<std::string> cards = {"processCard", "stretchCard", "colorCard", "cropCard"};
    QLayout* column = view.panel()->layout();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(column->itemAt(static_cast<int>(i))->widget()->objectName().toStdString(), cards[i]);
    }
    EXPECT_EQ(view.processCard()->titleLabel()->text(), "Process");
    EXPECT_EQ(view.colorCard()->titleLabel()->text(), "Color");

    EXPECT_TRUE(view.autoAccessory()->isVisible());
    EXPECT_TRUE(view.histogram()->hasBlackLevel());
    EXPECT_EQ(view.histogram()->histogram(), histogram);
    EXPECT_EQ(view.clipCaptionLabel()->text(), "Clipped: 0.01% black");
    EXPECT_TRUE(view.showsDustContrast());
    EXPECT_EQ(shownRows(view.stretchCard()),
              (std::vector<std::string>{"histogram", "Clipped: 0.01% black", "Sky Target", "Star Stretch",
                                        "Black Point", "Contrast", "Advanced", "  Mode", "  Color Grip",
                                        "  Dust Contrast"}));
    EXPECT_EQ(view.modePicker()->currentText(), "GHS");
    EXPECT_EQ(shownRows(view.colorCard()),
              (std::vector<std::string>{"Palette", "Temperature", "Tint", "Saturation", "Remove Green"}));
    EXPECT_EQ(view.palettePicker()->currentText(), "Natural");
    EXPECT_FALSE(view.cropCard()->isOn());
    EXPECT_EQ(view.cropCard()->sizeLabel()->text(), QString::fromUtf8("0 \u00d7 0 px"));
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "Off");
    EXPECT_TRUE(view.skySamplesEditButton()->isHidden());
    testing::saveScreenshot(view, "inspector-ghs");
}

TEST(InspectorPanel, ContrastHasNoBlackPointControls) {
    InspectorFixture f;
    f.settings.set(InspectorView::stretchAdvancedKey, true);
    f.open(Recipe());
    InspectorView view(*f.model);
    present(view);
    EXPECT_FALSE(view.autoAccessory()->isVisible());
    EXPECT_FALSE(view.histogram()->hasBlackLevel());
    EXPECT_FALSE(view.showsDustContrast());
    EXPECT_EQ(shownRows(view.stretchCard()), (std::vector<std::string>{"histogram", "Clipped: 0.00% black",
                                                                       "Sky Target", "Contrast", "Advanced", "  Mode"}));
    // Without star separation the colour card starts with Temperature, whatever the palette.
    Recipe hubble = f.model->recipe();
    hubble.palette = Palette::hubble;
    f.model->setRecipe(hubble);
    EXPECT_EQ(shownRows(view.colorCard()),
              (std::vector<std::string>{"Temperature", "Tint", "Saturation", "Remove Green"}));
    testing::saveScreenshot(view, "inspector-contrast");
}

TEST(InspectorPanel, ModeRowsFollowTheRecipeAndTheSkyTargetIsClamped) {
    struct Case {
        StretchMode from;
        double skyTarget;
        int pickIndex;  // Contrast 0, GHS 1, Flat Export 2
        StretchMode to;
        double expected;
        std::vector<std::string> stretchRows;
    };
    const std::vector<Case> cases = {
        {StretchMode::flat, 0.5, 1, StretchMode::ghs, 0.35,
         {"histogram", "Clipped: 0.00% black", "Sky Target", "Black Point", "Contrast", "Advanced", "  Mode",
          "  Color Grip"}},
        {StretchMode::contrast, 0.3, 2, StretchMode::flat, 0.3,
         {"histogram", "Clipped: 0.00% black", "Sky Target", "Black Point", "Contrast", "Advanced", "  Mode",
          "  Color Grip"}},
        {StretchMode::ghs, 0.3, 0, StretchMode::contrast, 0.3,
         {"histogram", "Clipped: 0.00% black", "Sky Target", "Contrast", "Advanced", "  Mode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toString(c.from)) + " to " + std::string(toString(c.to)));
        InspectorFixture f;
        f.settings.set(InspectorView::stretchAdvancedKey, true);
        Recipe recipe;
        recipe.stretchMode = c.from;
        recipe.skyTarget = c.skyTarget;
        f.open(recipe);
        InspectorView view(*f.model);
        present(view);
        view.modePicker()->setFocus();
        Q_EMIT view.modePicker()->activated(c.pickIndex);
        EXPECT_EQ(f.model->recipe().stretchMode, c.to);
        EXPECT_DOUBLE_EQ(f.model->recipe().skyTarget, c.expected);
        EXPECT_EQ(view.modePicker()->currentIndex(), c.pickIndex);
        EXPECT_EQ(shownRows(view.stretchCard()), c.stretchRows);
        // The sky-target row and the histogram take the new mode's range.
        SliderRow* sky = view.sliderRow("skyTarget");
        ASSERT_NE(sky, nullptr);
        EXPECT_EQ(sky->descriptor().range, ParameterDescriptor::skyTarget(c.to).range);
        EXPECT_EQ(view.histogram()->hasBlackLevel(), honorsBlackPoint(c.to));
    }
}

// A black point set under GHS that clips more under Flat Export than the
// automatic level comes down to it. The level is measured once the work the
// switch waits for has landed (a measurement started before would be stopped
// by the switch's run, or taken on the layers a build is replacing), and
// measured again when a later run stops it.
TEST(InspectorPanel, SwitchingToFlatExportLowersABlackPointThatClipsMore) {
    enum class Work { switchRun, switchRunThenStopped, build };
    for (Work work : {Work::switchRun, Work::switchRunThenStopped, Work::build}) {
        SCOPED_TRACE(static_cast<int>(work));
        InspectorFixture f;
        f.settings.set(InspectorView::stretchAdvancedKey, true);
        f.fake->autoBlackLevels.setFallback(0.1);
        Recipe recipe;
        recipe.stretchMode = StretchMode::ghs;
        recipe.skyTarget = 0.25;
        recipe.blackLevel = 0.3;
        f.open(recipe);
        InspectorView view(*f.model);
        present(view);
        const int asked = f.fake->autoBlackLevels.calls();
        f.fake->autoBlackLevels.hold();
        // The run that the switch waits for stays under way until it is ended below.
        if (work == Work::build) {
            f.fake->buildRuns.push_back({});
            Recipe sharpened = f.model->recipe();
            sharpened.sharpenAmount = 0.5;
            f.model->setRecipe(sharpened);
            testing::ScriptedWindowModel::settle();
            ASSERT_TRUE(f.model->workUnderWay());
        } else {
            f.fake->viewRuns.push_back({});
        }
        const std::size_t viewRuns = f.fake->viewRecipes.size();
        view.modePicker()->setFocus();
        QTest::keyClick(view.modePicker(), Qt::Key_Down);  // GHS to Flat Export
        ASSERT_EQ(f.model->recipe().stretchMode, StretchMode::flat);
        testing::ScriptedWindowModel::settle();
        if (work != Work::build) {
            ASSERT_EQ(f.fake->viewRecipes.size(), viewRuns + 1);
        }
        EXPECT_EQ(f.fake->autoBlackLevels.calls(), asked);  // nothing measured before the work lands

        if (work == Work::build) {
            f.fake->yieldBuild(PipelineService::Event{PipelineService::Event::Done{f.fake->buildRecipes.back()}});
        } else {
            f.fake->yieldView(PipelineService::Event{PipelineService::Event::Done{f.model->recipe()}});
        }
        ASSERT_TRUE(waitUntil([&] { return f.fake->autoBlackLevels.heldCount() == 1; }));
        EXPECT_EQ(f.fake->autoBlackLevelRecipes.back().stretchMode, StretchMode::flat);
        if (work == Work::switchRunThenStopped) f.fake->cancelView();  // as a run started meanwhile does
        f.fake->autoBlackLevels.release();
        ASSERT_TRUE(waitUntil([&] { return f.model->recipe().blackLevel == 0.1; }));
        EXPECT_EQ(f.model->recipe().stretchMode, StretchMode::flat);
        EXPECT_EQ(f.fake->autoBlackLevels.calls(), asked + (work == Work::switchRunThenStopped ? 2 : 1));
        QCoreApplication::processEvents();
        SliderRow* black = view.sliderRow("blackLevel");
        ASSERT_NE(black, nullptr);
        EXPECT_EQ(black->field()->text(), "0.10");
    }
}

// The same switch as the user makes it, in the window on the real pipeline:
// a black point typed under GHS, or one in the stored recipe, then Flat
// Export picked in the Mode control. The level is measured on Flat Export's
// own statistics once the switch's run has landed.
TEST(InspectorPanel, SwitchingToFlatExportLowersTheBlackPointOnTheRealPipeline) {
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "typed" : "stored");
        velnor::test::TempDir dir;
        velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
        velnor::test::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
        ProjectPackage package{dir / "Flat.velnor"};
        fs::create_directories(package.mastersURL());
        Recipe start;
        start.stretchMode = StretchMode::ghs;
        start.removeGradient = true;
        start.skyTarget = 0.25;
        start.blackLevel = typed ? 0.0 : 0.3;
        package.write(VelnorProject({ProjectVersion(1, testing::record(12, 12, 120), start)}));
        TIFFWriter().writeLinear32F(velnor::test::syntheticMaster(480, 320, 40), package.masterURL(1));
        AppModel::Services services;
        services.settings = Settings::atPath(dir / "app.json");
        services.settings->set(InspectorView::stretchAdvancedKey, true);
        AppModel model(services);
        AppDelegate delegate;
        MainWindow window(model, delegate);
        window.resize(1100, 800);
        window.show();
        model.open(package.url());
        ASSERT_TRUE(waitUntil([&] { return model.phase() == Phase::ready() && model.landedChainRecipe(); }, 240000));
        auto* view = window.findChild<InspectorView*>();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->isVisible());
        SliderRow* black = view->sliderRow("blackLevel");
        ASSERT_NE(black, nullptr);
        if (typed) {
            black->field()->setFocus();
            black->field()->selectAll();
            QTest::keyClicks(black->field(), "0.30");
            QTest::keyClick(black->field(), Qt::Key_Return);
            ASSERT_DOUBLE_EQ(model.recipe().blackLevel, 0.3);
        }
        ASSERT_TRUE(waitUntil([&] { return !model.isRendering() && model.clippedBlack() > 0.2; }, 60000))
            << model.clippedBlack();

        QComboBox* mode = view->modePicker();
        ASSERT_TRUE(mode->isVisible());
        mode->setFocus();
        QTest::keyClick(mode, Qt::Key_Down);  // GHS to Flat Export
        ASSERT_EQ(model.recipe().stretchMode, StretchMode::flat);
        ASSERT_TRUE(waitUntil([&] { return model.recipe().blackLevel < 0.3; }, 60000))
            << (model.statusLog().empty() ? std::string() : model.statusLog().back());
        EXPECT_GT(model.recipe().blackLevel, 0.0);
        ASSERT_TRUE(waitUntil([&] { return model.phase() == Phase::ready() && !model.isRendering(); }, 60000));
        EXPECT_TRUE(waitUntil([&] { return model.clippedBlack() < 0.01; }, 60000)) << model.clippedBlack();
        EXPECT_EQ(view->sliderRow("blackLevel")->field()->text(),
                  QLocale().toString(model.recipe().blackLevel, 'f', 2));
        EXPECT_EQ(view->clipCaptionLabel()->text(), view->clipCaption());
        if (typed) testing::saveScreenshot(window, "flat-export-lowers-a-typed-black-point");
    }
}

TEST(InspectorPanel, StarStretchRowFollowsTheStarRendering) {
    InspectorFixture f;
    Recipe recipe = InspectorFixture::ghsStarless();
    recipe.starRendering = StarRendering::layer;
    f.open(recipe);
    InspectorView view(*f.model);
    ASSERT_NE(view.sliderRow("starStretch"), nullptr);
    EXPECT_EQ(view.sliderRow("starStretch")->descriptor().defaultValue,
              ParameterDescriptor::starStretch(StarRendering::layer).defaultValue);
    recipe = f.model->recipe();
    recipe.starRendering = StarRendering::scene;
    f.model->setRecipe(recipe);
    EXPECT_EQ(view.sliderRow("starStretch")->descriptor().sliderResponse,
              ParameterDescriptor::starStretch(StarRendering::scene).sliderResponse);
    EXPECT_FALSE(view.sliderRow("starStretch")->isHidden());
}

TEST(InspectorPanel, ClipCaptionFollowsTheLocaleAndTheModel) {
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        InspectorFixture f;
        f.open(Recipe());
        InspectorView view(*f.model);
        f.model->setClippedBlack(0.000123);
        EXPECT_EQ(view.clipCaptionLabel()->text(), "Clipped: 0,01% black");
        f.model->setClippedBlack(0.5);
        EXPECT_EQ(view.clipCaptionLabel()->text(), "Clipped: 50,00% black");
    }
    QLocale::setDefault(previous);
}

TEST(InspectorPanel, SlidersWriteTheRecipeThroughTheirBindings) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view);

    // Temperature goes through the recipe's computed setter, which keeps the tint.
    const double tint = f.model->recipe().tint();
    SliderRow* temperature = view.sliderRow("temperature");
    ASSERT_NE(temperature, nullptr);
    temperature->field()->setFocus();
    temperature->field()->selectAll();
    QTest::keyClicks(temperature->field(), "12");
    QTest::keyClick(temperature->field(), Qt::Key_Return);
    Recipe expected = InspectorFixture::ghsStarless();
    expected.setTemperature(temperature->descriptor().fromDisplay ? temperature->descriptor().fromDisplay(12) : 12);
    EXPECT_DOUBLE_EQ(f.model->recipe().temperature(), expected.temperature());
    EXPECT_NEAR(f.model->recipe().tint(), tint, 1e-9);

    // A change made elsewhere shows in the row.
    Recipe edited = f.model->recipe();
    edited.contrast = 1.4;
    f.model->setRecipe(edited);
    EXPECT_EQ(view.sliderRow("contrast")->slider()->value(), view.sliderRow("contrast")->sliderStep(1.4));

    // The histogram's tick writes the sky target within the GHS range.
    QTest::mousePress(view.histogram(), Qt::LeftButton, {},
                      QPoint(static_cast<int>(0.2 * view.histogram()->width()), 20));
    QTest::mouseMove(view.histogram(), QPoint(view.histogram()->width() - 1, 20));
    QTest::mouseRelease(view.histogram(), Qt::LeftButton, {}, QPoint(view.histogram()->width() - 1, 20));
    EXPECT_DOUBLE_EQ(f.model->recipe().skyTarget, 0.35);
}

TEST(InspectorPanel, PaletteHubbleAddsOiiiBelowThePalette) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view);
    EXPECT_EQ(shownRows(view.colorCard()).front(), "Palette");
    EXPECT_TRUE(view.sliderRow("oiiiStrength")->isHidden());
    Q_EMIT view.palettePicker()->activated(1);
    EXPECT_EQ(f.model->recipe().palette, Palette::hubble);
    EXPECT_EQ(view.palettePicker()->currentText(), "Hubble");
    EXPECT_EQ(shownRows(view.colorCard()),
              (std::vector<std::string>{"Palette", "OIII Strength", "Temperature", "Tint", "Saturation",
                                        "Remove Green"}));
}

TEST(InspectorPanel, RetiredColorRowsStayUntilResetOrTheDocumentIsLeft) {
    InspectorFixture f;
    Recipe recipe;
    recipe.shadowTintBlue = 3;
    f.open(recipe);
    InspectorView view(*f.model);
    present(view);
    const std::vector<std::string> withBlue = {"Temperature", "Tint", "Saturation", "Remove Green",
                                               "Shadow Tint Blue"};
    EXPECT_EQ(shownRows(view.colorCard()), withBlue);

    // Back at its default by hand: the row stays.
    SliderRow* blue = view.sliderRow("shadowTintBlue");
    ASSERT_NE(blue, nullptr);
    blue->slider()->setValue(blue->sliderStep(0));
    EXPECT_EQ(f.model->recipe().shadowTintBlue, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(shownRows(view.colorCard()), withBlue);

    // Its reset sets the default and removes it.
    Recipe again = f.model->recipe();
    again.shadowTintBlue = 2;
    f.model->setRecipe(again);
    view.sliderRow("shadowTintBlue")->resetValue();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.model->recipe().shadowTintBlue, 0);
    EXPECT_EQ(view.sliderRow("shadowTintBlue"), nullptr);
    EXPECT_EQ(shownRows(view.colorCard()), (std::vector<std::string>{"Temperature", "Tint", "Saturation",
                                                                     "Remove Green"}));

    // Both tints: red before blue.
    Recipe both = f.model->recipe();
    both.shadowTintRed = -1;
    both.shadowTintBlue = 1;
    f.model->setRecipe(both);
    EXPECT_EQ(shownRows(view.colorCard()),
              (std::vector<std::string>{"Temperature", "Tint", "Saturation", "Remove Green", "Shadow Tint Red",
                                        "Shadow Tint Blue"}));

    // Another document at the defaults shows none.
    f.open(Recipe(), f.dir / "M31.tiff");
    EXPECT_EQ(shownRows(view.colorCard()), (std::vector<std::string>{"Temperature", "Tint", "Saturation",
                                                                     "Remove Green"}));
}

TEST(InspectorPanel, CardStatesAreWrittenAtEveryToggle) {
    InspectorFixture f;
    f.open(Recipe());
    struct Flag {
        const char* key;
        bool fallback;
    };
    const std::vector<Flag> flags = {{InspectorView::stretchExpandedKey, true},
                                     {InspectorView::stretchAdvancedKey, false},
                                     {InspectorView::processExpandedKey, true},
                                     {InspectorView::colorExpandedKey, true},
                                     {InspectorView::cropExpandedKey, true}};
    {
        InspectorView view(*f.model);
        present(view);
        const std::vector<bool> shown = {view.stretchCard()->isExpanded(), view.advancedRows()->isExpanded(),
                                         view.processCard()->isExpanded(), view.colorCard()->isExpanded(),
                                         view.cropCard()->isExpanded()};
        for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(shown[i], flags[i].fallback) << flags[i].key;

        QTest::mouseClick(view.colorCard()->header(), Qt::LeftButton);
        EXPECT_EQ(Settings::atPath(f.dir / "app.json").boolean("inspector.colour.expanded"), false);
        QTest::mouseClick(view.advancedRows()->header(), Qt::LeftButton);
        EXPECT_EQ(f.settings.boolean("inspector.stretch.advanced"), true);
        QTest::mouseClick(view.stretchCard()->header(), Qt::LeftButton);
        EXPECT_EQ(f.settings.boolean("inspector.stretch.expanded"), false);
        QTest::mouseClick(view.processCard()->header(), Qt::LeftButton);
        EXPECT_EQ(f.settings.boolean("inspector.process.expanded"), false);
    }
    // A new inspector on the same settings shows the choices.
    InspectorView again(*f.model);
    EXPECT_FALSE(again.colorCard()->isExpanded());
    EXPECT_TRUE(again.advancedRows()->isExpanded());
    EXPECT_FALSE(again.stretchCard()->isExpanded());
    EXPECT_FALSE(again.processCard()->isExpanded());
    EXPECT_TRUE(again.cropCard()->isExpanded());
}

TEST(InspectorPanel, DisablingRulesFollowPhaseAndEditors) {
    InspectorFixture f;
    f.open(Recipe());
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    struct Case {
        Phase phase;
        bool enabled;
    };
    // After the landing the recipe equals the landed one: a run would not show edits live.
    const std::vector<Case> cases = {{Phase::running("Stretching"), false}, {Phase::loading(), false},
                                     {Phase::failed("Processing failed: x.", false), true},
                                     {Phase::ready(), true}, {Phase::empty(), true}};
    for (const Case& c : cases) {
        model.setPhase(c.phase);
        EXPECT_EQ(view.panelEnabled(), c.enabled) << static_cast<int>(c.phase.kind);
    }

    // A colour-balance edit leaves the built layers usable: a run then follows edits live.
    Recipe warmer = model.recipe();
    warmer.setTemperature(warmer.temperature() + 5);
    model.setRecipe(warmer);
    ASSERT_TRUE(model.previewLiveDuringChain());
    model.setPhase(Phase::running("Stretching"));
    EXPECT_TRUE(view.panelEnabled());
    model.setPhase(Phase::ready());

    model.beginCropEditing();
    ASSERT_TRUE(model.cropSession());
    EXPECT_FALSE(view.panelEnabled());
    model.setCropSession(nullptr);
    EXPECT_TRUE(view.panelEnabled());

    model.setSkyMaskSession(std::make_shared<SkyMaskSession>(model.recipe(), GradientRemover::SampleReport{}));
    EXPECT_FALSE(view.panelEnabled());
    model.setSkyMaskSession(nullptr);
    EXPECT_TRUE(view.panelEnabled());
}

TEST(InspectorPanel, ADisabledPanelTakesNoEdits) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    model.setPhase(Phase::running("Stretching"));
    ASSERT_FALSE(view.panelEnabled());
    const Recipe before = model.recipe();

    SliderRow* contrast = view.sliderRow("contrast");
    QSlider* slider = contrast->slider();
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(4, slider->height() / 2));
    QTest::mouseMove(slider, QPoint(slider->width() - 4, slider->height() / 2));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() - 4, slider->height() / 2));
    QTest::keyClick(slider, Qt::Key_Right);
    contrast->field()->setFocus();
    QTest::keyClicks(contrast->field(), "3");
    QTest::keyClick(contrast->field(), Qt::Key_Return);
    QTest::keyClick(view.modePicker(), Qt::Key_Down);
    QTest::keyClick(view.palettePicker(), Qt::Key_Down);
    QTest::keyClick(view.skyGradientPicker(), Qt::Key_Down);
    QTest::mouseClick(view.autoButton(), Qt::LeftButton);
    QTest::mouseClick(view.cropCard()->checkBox(), Qt::LeftButton);
    const int w = view.histogram()->width();
    QTest::mousePress(view.histogram(), Qt::LeftButton, {}, QPoint(w / 2, 20));
    QTest::mouseMove(view.histogram(), QPoint(w - 2, 20));
    QTest::mouseRelease(view.histogram(), Qt::LeftButton, {}, QPoint(w - 2, 20));
    QCoreApplication::processEvents();

    EXPECT_EQ(model.recipe(), before);
    EXPECT_FALSE(model.cropSession());
    EXPECT_FALSE(model.processDraft().removeGradient);
    EXPECT_TRUE(f.fake->autoBlackLevelRecipes.empty());
    EXPECT_FALSE(model.sliderDragging());

    // Enabled again, the same keys do reach the recipe.
    model.setPhase(Phase::ready());
    ASSERT_TRUE(view.panelEnabled());
    view.modePicker()->setFocus();
    QTest::keyClick(view.modePicker(), Qt::Key_Up);
    EXPECT_EQ(model.recipe().stretchMode, StretchMode::contrast);
}

TEST(InspectorPanel, SkyGradientRowOffersEditOnlyByHand) {
    InspectorFixture f;
    f.open(Recipe());
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "Off");
    EXPECT_TRUE(view.skySamplesEditButton()->isHidden());

    // Choosing removal turns the draft on: the picker shows it before any run lands.
    Q_EMIT view.skyGradientPicker()->activated(1);
    EXPECT_TRUE(model.processDraft().removeGradient);
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "Automatic");
    EXPECT_TRUE(view.skySamplesEditButton()->isHidden());
    Q_EMIT view.skyGradientPicker()->activated(0);
    EXPECT_FALSE(model.processDraft().removeGradient);
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "Off");
}

TEST(InspectorPanel, HandMarksBeforeTheFirstSampleReportShowEditDisabled) {
    InspectorFixture f;
    Recipe byHand;
    byHand.removeGradient = true;
    byHand.skyMaskByHand = true;
    f.open(byHand);
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    ASSERT_FALSE(model.skySampleReport());
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "By hand");
    EXPECT_FALSE(view.skySamplesEditButton()->isHidden());
    EXPECT_FALSE(view.skySamplesEditButton()->isEnabled());
    // The Edit button leaves the panel within the scroll area's width: beside
    // the picker it made the row too wide, which cut off the panel's right edge.
    EXPECT_LE(view.panel()->minimumSizeHint().width(), view.panel()->parentWidget()->width());

    // While the object-box editor is open there is no Edit button.
    model.setSkyMaskSession(std::make_shared<SkyMaskSession>(model.recipe(), GradientRemover::SampleReport{}));
    ASSERT_TRUE(model.skyMaskByHand());
    EXPECT_TRUE(view.skySamplesEditButton()->isHidden());
    model.setSkyMaskSession(nullptr);
    EXPECT_FALSE(view.skySamplesEditButton()->isHidden());

    // Automatic drops the hand marks: no Edit.
    Q_EMIT view.skyGradientPicker()->activated(1);
    EXPECT_FALSE(model.recipe().skyMaskByHand);
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "Automatic");
    EXPECT_TRUE(view.skySamplesEditButton()->isHidden());
}

// A sky fit that was not taken off (it would have cut part of the picture far
// below the sky) is said under the sky gradient row, and only while removal is on.
TEST(InspectorPanel, ARefusedSkyFitIsToldInTheProcessCard) {
    for (const std::optional<double> push : {std::optional<double>(), std::optional<double>(13.6)}) {
        SCOPED_TRACE(push ? "refused" : "applied");
        InspectorFixture f;
        GradientRemover::SampleReport report;
        report.boxes.push_back({CropRect{0, 0, 500, 400}, GradientRemover::SampleStatus::sky,
                                GradientRemover::SampleStatus::sky});
        report.refusedPush = push;
        f.fake->sampleReports.setFallback(report);
        Recipe removing;
        removing.removeGradient = true;
        f.open(removing);
        ASSERT_TRUE(f.model->skySampleReport());
        InspectorView view(*f.model);
        present(view);
        QLabel* told = view.skyFitRefusedLabel();
        EXPECT_EQ(!told->isHidden(), push.has_value());
        if (!push) continue;
        EXPECT_EQ(told->text(), QString::fromStdString(Strings::Inspector::gradientFitRefused(13.6)));
        testing::saveScreenshot(view, "inspector-sky-fit-refused");

        Q_EMIT view.skyGradientPicker()->activated(0);  // Off
        EXPECT_TRUE(told->isHidden());
    }
}

TEST(InspectorPanel, ToolRowsOpenTheSettingsWindowThroughTheView) {
    InspectorFixture f;
    f.open(Recipe());
    InspectorView view(*f.model);
    int opened = 0;
    view.setOpenSettings([&] { ++opened; });
    present(view);
    auto* tools = view.processToolRows()->findChild<QPushButton*>("toolsButton");
    ASSERT_NE(tools, nullptr);  // no outside programs in the test's folders
    QTest::mouseClick(tools, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(Settings().string("settings.tab"), "tools");
}

TEST(InspectorPanel, CropCardOpensTheEditorAndClearsTheCrop) {
    InspectorFixture f;
    f.open(Recipe());
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    CropCard* card = view.cropCard();
    EXPECT_FALSE(card->isOn());

    QTest::mouseClick(card->checkBox(), Qt::LeftButton);
    ASSERT_TRUE(model.cropSession());
    EXPECT_TRUE(card->isOn());  // no crop in the recipe yet
    EXPECT_FALSE(view.panelEnabled());
    EXPECT_EQ(card->sizeLabel()->text(), CropOverlay::sizeLabel(model.cropSession()->draft()));
    model.cropSession()->setDraft(CropRect{10, 20, 300, 200});
    EXPECT_EQ(card->sizeLabel()->text(), QString::fromUtf8("300 \u00d7 200 px"));
    model.setCropSession(nullptr);  // cancelled without a crop
    EXPECT_FALSE(card->isOn());

    Recipe cropped = model.recipe();
    cropped.crop = CropRect{0, 0, 400, 300};
    model.setRecipe(cropped);
    EXPECT_TRUE(card->isOn());
    EXPECT_EQ(card->sizeLabel()->text(), QString::fromUtf8("400 \u00d7 300 px"));
    QTest::mouseClick(card->checkBox(), Qt::LeftButton);
    EXPECT_FALSE(model.recipe().crop);
    EXPECT_FALSE(card->isOn());
    EXPECT_EQ(card->sizeLabel()->text(), QString::fromUtf8("0 \u00d7 0 px"));
}

TEST(InspectorPanel, AutoMeasuresTheBlackPoint) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    f.fake->autoBlackLevels.setFallback(0.04);
    InspectorView view(*f.model);
    present(view);
    QTest::mouseClick(view.autoButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return f.model->recipe().blackLevel == 0.04; }));
    EXPECT_EQ(f.fake->autoBlackLevelRecipes.size(), 1u);
    EXPECT_EQ(f.model->recipe().skyTarget, 0.2);
}

TEST(InspectorPanel, DragsReachTheModelWithTheirKey) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view);
    AppModel& model = *f.model;
    ModifierKeys::shared().setOptionHeld(true);
    // With Alt held, only a drag of the black point paints clipping: the key arrives unchanged.
    for (const char* key : {"skyTarget", "starStretch", "blackLevel", "contrast", "colorGrip", "temperature"}) {
        SliderRow* row = view.sliderRow(key);
        ASSERT_NE(row, nullptr) << key;
        Q_EMIT row->slider()->sliderPressed();
        EXPECT_TRUE(model.sliderDragging()) << key;
        EXPECT_EQ(model.paintingClipping(), std::string(key) == "blackLevel") << key;
        Q_EMIT row->slider()->sliderReleased();
        EXPECT_FALSE(model.sliderDragging()) << key;
        EXPECT_FALSE(model.paintingClipping()) << key;
    }
    // The histogram's arrow reports as the Black Point slider does.
    HistogramView* histogram = view.histogram();
    const int w = histogram->width();
    QTest::mousePress(histogram, Qt::LeftButton, Qt::AltModifier, QPoint(w * 3 / 4, 20));
    QTest::mouseMove(histogram, QPoint(w / 10, 20));
    EXPECT_TRUE(model.sliderDragging());
    EXPECT_TRUE(model.paintingClipping());
    QTest::mouseRelease(histogram, Qt::LeftButton, Qt::AltModifier, QPoint(w / 10, 20));
    EXPECT_FALSE(model.sliderDragging());
    ModifierKeys::shared().setOptionHeld(false);
}

}  // namespace
}  // namespace velnor::app

namespace velnor::app {
namespace {

/// Where every card and row of the panel lies, and the least width the panel asks for.
std::vector<QRect> panelGeometry(InspectorView& view) {
    std::vector<QRect> places{QRect(QPoint(), view.panel()->minimumSizeHint())};
    for (QWidget* part : view.panel()->findChildren<QWidget*>()) {
        if (qobject_cast<PanelCard*>(part) || qobject_cast<SliderRow*>(part) || qobject_cast<AdvancedRows*>(part))
            places.emplace_back(part->mapTo(view.panel(), QPoint()), part->size());
    }
    return places;
}

TEST(InspectorPanel, HoldingAltKeepsEveryCardAndRowInPlace) {
    InspectorFixture f;
    f.settings.set(InspectorView::stretchAdvancedKey, true);
    f.open(InspectorFixture::ghsStarless());
    struct AltReleased {
        ~AltReleased() { ModifierKeys::shared().setOptionHeld(false); }
    } release;
    for (const int width : {InspectorView::minimumColumnWidth, InspectorView::idealColumnWidth}) {
        SCOPED_TRACE(width);
        InspectorView view(*f.model);
        view.resize(width, 900);
        view.show();
        QCoreApplication::processEvents();
        const std::vector<QRect> before = panelGeometry(view);
        ModifierKeys::shared().setOptionHeld(true);
        QCoreApplication::processEvents();
        SliderRow* black = view.sliderRow("blackLevel");
        ASSERT_NE(black, nullptr);
        EXPECT_EQ(black->labelText(), "Reset Black Point");
        EXPECT_EQ(panelGeometry(view), before);
        EXPECT_LE(view.panel()->width(), view.scrollArea()->viewport()->width());
        ModifierKeys::shared().setOptionHeld(false);
        QCoreApplication::processEvents();
        EXPECT_EQ(panelGeometry(view), before);
    }
}

// ---- What the panel shows belongs to the document on screen ----

// A value typed after the first development was stopped is the user's: the
// automatic tone of the starting recipe, when that development lands at last,
// leaves it and adds no silent change beside the user's own undo step.
TEST(InspectorPanel, AValueTypedBeforeTheFirstDevelopmentLandsIsKept) {
    InspectorFixture f;  // the master has no recipe of its own: it gets the starting one
    QUndoStack undo;
    AppModel& model = *f.model;
    model.undoStack = &undo;
    f.fake->autoBlackLevels.setFallback(0.07);
    InspectorView view(model);
    present(view);

    f.fake->buildRuns.push_back({});  // the first development stays under way until stopped
    model.open(f.master);
    ASSERT_TRUE(waitUntil([&] { return f.fake->openBuildRuns() == 1; }));
    ASSERT_TRUE(model.autoToneOnFirstChain());
    const double starting = model.recipe().skyTarget;
    model.cancelChain();  // what Escape does
    ASSERT_TRUE(waitUntil([&] { return model.phase().kind == Phase::Kind::failed; }));
    ASSERT_TRUE(view.panelEnabled());

    QLineEdit* field = view.sliderRow("skyTarget")->field();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "0.22");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(model.recipe().skyTarget, 0.22);
    ASSERT_NE(starting, 0.22);
    f.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return model.chainCompletions() > 0 && model.phase() == Phase::ready(); }));
    testing::ScriptedWindowModel::settle();

    EXPECT_EQ(model.recipe().skyTarget, 0.22);
    EXPECT_EQ(field->text(), "0.22");
    EXPECT_EQ(undo.count(), 1);
    EXPECT_TRUE(f.fake->autoBlackLevelRecipes.empty());
    EXPECT_FALSE(model.autoToneOnFirstChain());
    // Without an edit the same landing tones the starting recipe (the tone is not simply gone).
    InspectorFixture untouched;
    untouched.fake->autoBlackLevels.setFallback(0.07);
    untouched.model->open(untouched.master);
    ASSERT_TRUE(waitUntil([&] { return untouched.model->recipe().blackLevel == 0.07; }));
    EXPECT_EQ(untouched.model->recipe().skyTarget, 0.2);
}

// Escape gives up a typed number: the field shows the value in force again and
// the next click elsewhere applies nothing. A value set from elsewhere while a
// number is being typed (the automatic tone, say) takes the field over.
TEST(InspectorPanel, TheNumberFieldShowsTheValueInForceAfterEscapeAndOutsideChanges) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    present(view);
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    SliderRow* contrast = view.sliderRow("contrast");
    SliderRow* black = view.sliderRow("blackLevel");
    ASSERT_NE(contrast, nullptr);
    ASSERT_NE(black, nullptr);
    const int step = contrast->slider()->value();

    contrast->field()->setFocus();
    contrast->field()->selectAll();
    QTest::keyClicks(contrast->field(), "1.50");
    QTest::keyClick(contrast->field(), Qt::Key_Escape);
    EXPECT_EQ(contrast->field()->text(), "1.00");
    EXPECT_EQ(contrast->field()->palette().color(QPalette::Text),
              LegibleText::legible(Panel::secondary(contrast->palette()), contrast->palette()));
    EXPECT_EQ(contrast->slider()->value(), step);
    black->field()->setFocus();  // the next click elsewhere
    QCoreApplication::processEvents();
    EXPECT_EQ(f.model->recipe().contrast, 1.0);
    EXPECT_EQ(contrast->field()->text(), "1.00");

    black->field()->selectAll();
    QTest::keyClicks(black->field(), "0.04");
    ASSERT_TRUE(black->field()->isModified());
    Recipe toned = f.model->recipe();
    toned.blackLevel = 0.06;
    f.model->setRecipe(toned);
    EXPECT_EQ(black->field()->text(), "0.06");
    contrast->field()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.model->recipe().blackLevel, 0.06);
    EXPECT_EQ(black->field()->text(), "0.06");
}

// While the starting tone is measured on the first landed run, the Stretch
// card says so and the rows the tone will set wait for it; they take the
// toned values when it lands.
TEST(InspectorPanel, TheStartingToneIsShownWhileItIsMeasured) {
    InspectorFixture f;  // the master has no recipe of its own: it gets the starting one
    f.fake->autoBlackLevels.hold();
    f.fake->autoBlackLevels.setFallback(0.06);
    InspectorView view(*f.model);
    present(view);
    f.model->open(f.master);
    ASSERT_TRUE(waitUntil([&] { return f.model->measuringStartingTone(); }));
    ASSERT_TRUE(view.panelEnabled());
    SliderRow* sky = view.sliderRow("skyTarget");
    SliderRow* black = view.sliderRow("blackLevel");
    EXPECT_FALSE(view.toneSpinner()->isHidden());
    EXPECT_EQ(view.clipCaptionLabel()->text(), QString::fromUtf8(InspectorView::measuringToneText));
    for (QWidget* waiting : {static_cast<QWidget*>(sky), static_cast<QWidget*>(black),
                             static_cast<QWidget*>(view.histogram()), static_cast<QWidget*>(view.autoButton())})
        EXPECT_FALSE(waiting->isEnabled()) << waiting->metaObject()->className();
    EXPECT_TRUE(view.sliderRow("contrast")->isEnabled());
    testing::saveScreenshot(view, "inspector-measuring-the-starting-tone");

    f.fake->autoBlackLevels.release();
    ASSERT_TRUE(waitUntil([&] { return !f.model->measuringStartingTone(); }));
    EXPECT_EQ(f.model->recipe().blackLevel, 0.06);
    EXPECT_TRUE(view.toneSpinner()->isHidden());
    EXPECT_EQ(view.clipCaptionLabel()->text(), view.clipCaption());
    EXPECT_TRUE(sky->isEnabled());
    EXPECT_TRUE(black->isEnabled());
    EXPECT_EQ(black->field()->text(), "0.06");
    EXPECT_EQ(sky->field()->text(), "0.20");
}

// "By hand" chosen while the run that turns gradient removal on is still
// landing (its sample report is in, the recipe not yet updated): the editor
// cannot open at once, so it opens as soon as the run has landed.
TEST(InspectorPanel, ByHandWhileARunIsInFlightOpensTheEditorWhenItLands) {
    InspectorFixture f;
    f.open(Recipe());
    AppModel& model = *f.model;
    InspectorView view(model);
    present(view);
    GradientRemover::SampleReport report;
    report.boxes.push_back({CropRect{0, 0, 500, 400}, GradientRemover::SampleStatus::sky,
                            GradientRemover::SampleStatus::sky});
    f.fake->sampleReports.setFallback(report);

    f.fake->buildRuns.push_back({});  // held open until it is told to land
    Q_EMIT view.skyGradientPicker()->activated(1);  // Automatic
    f.clock.advance(AppModel::processChoicePause);
    ASSERT_TRUE(waitUntil([&] { return f.fake->openBuildRuns() == 1; }));
    f.fake->builtRegions.hold();
    f.fake->yieldBuild(PipelineService::Event{PipelineService::Event::Done{f.fake->buildRecipes.back()}});
    ASSERT_TRUE(waitUntil([&] { return f.fake->builtRegions.heldCount() == 1; }));
    ASSERT_TRUE(model.skySampleReport());
    ASSERT_FALSE(model.recipe().removeGradient);
    ASSERT_TRUE(view.panelEnabled());

    Q_EMIT view.skyGradientPicker()->activated(2);  // By hand
    f.fake->builtRegions.release();
    ASSERT_TRUE(waitUntil([&] { return !model.buildRunning(); }));
    testing::ScriptedWindowModel::settle();
    ASSERT_TRUE(model.skyMaskSession());
    EXPECT_TRUE(model.skyMaskSession()->byHand());
    EXPECT_TRUE(model.recipe().removeGradient);
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "By hand");
    EXPECT_FALSE(view.panelEnabled());
}

// "Off" starts a processing run; "By hand" chosen while it is under way is
// the user's newer choice. When the Off run lands first, the choice stays:
// removal runs again after the pause and the editor opens, by hand, once
// that run has landed.
TEST(InspectorPanel, ByHandChosenWhileAnOffRunIsUnderWayOpensTheEditorAfterIt) {
    InspectorFixture f;
    GradientRemover::SampleReport report;
    report.boxes.push_back({CropRect{0, 0, 500, 400}, GradientRemover::SampleStatus::sky,
                            GradientRemover::SampleStatus::sky});
    f.fake->sampleReports.setFallback(report);
    Recipe removing;
    removing.removeGradient = true;
    f.open(removing);
    AppModel& model = *f.model;
    ASSERT_TRUE(model.skySampleReport());
    InspectorView view(model);
    present(view);

    // The Off run fits the sky anew and reports no samples, then stays under way.
    f.fake->buildRuns.push_back({PipelineService::Event{PipelineService::Event::SkySamples{std::nullopt}}});
    Q_EMIT view.skyGradientPicker()->activated(0);  // Off
    f.clock.advance(AppModel::processChoicePause);
    ASSERT_TRUE(waitUntil([&] { return f.fake->openBuildRuns() == 1; }));
    testing::ScriptedWindowModel::settle();
    ASSERT_FALSE(model.skySampleReport());
    ASSERT_TRUE(view.panelEnabled());

    Q_EMIT view.skyGradientPicker()->activated(2);  // By hand
    ASSERT_TRUE(model.processDraft().removeGradient);
    f.fake->sampleReports.reply(std::nullopt);  // what the Off run leaves
    f.fake->yieldBuild(PipelineService::Event{PipelineService::Event::Done{f.fake->buildRecipes.back()}});
    ASSERT_TRUE(waitUntil([&] { return !model.buildRunning(); }));
    testing::ScriptedWindowModel::settle();
    EXPECT_FALSE(model.recipe().removeGradient);  // the Off run landed
    EXPECT_TRUE(model.processDraft().removeGradient);
    EXPECT_NE(view.skyGradientPicker()->currentText(), "Off");

    const std::size_t builds = f.fake->buildRecipes.size();
    f.clock.advance(AppModel::processChoicePause);
    ASSERT_TRUE(waitUntil([&] { return f.fake->buildRecipes.size() > builds && !model.buildRunning(); }));
    testing::ScriptedWindowModel::settle();
    EXPECT_TRUE(f.fake->buildRecipes.back().removeGradient);
    EXPECT_TRUE(model.recipe().removeGradient);
    ASSERT_TRUE(model.skyMaskSession());
    EXPECT_TRUE(model.skyMaskSession()->byHand());
    EXPECT_EQ(view.skyGradientPicker()->currentText(), "By hand");
}

// While the next master is read, the model still holds the recipe of the one
// left: the column shows none of it, and shows the new one's once it is in place.
TEST(InspectorPanel, WhileTheNextMasterIsReadNoSettingsOfTheOneLeftShow) {
    InspectorFixture f;
    Recipe first = InspectorFixture::ghsStarless();
    first.contrast = 1.7;
    f.open(first);
    AppModel& model = *f.model;
    InspectorView view(model);
    present(view, 600);
    ASSERT_TRUE(view.showsPanel());

    const fs::path next = f.dir / "M81.tiff";
    velnor::test::writeFile(next, "II*\0 master");
    Recipe().write(Recipe::sidecarURL(next));
    f.fake->opens.hold();
    model.open(next);
    QCoreApplication::processEvents();
    ASSERT_EQ(model.phase(), Phase::loading());
    ASSERT_EQ(model.recipe().contrast, 1.7);  // the model's recipe is still the one left
    EXPECT_FALSE(view.showsPanel());
    EXPECT_TRUE(view.emptyState()->isVisible());
    testing::saveScreenshot(view, "inspector-reading-master");

    f.fake->opens.release();
    ASSERT_TRUE(waitUntil([&] { return model.isDocumentOpen(); }));
    EXPECT_TRUE(view.showsPanel());
    EXPECT_EQ(view.sliderRow("contrast")->field()->text().toDouble(), Recipe().contrast);
}

// Folding a card that makes the column fit leaves its chevron where it was,
// under the pointer, so a second click unfolds it again.
TEST(InspectorPanel, FoldingACardLeavesItsChevronUnderThePointer) {
    InspectorFixture f;
    f.open(InspectorFixture::ghsStarless());
    InspectorView view(*f.model);
    view.resize(InspectorView::idealColumnWidth, 600);
    view.show();
    QCoreApplication::processEvents();
    PanelCard* card = view.stretchCard();
    // A view just shorter than the column, so that folding the Stretch card makes it fit.
    const int tall = view.panel()->sizeHint().height();
    view.resize(InspectorView::idealColumnWidth, tall - 40);
    testing::ScriptedWindowModel::settle();
    QScrollBar* bar = view.scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    Chevron* chevron = card->chevron();
    const QPoint before = chevron->mapToGlobal(chevron->rect().center());
    QTest::mouseClick(chevron, Qt::LeftButton, {}, chevron->rect().center());
    testing::ScriptedWindowModel::settle();
    ASSERT_FALSE(card->isExpanded());
    ASSERT_EQ(bar->maximum(), 0);  // the column fits now
    EXPECT_EQ(chevron->mapToGlobal(chevron->rect().center()), before);
    testing::saveScreenshot(view, "inspector-folded-stretch-card");

    // The second click lands on the chevron again and opens the card.
    QWidget* under = view.childAt(view.mapFromGlobal(before));
    ASSERT_EQ(under, chevron);
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFromGlobal(before));
    EXPECT_TRUE(card->isExpanded());
}

// Folding a card with the column scrolled to its foot leaves the header where
// it was, under the pointer: the column keeps room below its last card until
// that room is scrolled out of view, and a second click opens the card again.
TEST(InspectorPanel, FoldingACardAtTheFootOfTheColumnKeepsItsHeaderUnderThePointer) {
    // The column folded is still taller than the view, or (a tall window) it is shorter than the view.
    for (const bool shorterThanTheView : {false, true}) {
        SCOPED_TRACE(shorterThanTheView ? "shorter than the view once folded" : "taller than the view once folded");
        InspectorFixture f;
        // With the Process card and the Advanced group folded the tall window still fits on the screen.
        f.settings.set(InspectorView::stretchAdvancedKey, !shorterThanTheView);
        f.settings.set(InspectorView::processExpandedKey, !shorterThanTheView);
        f.open(InspectorFixture::ghsStarless());
        InspectorView view(*f.model);
        view.resize(InspectorView::idealColumnWidth, 500);
        view.show();
        testing::ScriptedWindowModel::settle();
        PanelCard* card = view.colorCard();
        ASSERT_TRUE(card->isExpanded());
        if (shorterThanTheView) {
            // The viewport half a folded body shorter than the column.
            const int column = view.panel()->sizeHint().height();
            const int shown = view.scrollArea()->viewport()->height();
            view.resize(InspectorView::idealColumnWidth, view.height() + column - card->body()->height() / 2 - shown);
            testing::ScriptedWindowModel::settle();
        }
        QScrollBar* bar = view.scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum());
        testing::ScriptedWindowModel::settle();
        ASSERT_GT(bar->value(), 0);
        ASSERT_GT(card->body()->height(), 100);  // more than the room the column has below its foot
        Chevron* chevron = card->chevron();
        const QPoint before = chevron->mapToGlobal(chevron->rect().center());
        ASSERT_TRUE(view.rect().contains(view.mapFromGlobal(before)));
        // Grabbed as it stands: a screenshot of the view would fit the view to its contents.
        if (!shorterThanTheView) testing::saveScreenshot(view.grab().toImage(), "inspector-color-card-at-the-foot");

        QTest::mouseClick(chevron, Qt::LeftButton, {}, chevron->rect().center());
        testing::ScriptedWindowModel::settle();
        ASSERT_FALSE(card->isExpanded());
        EXPECT_EQ(chevron->mapToGlobal(chevron->rect().center()), before);
        EXPECT_GT(view.footRoom(), 0);
        testing::saveScreenshot(view.grab().toImage(), shorterThanTheView
                                                           ? "inspector-folded-color-card-at-the-foot-tall-window"
                                                           : "inspector-folded-color-card-at-the-foot");

        QWidget* under = view.childAt(view.mapFromGlobal(before));
        ASSERT_EQ(under, chevron);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFromGlobal(before));
        testing::ScriptedWindowModel::settle();
        EXPECT_TRUE(card->isExpanded());
        EXPECT_EQ(chevron->mapToGlobal(chevron->rect().center()), before);
        // Grown back into view, the card fills the room it left.
        ASSERT_TRUE(waitUntil([&] { return card->body()->maximumHeight() == QWIDGETSIZE_MAX; }));
        testing::ScriptedWindowModel::settle();
        EXPECT_EQ(chevron->mapToGlobal(chevron->rect().center()), before);
        EXPECT_EQ(view.footRoom(), 0);

        // Folded again and scrolled up: the room below goes as it leaves the view, and nothing moves meanwhile.
        QTest::mouseClick(chevron, Qt::LeftButton, {}, chevron->rect().center());
        testing::ScriptedWindowModel::settle();
        ASSERT_GT(view.footRoom(), 0);
        while (bar->value() > 0) {
            const int value = bar->value();
            const int top = card->header()->mapToGlobal(QPoint(0, 0)).y();
            bar->setValue(value - 20);
            testing::ScriptedWindowModel::settle();
            ASSERT_EQ(card->header()->mapToGlobal(QPoint(0, 0)).y() - top, value - bar->value()) << value;
        }
        EXPECT_EQ(view.footRoom(), 0);
    }
}

// The adjust inspector in both appearances, the Stretch card's Advanced group open and then folded, and the
// Crop card switched off: the cards' and the group's headers, chevrons and bodies as the user sees them.
TEST(InspectorPanel, CardsAndTheAdvancedGroupInBothAppearances) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        InspectorFixture f;
        f.settings.set(InspectorView::stretchAdvancedKey, true);
        f.open(InspectorFixture::ghsStarless());
        InspectorView view(*f.model);
        view.setPalette(testing::inspectorPalette(dark));
        present(view);
        const std::string look = dark ? "dark" : "light";
        AdvancedRows* group = view.advancedRows();
        ASSERT_NE(group, nullptr);
        EXPECT_TRUE(group->isExpanded());
        EXPECT_TRUE(group->chevron()->isOpen());
        EXPECT_FALSE(group->body()->isHidden());
        EXPECT_FALSE(view.cropCard()->isOn());
        testing::saveScreenshot(view, "inspector-cards-advanced-open-" + look);

        QTest::mouseClick(group->header(), Qt::LeftButton, {}, QPoint(group->header()->width() - 5, 5));
        testing::ScriptedWindowModel::settle();
        EXPECT_FALSE(group->isExpanded());
        EXPECT_FALSE(group->chevron()->isOpen());
        EXPECT_TRUE(group->body()->isHidden());
        EXPECT_EQ(f.settings.boolean(InspectorView::stretchAdvancedKey), false);
        testing::saveScreenshot(view, "inspector-cards-advanced-folded-" + look);
    }
}

}  // namespace

}  // namespace velnor::app
