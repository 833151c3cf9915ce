// The mouse wheel over the two inspector columns scrolls them: no slider or picker changes, even after a click
// gave it the focus, and a number field takes the wheel only while its text is being edited.

#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSpinBox>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/inspector/AdjustColumn.hpp"
#include "app/model/AppModel.hpp"
#include "app/pipeline/ProcessTools.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackInspectorView.hpp"
#include "app/workspace/StackSettingCards.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// One notch of the wheel over the middle of `target`, as the window system delivers it.
void wheelOver(QWidget* target, int angle) {
    const QPointF local = QRectF(target->rect()).center();
    QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::instance()->notify(target, &event);
    QApplication::processEvents();
}

/// What the wheel may edit: the control's own value.
std::string controlValue(QWidget* control) {
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) return std::to_string(slider->value());
    if (auto* box = qobject_cast<QComboBox*>(control)) return std::to_string(box->currentIndex());
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) return spin->text().toStdString();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text().toStdString();
    return {};
}

/// The wheel's direction in which `control` can still change: up (positive) unless it is at its top.
int editingAngle(QWidget* control) {
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) return slider->value() < slider->maximum() ? 120 : -120;
    if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentIndex() > 0 ? 120 : -120;
    return 120;
}

/// The sliders, number fields and pickers of a column that show now.
std::vector<QWidget*> shownControls(QWidget* column) {
    std::vector<QWidget*> controls;
    for (QWidget* widget : column->findChildren<QWidget*>()) {
        const bool editing = (qobject_cast<QAbstractSlider*>(widget) && !qobject_cast<QScrollBar*>(widget)) ||
                             qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
                             qobject_cast<QLineEdit*>(widget);
        if (editing && widget->isVisibleTo(column->window())) controls.push_back(widget);
    }
    return controls;
}

/// A column, the scroll area whose content it scrolls, and what its models hold.
struct Column {
    std::string name;
    QWidget* view;
    QScrollArea* scroll;
    std::function<std::string()> modelState;
};

/// Both inspectors in short windows, so that their columns scroll: the adjust
/// inspector on a GHS master with separated stars (every row shown) and the
/// stacking inspector on two lights with trimming on.
struct Columns : testing::ScriptedWindowModel {
    testing::ModelFixture stack;
    SensorChoice sensor;
    QWidget adjustWindow;
    QWidget stackWindow;
    InspectorView* adjust = nullptr;
    StackInspectorView* stacking = nullptr;

    Columns() {
        fake->masterSizes.setFallback(PipelineService::Size{1000, 800});
        fake->megapixels.setFallback(0.8);
        scriptPicture(400, 300, testing::solid(100, 75, Qt::darkBlue), 4, 7);
        settings.set(InspectorView::stretchAdvancedKey, true);
        model = makeModel();
        const fs::path master = dir / "M42.tiff";
        velnor::test::writeFile(master, "II*\0 master");
        Recipe recipe;
        recipe.stretchMode = StretchMode::ghs;
        recipe.starless = true;
        recipe.palette = Palette::hubble;
        recipe.write(Recipe::sidecarURL(master));
        openAndLand(master);

        adjust = new InspectorView(*model, &adjustWindow);
        adjust->setGeometry(0, 0, InspectorView::idealColumnWidth, 360);
        adjustWindow.resize(InspectorView::idealColumnWidth, 360);
        const fs::path night = dir / "night";
        stack.model->setFrames({testing::row(night / "a.fits"), testing::row(night / "b.fits")});
        stacking = new StackInspectorView(*stack.model, sensor, &stackWindow);
        stacking->setGeometry(0, 0, StackInspectorView::idealColumnWidth, 420);
        stackWindow.resize(StackInspectorView::idealColumnWidth, 420);
        for (QWidget* window : {&adjustWindow, &stackWindow}) window->show();
        settle();
    }

    std::vector<Column> columns() {
        return {
            {"adjust", adjust, adjust->scrollArea(),
             [this] {
                 const ProcessSettings& draft = model->processDraft();
                 std::ostringstream state;
                 state << model->recipe().toJSON().dump() << draft.removeGradient << draft.starless
                       << draft.starDefinition << draft.denoiseStrength.value_or(-1) << draft.sharpenAmount.value_or(-1)
                       << model->skyMaskByHand() << (model->skyMaskSession() != nullptr);
                 return state.str();
             }},
            {"stacking", stacking, stacking->settingsArea(),
             [this] {
                 std::ostringstream state;
                 state << stack.model->autoCropCoverage() << stack.model->autoCrop()
                       << (stack.model->frameSort().isCapture() ? -1 : static_cast<int>(*stack.model->frameSort().metricValue)) << sensor.value() << stack.undo.count();
                 return state.str();
             }},
        };
    }
};

/// Makes `window` the active one with no widget in it focused.
void activateWithoutFocus(QWidget* window) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    QApplication::processEvents();
}

TEST(InspectorWheel, ScrollsTheColumnPastEverySliderFieldAndPicker) {
    Columns c;
    for (Column& column : c.columns()) {
        const std::vector<QWidget*> controls = shownControls(column.view);
        // The adjust column holds sliders, number fields and pickers; the stacking one the coverage row and the
        // sensor picker.
        std::string names;
        for (QWidget* control : controls) names += std::string(control->metaObject()->className()) + " " + control->accessibleName().toStdString() + "; ";
        ASSERT_GE(controls.size(), column.name == "adjust" ? 25u : 3u) << column.name << ": " << names;
        QScrollBar* bar = column.scroll->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << column.name << " does not scroll";
        activateWithoutFocus(column.view->window());
        for (QWidget* control : controls) {
            const std::string what = column.name + " " + control->metaObject()->className() + " " +
                                     control->accessibleName().toStdString();
            const bool inScroll = column.scroll->widget()->isAncestorOf(control);
            if (inScroll) column.scroll->ensureWidgetVisible(control, 0, 40);
            QApplication::processEvents();
            const std::string state = column.modelState();
            const std::string value = controlValue(control);
            const int scrolled = bar->value();
            // Towards where the column can still scroll.
            wheelOver(control, scrolled > 0 ? 120 : -120);
            EXPECT_EQ(controlValue(control), value) << what;
            EXPECT_EQ(column.modelState(), state) << what;
            EXPECT_FALSE(control->hasFocus()) << what << ": the wheel gave it the focus";
            if (inScroll) {
                EXPECT_NE(bar->value(), scrolled) << what << ": the column did not scroll";
            }
        }
    }
}

/// Clicks `control` as the user does: a slider on its knob, a picker to open its list, which Escape closes again.
void clickControl(QWidget* control) {
    QPoint place = control->rect().center();
    if (auto* slider = qobject_cast<QSlider*>(control)) {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        option.subControls = QStyle::SC_All;
        place = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
    }
    QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, place);
    QApplication::processEvents();
    if (auto* box = qobject_cast<QComboBox*>(control)) {
        box->hidePopup();
        QApplication::processEvents();
    }
}

TEST(InspectorWheel, AClickedSliderOrPickerLeavesTheWheelToTheColumn) {
    Columns c;
    for (Column& column : c.columns()) {
        std::vector<QWidget*> controls;
        for (QWidget* shown : shownControls(column.view))
            if (qobject_cast<QSlider*>(shown) || qobject_cast<QComboBox*>(shown)) controls.push_back(shown);
        ASSERT_GE(controls.size(), column.name == "adjust" ? 12u : 2u) << column.name;
        QScrollBar* bar = column.scroll->verticalScrollBar();
        for (QWidget* control : controls) {
            const std::string what = column.name + " " + control->metaObject()->className() + " " +
                                     control->accessibleName().toStdString();
            SCOPED_TRACE(what);
            // A run that an earlier control started lands first.
            ASSERT_TRUE(testing::waitUntil([&] {
                c.clock.advance(std::chrono::seconds(1));
                return c.model->phase() == AppModel::Phase::ready() && c.adjust->panelEnabled();
            }));
            activateWithoutFocus(column.view->window());
            const bool inScroll = column.scroll->widget()->isAncestorOf(control);
            if (inScroll) column.scroll->ensureWidgetVisible(control, 0, 40);
            QApplication::processEvents();
            if (!control->isEnabled()) continue;  // a choice this master does not offer
            clickControl(control);
            ASSERT_TRUE(control->hasFocus()) << "the click did not give it the focus";
            const std::string value = controlValue(control);
            const std::string state = column.modelState();
            const int scrolled = bar->value();
            // Towards where the control could still change, which the column must take instead.
            const int angle = editingAngle(control);
            const bool canScroll = angle > 0 ? scrolled > bar->minimum() : scrolled < bar->maximum();
            wheelOver(control, angle);
            EXPECT_EQ(controlValue(control), value) << "the wheel edited it";
            EXPECT_EQ(column.modelState(), state) << "the wheel reached the model";
            if (inScroll && canScroll) {
                EXPECT_NE(bar->value(), scrolled) << "the column did not scroll";
            }
        }
    }
}

}  // namespace
}  // namespace velnor::app
