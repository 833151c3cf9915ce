/*
 * Ties a slider, a number field and several reset gestures to one bound value. User input is
 * converted through the descriptor and written to the binding, and refresh then reads the binding
 * back into the knob and the text, so both follow the value in force. During a drag on a
 * commit-on-release row the value waits in a draft and is written when the knob is let go. The
 * syncing flag separates knob moves made by refresh from those made by the user. The name label
 * and its reset button swap places as the modifier key changes.
 */
#include "app/kit/SliderRow.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/kit/CaptionLabel.hpp"
#include "app/ground/KeyboardModifiers.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/kit/NumberField.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/HelpPopover.hpp"

namespace velnor::app {

// The label is kept by reference and asked for its size later, so it must outlive the button. Its
// size policy is copied once, so it has to be set before this runs.
ResetLabelButton::ResetLabelButton(const QString& text, const QLabel& label, QWidget* parent)
    : QPushButton(text, parent), label_(label) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(label.sizePolicy());
}

QSize ResetLabelButton::sizeHint() const {
    const QSize place = label_.sizeHint();
    // A label 60 wide with reset text of 98 asks for 100 pixels at the label's height. The minimum
    // stays the label's own, and the text is cut short when painting if the room is smaller.
    return {std::max(place.width(), fontMetrics().horizontalAdvance(text()) + 2), place.height()};
}

QSize ResetLabelButton::minimumSizeHint() const { return label_.minimumSizeHint(); }

void ResetLabelButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (isDown()) painter.setOpacity(0.6);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown,
                          QPalette::ButtonText);
}

SliderRow::SliderRow(velnor::ParameterDescriptor descriptor, Binding<double> value, bool commitsOnRelease,
                     std::optional<QString> caption, std::function<void()> reset, QWidget* parent)
    : QWidget(parent),
      descriptor_(std::move(descriptor)),
      value_(std::move(value)),
      commitsOnRelease_(commitsOnRelease),
      reset_(std::move(reset)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* header = new QWidget(this);
    header->setFont(Panel::rowFont());
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Texts are read from the member, since the constructor's parameter has already been moved
    // from.
    const QString labelText = QString::fromStdString(descriptor_.label);
    label_ = new QLabel(labelText, header);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    row->addWidget(label_);
    resetButton_ = new ResetLabelButton(QStringLiteral("Reset ") + labelText, *label_, header);
    resetButton_->hide();
    row->addWidget(resetButton_);
    help_ = new HelpPopover(QString::fromStdString(descriptor_.help), QString::fromStdString(descriptor_.cliFlag),
                            header);
    row->addWidget(help_);
    row->addSpacing(8);
    row->addStretch(1);
    // The typed pointer is kept for the connection to editingCancelled below, because field_ is
    // held as a plain QLineEdit.
    auto* field = new NumberField(header);
    field_ = field;
    field_->setFixedWidth(fieldWidth);
    field_->setFrame(false);
    field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field_->setAccessibleName(labelText);
    row->addWidget(field_);
    if (!descriptor_.unit.empty()) {
        unit_ = new QLabel(QString::fromStdString(descriptor_.unit), header);
        Panel::setTone(unit_, Panel::Tone::tertiary);
        row->addWidget(unit_);
    }
    stack->addWidget(header);

    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setRange(0, sliderSteps);
    // An arrow key moves 100 of the 10000 steps, 1% of the travel, and a page step moves 10%.
    slider_->setSingleStep(sliderSteps / 100);
    slider_->setPageStep(sliderSteps / 10);
    slider_->setAccessibleName(labelText);
    Panel::keepColor(slider_, QPalette::Highlight, [](const QPalette& inherited, QPalette::ColorGroup group) {
        QPalette colors = inherited;
        // The tint is worked out from a palette's current group, so the group asked for is made
        // current on a copy first.
        colors.setCurrentColorGroup(group);
        return Panel::sliderTint(colors);
    });
    slider_->setContextMenuPolicy(Qt::ActionsContextMenu);
    resetAction_ = new QAction(QStringLiteral("Reset to Default"), slider_);
    slider_->addAction(resetAction_);
    slider_->installEventFilter(this);
    stack->addWidget(slider_);

    caption_ = new CaptionLabel(this);
    Panel::setTone(caption_, Panel::Tone::secondary);
    stack->addWidget(caption_);
    caption_->setVisible(caption.has_value());
    if (caption) caption_->setText(*caption);

    connect(slider_, &QSlider::sliderPressed, this, [this] { editingChanged(true); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { editingChanged(false); });
    connect(slider_, &QSlider::valueChanged, this, &SliderRow::sliderMovedTo);
    connect(field_, &QLineEdit::editingFinished, this, &SliderRow::commitField);
    connect(field, &NumberField::editingCancelled, this, [this] {
        // Dropping the modified mark lets refresh replace the abandoned text even while the field
        // keeps the focus.
        field_->setModified(false);
        refresh();
    });
    // A click resets only when Option is held as it comes: the label may still
    // show "Reset …" for a key whose release went missing.
    connect(resetButton_, &QPushButton::clicked, this, [this] {
        if (ModifierKeys::shared().gestureOptionHeld()) resetValue();
        updateLabel();
    });
    connect(resetAction_, &QAction::triggered, this, &SliderRow::resetValue);
    connect(&ModifierKeys::shared(), &ModifierKeys::optionHeldChanged, this, &SliderRow::updateLabel);
    connect(&ModifierKeys::shared(), &ModifierKeys::gestureOptionHeldChanged, this, [this] {
        // A change of modifier in mid-drag is reported as another active call, so the receiver can
        // react without waiting for the release.
        if (knobHeld_) report(true);
    });
    // Where the window manager takes Alt with the pointer, Ctrl+click on the label resets.
    label_->installEventFilter(this);
    refresh();
    updateLabel();
}

SliderRow::~SliderRow() {
    // The children outlive this part of the row: a field losing its focus as it
    // goes must not call back into it.
    field_->disconnect(this);
    slider_->disconnect(this);
}

void SliderRow::setSliderGestureChanged(SliderGestureChanged report) { sliderGestureChanged_ = std::move(report); }

void SliderRow::setCaption(const std::optional<QString>& caption) {
    caption_->setVisible(caption.has_value());
    if (caption) caption_->showText(*caption);
}

int SliderRow::sliderStep(double value) const {
    const velnor::ClosedRange range = descriptor_.sliderRange();
    const double span = range.upperBound - range.lowerBound;
    const double position = descriptor_.sliderPosition(value);
    // Written as !(span > 0) so that a NaN span is caught along with an empty or reversed range;
    // these and a non-finite position put the knob at 0.
    if (!(span > 0) || !std::isfinite(position)) return 0;
    const double fraction = std::clamp((position - range.lowerBound) / span, 0.0, 1.0);
    // On a range of 0 to 4, position 1 is a quarter of the way and gives step 2500. Positions
    // outside the range were clamped, so the knob rests at the nearer end.
    return static_cast<int>(std::lround(fraction * sliderSteps));
}

// The reverse of sliderStep: step 2500 on a range of 0 to 4 gives position 1, which the descriptor
// turns into a value. Since steps are whole numbers, a value between two steps does not come back
// exactly.
double SliderRow::valueAtStep(int step) const {
    const velnor::ClosedRange range = descriptor_.sliderRange();
    const double fraction = static_cast<double>(std::clamp(step, 0, sliderSteps)) / sliderSteps;
    const double position = range.lowerBound + fraction * (range.upperBound - range.lowerBound);
    return descriptor_.value(position);
}

void SliderRow::refresh() {
    const double value = value_.get();
    const double shown = draft_.value_or(value);
    // A knob being held is left alone, so a refresh in mid-drag cannot pull it from under the
    // pointer.
    if (!slider_->isSliderDown()) {
        // setValue emits valueChanged; without the flag that would write the value back rounded to
        // a slider step.
        syncing_ = true;
        slider_->setValue(sliderStep(shown));
        syncing_ = false;
    }
    const double display = descriptor_.toDisplay ? descriptor_.toDisplay(value) : value;
    // Text being typed stays while the value in force stays; a value set from
    // elsewhere meanwhile (an undo, the automatic tone) takes the field over,
    // so the field never shows a number that is not in force once typing ends.
    const bool valueMoved = !fieldValue_ || !(*fieldValue_ == value);
    if (valueMoved || !field_->hasFocus() || !field_->isModified()) {
        field_->setText(locale().toString(display, 'f', descriptor_.fractionDigits));
        field_->setModified(false);
        fieldValue_ = value;
    }
    // The tone is worked out per colour group from the inherited palette, so a
    // row refreshed while its panel is disabled still shows the right colour
    // once the panel is enabled again.
    LegibleText::setTone(field_, value == descriptor_.defaultValue ? Panel::Tone::secondary : Panel::Tone::primary);
}

// Visibility is asked relative to this row, so the answer is right even before the window is
// shown.
QString SliderRow::labelText() const { return resetButton_->isVisibleTo(this) ? resetButton_->text() : label_->text(); }

void SliderRow::resetValue() {
    if (reset_) reset_();
    else value_.set(descriptor_.defaultValue);
    refresh();
}

void SliderRow::editingChanged(bool editing) {
    if (commitsOnRelease_ && !editing && draft_) {
        const double committed = *draft_;
        // The draft is emptied before the write, so a refresh set off by the write shows the bound
        // value and not the old draft. A press and release without a move has no draft and writes
        // nothing.
        draft_.reset();
        value_.set(committed);
    }
    knobHeld_ = editing;
    updateLabel();
    // The end of a drag is reported after the value is written, so the receiver already finds the
    // final value in force.
    report(editing);
    refresh();
}

void SliderRow::sliderMovedTo(int step) {
    if (syncing_) return;
    const double value = valueAtStep(step);
    // Moves with the knob not held, such as arrow keys, have no release to wait for and are
    // written at once even on a commit-on-release row.
    if (commitsOnRelease_ && knobHeld_) {
        draft_ = value;
        return;
    }
    value_.set(value);
    refresh();
}

void SliderRow::commitField() {
    // editingFinished also comes when the field merely loses focus. Without this test, 0.126 shown
    // as 0.13 would be written back as 0.13.
    if (!field_->isModified()) return;
    bool ok = false;
    const double typed = locale().toDouble(field_->text().trimmed(), &ok);
    // Cleared before refresh so that text which is not a number is replaced by the value in force,
    // and a second editingFinished does not commit again.
    field_->setModified(false);
    if (ok && std::isfinite(typed)) {
        const double stored = descriptor_.fromDisplay ? descriptor_.fromDisplay(typed) : typed;
        // Checked again because the conversion can turn a finite number into a non-finite one. The
        // number is not limited to the slider's range here; beyond it the knob stays at the end.
        if (std::isfinite(stored)) value_.set(stored);
    }
    refresh();
}

void SliderRow::updateLabel() {
    const bool offerReset = ModifierKeys::shared().optionHeld() && !knobHeld_;
    // The one going away first: showing a widget lays its row out at once, and
    // with both shown for that moment the row (and every card above it) would
    // take their combined width.
    QWidget* shown = offerReset ? static_cast<QWidget*>(resetButton_) : label_;
    QWidget* hidden = offerReset ? static_cast<QWidget*>(label_) : resetButton_;
    hidden->setVisible(false);
    shown->setVisible(true);
}

void SliderRow::report(bool active) {
    if (sliderGestureChanged_) sliderGestureChanged_(active, descriptor_.key);
}

bool SliderRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == slider_ && event->type() == QEvent::MouseButtonDblClick) {
        // Swallowing the double click keeps the slider from also treating it as a press that moves
        // the knob.
        resetValue();
        return true;
    }
    if (watched == label_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool gesture =
            mouse->button() == Qt::LeftButton && ModifierKeys::shared().isGestureOption(mouse->modifiers());
        if (event->type() == QEvent::MouseButtonPress) {
            // The press is remembered and swallowed only when it is the reset gesture. The release
            // must carry the gesture too and fall inside the label, so sliding off or letting the
            // modifier go first cancels the reset.
            labelPressed_ = gesture;
            return gesture;
        }
        const bool click = labelPressed_ && gesture && label_->rect().contains(mouse->position().toPoint());
        labelPressed_ = false;
        if (click) resetValue();
        return click;
    }
    return QWidget::eventFilter(watched, event);
}

void SliderRow::changeEvent(QEvent* event) {
    // The number is formatted and parsed with the row's locale, so its decimal separator has to be
    // written anew when the locale changes.
    if (event->type() == QEvent::LocaleChange) refresh();
    QWidget::changeEvent(event);
}

}  // namespace velnor::app
