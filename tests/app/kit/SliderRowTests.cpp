/*
 * Exercises a row that ties a slider and a number field to one value, and the shared tracker of
 * modifier keys that its reset gesture relies on. RowFixture binds a row to a plain double and
 * logs the drag reports with the value at each, so that tests can check the order of writes and
 * reports. The Alt state lives in ModifierKeys::shared() and outlives a test, so the tests that
 * change it clear it again, through AltReleased or by hand. The default locale is shared in the
 * same way and is restored by the test that sets it.
 */
#include "app/kit/LegibleText.hpp"
#include "app/kit/SliderRow.hpp"

#include <QAction>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/CaptionLabel.hpp"
#include "app/ground/KeyboardModifiers.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/HelpPopover.hpp"

namespace velnor::app {
namespace {

using Report = std::pair<bool, std::string>;

// Asks the style where the knob is, in slider coordinates. The option is filled by hand because
// QSlider::initStyleOption is protected. Drags have to start on the knob, since a press on the
// groove would move the slider in a way that depends on the style.
QPoint handleCentre(QSlider* slider) {
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    // The minimum is at the left end, so a move to the right raises the value.
    option.upsideDown = false;
    option.subControls = QStyle::SC_All;
    return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
}

/// A row shown in a window, with its value and its drag reports.
struct RowFixture {
    // Declared before the row, whose binding refers to it: it is initialised first and destroyed
    // last. The callback below captures this, so a fixture must stay where it was built.
    double value;
    std::vector<Report> reports;
    std::vector<double> valueAtReport;
    SliderRow row;

    RowFixture(const ParameterDescriptor& descriptor, double start, bool commitsOnRelease)
        : value(start), row(descriptor, Binding<double>::to(value), commitsOnRelease) {
        row.setSliderGestureChanged([this](bool active, const std::string& key) {
            reports.emplace_back(active, key);
            // Recorded in step with reports, so the same index in both describes one report.
            valueAtReport.push_back(value);
        });
        row.resize(320, row.sizeHint().height());
        row.show();
        // Gives the slider its final geometry before a test asks for the knob's position.
        QApplication::processEvents();
    }
};

struct AltReleased {
    // Runs at the end of the scope, even when a failed ASSERT leaves the test early. Declared
    // first in a test, it is destroyed last, after the row.
    ~AltReleased() { ModifierKeys::shared().setOptionHeld(false); }
};

TEST(SliderRow, DragReportsBeginAndEndAndWritesAsItsModeSays) {
    for (bool commitsOnRelease : {true, false}) {
        SCOPED_TRACE(commitsOnRelease ? "commit on release" : "plain");
        RowFixture f(ParameterDescriptor::contrast(), 1.0, commitsOnRelease);
        QSlider* slider = f.row.slider();
        const QPoint start = handleCentre(slider);
        QTest::mousePress(slider, Qt::LeftButton, {}, start);
        ASSERT_TRUE(f.row.knobHeld());
        QTest::mouseMove(slider, start + QPoint(40, 0));
        QTest::mouseMove(slider, start + QPoint(60, 0));
        if (commitsOnRelease) {
            // While the knob is held, the bound value stays at 1.0 and the dragged one lives in
            // the draft. The field keeps showing the bound value.
            EXPECT_EQ(f.value, 1.0);
            ASSERT_TRUE(f.row.draft().has_value());
            EXPECT_GT(*f.row.draft(), 1.0);
            EXPECT_EQ(f.row.field()->text(), QStringLiteral("1.00"));
        } else {
            // In plain mode the moves write straight through, so there is no draft to keep.
            EXPECT_GT(f.value, 1.0);
            EXPECT_FALSE(f.row.draft().has_value());
        }
        // Has to be read before the release, which clears the draft.
        const double dragged = commitsOnRelease ? *f.row.draft() : f.value;
        QTest::mouseRelease(slider, Qt::LeftButton, {}, start + QPoint(60, 0));
        EXPECT_FALSE(f.row.knobHeld());
        EXPECT_FALSE(f.row.draft().has_value());
        // The release happens where the last move ended, so it must store exactly the value
        // reached by then.
        EXPECT_DOUBLE_EQ(f.value, dragged);
        EXPECT_LE(f.value, ParameterDescriptor::contrast().range.upperBound);
        // One report for the press and one for the release; the two moves in between add none.
        ASSERT_EQ(f.reports.size(), 2u);
        EXPECT_EQ(f.reports[0], Report(true, "contrast"));
        EXPECT_EQ(f.reports[1], Report(false, "contrast"));
        // The value is in the recipe before the end of the drag is reported.
        EXPECT_DOUBLE_EQ(f.valueAtReport[1], dragged);
        EXPECT_EQ(f.row.field()->text(), QLocale().toString(f.value, 'f', 2));
    }
}

TEST(SliderRow, NumberFieldUsesTheUsersLocaleAndRefusesWhatIsNotAFiniteNumber) {
    // A default-constructed QLocale is a copy of the current default, which is put back after the
    // loop. The loop uses only EXPECT, so a failing case cannot skip that.
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    struct Case {
        const char* typed;
        double expected;
        const char* shown;
    };
    const Case cases[] = {
        {"0,35", 0.35, "0,35"},
        {"nan", 0.20, "0,20"},
        {"inf", 0.20, "0,20"},
        {"", 0.20, "0,20"},
        {"zwei", 0.20, "0,20"},
        {"3", 3.0, "3,00"},  // outside the range, written as typed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Built anew for each case and after the locale change, so every case starts from 0.20
        // shown with a decimal comma.
        RowFixture f(ParameterDescriptor::blackLevel(), 0.20, false);
        EXPECT_EQ(f.row.field()->text(), QStringLiteral("0,20"));
        f.row.field()->setFocus();
        f.row.field()->selectAll();
        // Removes the selected text first. For the empty case nothing is typed afterwards, so
        // Return commits an empty field.
        QTest::keyClick(f.row.field(), Qt::Key_Backspace);
        QTest::keyClicks(f.row.field(), QString::fromUtf8(c.typed));
        QTest::keyClick(f.row.field(), Qt::Key_Return);
        // Refused input leaves the value at 0.20, and the field goes back to showing it instead of
        // what was typed.
        EXPECT_DOUBLE_EQ(f.value, c.expected);
        EXPECT_EQ(f.row.field()->text(), QString::fromUtf8(c.shown));
        // Typing a number is not a drag, so the gesture callback stays silent.
        EXPECT_TRUE(f.reports.empty());
    }
    QLocale::setDefault(before);
}

TEST(SliderRow, FieldIsSecondaryAtTheDefaultAndPrimaryOtherwise) {
    // Contrast has its default at 1.0 and black level at 0.0, so the first row is unchanged and
    // the second is not.
    RowFixture atDefault(ParameterDescriptor::contrast(), 1.0, false);
    RowFixture changed(ParameterDescriptor::blackLevel(), 0.20, false);
    const QPalette& palette = atDefault.row.palette();
    EXPECT_EQ(atDefault.row.field()->text(), QStringLiteral("1.00"));
    // Each tone as legible as text must be on the inspector.
    EXPECT_EQ(atDefault.row.field()->palette().color(QPalette::Text),
              LegibleText::legible(Panel::secondary(palette), palette));
    EXPECT_EQ(changed.row.field()->text(), QStringLiteral("0.20"));
    EXPECT_EQ(changed.row.field()->palette().color(QPalette::Text), LegibleText::legible(Panel::primary(palette), palette));
    EXPECT_EQ(atDefault.row.unitLabel(), nullptr);
    EXPECT_EQ(atDefault.row.helpButton()->detail(), QStringLiteral("--contrast"));
}

TEST(SliderRow, FieldToneIsWorkedOutPerColourGroupSoADisabledRefreshDoesNotStick) {
    // Combines a changed or default value with a refresh made while the row is enabled or
    // disabled. The last field tells which tone must show once the row is enabled.
    struct Case {
        const char* name;
        double value;
        bool refreshedWhileDisabled;
        bool primary;
    };
    const Case cases[] = {
        {"changed while enabled", 0.07, false, true},
        {"changed while disabled", 0.07, true, true},
        {"default while disabled", 0.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        double value = 0.0;
        // A child of the panel, so it is disabled and enabled along with it.
        auto* row = new SliderRow(ParameterDescriptor::blackLevel(), Binding<double>::to(value), false, std::nullopt,
                                  {}, &panel);
        row->resize(320, row->sizeHint().height());
        panel.show();
        QApplication::processEvents();
        panel.setEnabled(!c.refreshedWhileDisabled);
        // Writing the variable directly does not tell the row, so refresh() has to follow.
        value = c.value;
        row->refresh();
        // While disabled the field shows the palette's disabled text.
        if (c.refreshedWhileDisabled) {
            EXPECT_EQ(row->field()->palette().color(QPalette::Text),
                      panel.palette().color(QPalette::Disabled, QPalette::WindowText));
        }
        // No refresh follows, so the right colours must already be stored for the enabled groups.
        // A colour taken from the disabled palette would still show here.
        panel.setEnabled(true);
        const QPalette& colors = panel.palette();
        const QColor expected = LegibleText::legible(c.primary ? Panel::primary(colors) : Panel::secondary(colors), colors);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            QPalette inherited = colors;
            // Panel::primary and Panel::secondary receive only a palette, so the group is chosen
            // by switching a copy's current group.
            inherited.setCurrentColorGroup(group);
            EXPECT_EQ(row->field()->palette().color(group, QPalette::Text),
                      LegibleText::legible(c.primary ? Panel::primary(inherited) : Panel::secondary(inherited),
                                           inherited, group));
        }
        EXPECT_EQ(row->field()->palette().color(QPalette::Text), expected);
    }
}

TEST(SliderRow, OptionAloneOffersTheResetLabel) {
    AltReleased release;
    RowFixture f(ParameterDescriptor::blackLevel(), 0.20, false);
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers others;
        const char* label;
    };
    // Option is Alt held without Ctrl and Meta; Ctrl alone is a shortcut key, which leaves the label alone.
    const Case cases[] = {
        {Qt::Key_Alt, Qt::NoModifier, "Reset Black Point"},
        {Qt::Key_Alt, Qt::ShiftModifier, "Reset Black Point"},
        {Qt::Key_Alt, Qt::ControlModifier, "Black Point"},
        {Qt::Key_Alt, Qt::MetaModifier, "Black Point"},
        {Qt::Key_Control, Qt::NoModifier, "Black Point"},
        {Qt::Key_Control, Qt::ShiftModifier, "Black Point"},
        {Qt::Key_Control, Qt::MetaModifier, "Black Point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.key << " " << c.others);
        // The label is checked while the key is down and again after its release, so each case
        // must leave the row as it found it.
        QTest::keyPress(&f.row, c.key, c.others);
        EXPECT_EQ(f.row.labelText(), QString::fromUtf8(c.label));
        QTest::keyRelease(&f.row, c.key, c.others);
        EXPECT_EQ(f.row.labelText(), QStringLiteral("Black Point"));
    }
    QTest::keyPress(&f.row, Qt::Key_Alt);
    // The reset button is offered only while Alt is held, and it has to be there before it can be
    // clicked.
    ASSERT_TRUE(f.row.resetButton()->isVisibleTo(&f.row));
    QTest::mouseClick(f.row.resetButton(), Qt::LeftButton, Qt::AltModifier);
    EXPECT_EQ(f.value, 0.0);
    QTest::keyRelease(&f.row, Qt::Key_Alt);
}

TEST(SliderRow, AClickResetsOnlyWithOptionHeldAtThatMoment) {
    AltReleased release;
    RowFixture f(ParameterDescriptor::blackLevel(), 0.20, false);
    // Keeps apart what the key events said earlier and what the click itself carries. The two
    // disagree in the stale Alt case, where the click has to win.
    struct Case {
        const char* name;
        Qt::Key held;  // pressed before the click (and released after it); Key_unknown for none
        Qt::KeyboardModifiers heldWith;
        Qt::KeyboardModifiers click;  // what the window system says is held at the click
        bool resets;
    };
    const Case cases[] = {
        {"plain click", Qt::Key_unknown, Qt::NoModifier, Qt::NoModifier, false},
        {"Ctrl+click", Qt::Key_Control, Qt::NoModifier, Qt::ControlModifier, true},
        {"Ctrl+Shift+click", Qt::Key_Control, Qt::ShiftModifier, Qt::ControlModifier | Qt::ShiftModifier, true},
        {"Ctrl+Alt+click", Qt::Key_Control, Qt::AltModifier, Qt::ControlModifier | Qt::AltModifier, false},
        {"Ctrl+Meta+click", Qt::Key_Control, Qt::MetaModifier, Qt::ControlModifier | Qt::MetaModifier, false},
        // A shortcut's key is down with Ctrl: not a gesture.
        {"Ctrl+Z held, click", Qt::Key_Z, Qt::ControlModifier, Qt::ControlModifier, false},
        // Alt's release went missing: the label still offers the reset, the click itself says no key is held.
        {"stale Alt, plain click", Qt::Key_Alt, Qt::NoModifier, Qt::NoModifier, false},
        {"Alt+click", Qt::Key_Alt, Qt::NoModifier, Qt::AltModifier, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that resets leaves 0.0 behind, so the start value is written again and the row
        // refreshed.
        f.value = 0.20;
        f.row.refresh();
        if (c.held != Qt::Key_unknown) QTest::keyPress(&f.row, c.held, c.heldWith);
        // Clicks whichever widget is showing: the reset button while the reset is offered, the
        // plain label otherwise. For example, Ctrl alone leaves the label in place, and the click
        // lands there.
        QWidget* target = f.row.resetButton()->isVisibleTo(&f.row) ? static_cast<QWidget*>(f.row.resetButton())
                                                                    : f.row.label();
        QTest::mouseClick(target, Qt::LeftButton, c.click, QPoint(4, target->height() / 2));
        EXPECT_EQ(f.value, c.resets ? 0.0 : 0.20);
        // A click without Alt has to bring back the plain label, even when a stale Alt was still
        // offering the reset just before. Clicks that carry Alt are left out of this check.
        if (!(c.click & Qt::AltModifier)) {
            EXPECT_EQ(f.row.labelText(), QStringLiteral("Black Point")) << "the click did not read the keys again";
        }
        if (c.held != Qt::Key_unknown) QTest::keyRelease(&f.row, c.held, c.heldWith);
        // Keeps the shared Alt state of one case from reaching the next.
        ModifierKeys::shared().setOptionHeld(false);
    }
}

TEST(SliderRow, AltDuringADragReportsTheDragAgain) {
    AltReleased release;
    RowFixture f(ParameterDescriptor::blackLevel(), 0.20, false);
    QSlider* slider = f.row.slider();
    const QPoint start = handleCentre(slider);
    QTest::mousePress(slider, Qt::LeftButton, {}, start);
    QTest::keyPress(&f.row, Qt::Key_Alt);
    // During a drag Alt does not turn the label into a reset offer.
    EXPECT_EQ(f.row.labelText(), QStringLiteral("Black Point"));
    QTest::keyRelease(&f.row, Qt::Key_Alt);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, start);
    // In order: the press, Alt going down, Alt coming up, and the release. Both Alt changes repeat
    // the active report, so a listener can react to the key in the middle of a drag.
    const std::vector<Report> expected = {
        {true, "blackLevel"}, {true, "blackLevel"}, {true, "blackLevel"}, {false, "blackLevel"}};
    EXPECT_EQ(f.reports, expected);
}

TEST(SliderRow, DoubleClickAndMenuRestoreTheDefaultOrRunTheRowsReset) {
    RowFixture f(ParameterDescriptor::contrast(), 1.7, true);
    // This row commits on release, yet the double click must leave the default in the bound value
    // and not in a draft.
    QTest::mouseDClick(f.row.slider(), Qt::LeftButton, {}, handleCentre(f.row.slider()));
    EXPECT_EQ(f.value, 1.0);
    // The knob has to follow the restored value as well.
    EXPECT_EQ(f.row.slider()->value(), f.row.sliderStep(1.0));

    f.value = 1.7;
    f.row.refresh();
    QAction* reset = f.row.resetToDefaultAction();
    ASSERT_TRUE(f.row.slider()->actions().contains(reset));
    EXPECT_EQ(reset->text(), QStringLiteral("Reset to Default"));
    reset->trigger();
    EXPECT_EQ(f.value, 1.0);

    double value = 0.4;
    int ownResets = 0;
    // With a reset function of its own, the row calls that and leaves the value alone, so 0.4
    // stays although the default is 0.0.
    SliderRow own(ParameterDescriptor::blackLevel(), Binding<double>::to(value), false, std::nullopt,
                  [&ownResets] { ++ownResets; });
    own.resetToDefaultAction()->trigger();
    EXPECT_EQ(ownResets, 1);
    EXPECT_EQ(value, 0.4);
}

TEST(SliderRow, SliderFollowsTheResponseCurve) {
    const ParameterDescriptor gain("gain", "Gain", "--gain", "x", 2, {0.25, 4}, 1, "Gain.",
                                   SliderResponse::logarithmic());
    double value = 1;
    SliderRow row(gain, Binding<double>::to(value));
    // On a logarithmic scale the middle of 0.25 to 4 is the square root of their product, which is
    // 1, so the knob sits at half the steps.
    EXPECT_EQ(row.slider()->value(), SliderRow::sliderSteps / 2);
    ASSERT_NE(row.unitLabel(), nullptr);
    EXPECT_EQ(row.unitLabel()->text(), QStringLiteral("x"));
    // Below the range the knob sits at the left end; the slider's ends give the range's ends.
    value = 0.1;
    row.refresh();
    EXPECT_EQ(row.slider()->value(), 0);
    EXPECT_DOUBLE_EQ(row.valueAtStep(0), 0.25);
    EXPECT_DOUBLE_EQ(row.valueAtStep(SliderRow::sliderSteps), 4);

    double black = 0.25;
    SliderRow linear(ParameterDescriptor::blackLevel(), Binding<double>::to(black));
    // On the linear scale 0.25 is halfway between 0 and 0.5, so the knob is in the middle again.
    EXPECT_EQ(linear.slider()->value(), SliderRow::sliderSteps / 2);
    EXPECT_DOUBLE_EQ(linear.valueAtStep(SliderRow::sliderSteps), 0.5);
}

TEST(SliderRow, CaptionShowsOnlyWhenGiven) {
    double value = 1;
    SliderRow row(ParameterDescriptor::contrast(), Binding<double>::to(value), false, QStringLiteral("slope 1.00"));
    row.show();
    // isHidden() tells whether the caption itself was hidden, whatever the state of its window.
    EXPECT_FALSE(row.captionLabel()->isHidden());
    row.setCaption(QStringLiteral("slope 1.20"));
    EXPECT_EQ(row.captionLabel()->text(), QStringLiteral("slope 1.20"));
    // Passing no caption hides the label, which is different from showing an empty text.
    row.setCaption(std::nullopt);
    EXPECT_TRUE(row.captionLabel()->isHidden());
}

TEST(ModifierKeys, OptionIsAltAloneAndCtrlStandsForItOnlyInGestures) {
    // The second field is the strict reading, Alt without Ctrl or Meta. The third also accepts
    // Ctrl in place of Alt, but not both together. Shift and the keypad flag change neither.
    struct Case {
        Qt::KeyboardModifiers modifiers;
        bool alone;
        bool gesture;
    };
    const Case cases[] = {
        {Qt::AltModifier, true, true},
        {Qt::AltModifier | Qt::ShiftModifier, true, true},
        {Qt::AltModifier | Qt::KeypadModifier, true, true},
        {Qt::ControlModifier, false, true},
        {Qt::ControlModifier | Qt::ShiftModifier, false, true},
        {Qt::AltModifier | Qt::ControlModifier, false, false},
        {Qt::AltModifier | Qt::MetaModifier, false, false},
        {Qt::ControlModifier | Qt::MetaModifier, false, false},
        {Qt::MetaModifier, false, false},
        {Qt::NoModifier, false, false},
        {Qt::ShiftModifier, false, false},
    };
    ModifierKeys& keys = ModifierKeys::shared();
    // Starts from a known state, because the tracker is shared with the other tests.
    keys.setOptionHeld(false);
    for (const Case& c : cases) {
        EXPECT_EQ(ModifierKeys::isOptionAlone(c.modifiers), c.alone) << c.modifiers;
        EXPECT_EQ(keys.isGestureOption(c.modifiers), c.gesture) << c.modifiers;
    }
    // With another key down, Ctrl is a shortcut, never a gesture.
    QWidget target;
    // The target is a plain widget with no tie to the tracker, so this also shows that key events
    // are noticed wherever they are sent.
    QTest::keyPress(&target, Qt::Key_E, Qt::ControlModifier);
    EXPECT_FALSE(keys.isGestureOption(Qt::ControlModifier));
    EXPECT_FALSE(keys.gestureOptionHeld());
    // The key that is down only rules out Ctrl; Alt still counts as the gesture.
    EXPECT_TRUE(keys.isGestureOption(Qt::AltModifier));
    QTest::keyRelease(&target, Qt::Key_E, Qt::ControlModifier);
    // Once the other key is up, Ctrl counts again, so releases have to be tracked as carefully as
    // presses.
    EXPECT_TRUE(keys.isGestureOption(Qt::ControlModifier));
    keys.setOptionHeld(false);
}

TEST(ModifierKeys, NotifiesOnlyOnChange) {
    AltReleased release;
    ModifierKeys& keys = ModifierKeys::shared();
    keys.setOptionHeld(false);
    int changes = 0;
    // The context object is the shared tracker, which outlives this test, so the connection would
    // not end by itself.
    const QMetaObject::Connection counting =
        QObject::connect(&keys, &ModifierKeys::optionHeldChanged, &keys, [&changes] { ++changes; });
    QWidget target;
    QTest::keyPress(&target, Qt::Key_Alt);
    EXPECT_TRUE(keys.optionHeld());
    // Shift pressed with Alt (QTest presses Alt again first) leaves Alt alone.
    QTest::keyPress(&target, Qt::Key_Shift, Qt::AltModifier);
    EXPECT_TRUE(keys.optionHeld());
    // Releasing Alt while Shift is down, then Shift.
    QTest::keyRelease(&target, Qt::Key_Alt, Qt::ShiftModifier);
    EXPECT_FALSE(keys.optionHeld());
    // One change when Alt goes down and one when it comes up. The repeated Alt press and the Shift
    // press leave the state as it was and must not notify.
    EXPECT_EQ(changes, 2);
    // The lambda refers to a local counter, so it must be disconnected before the test returns.
    QObject::disconnect(counting);
}

}  // namespace
}  // namespace velnor::app
