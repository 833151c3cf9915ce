#pragma once
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/kit/ValueBinding.hpp"
#include "core/develop/ParameterDescriptor.hpp"

class QAction;

namespace velnor::app {

class CaptionLabel;
class HelpPopover;
class ModifierKeys;

/// The "Reset …" label of a slider row: a plain button that takes exactly the
/// place of the row's label (its height and least width), so the row keeps its
/// size when the label turns into it; its text is cut short when it does not fit.
class ResetLabelButton : public QPushButton {
    Q_OBJECT
public:
    ResetLabelButton(const QString& text, const QLabel& label, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QLabel& label_;
};

/// The report of a slider drag: true with the parameter key when a drag begins
/// (and again when Option for the pointer changes during it), false when it ends. The
/// inspector hands its own down; the default does nothing.
using SliderGestureChanged = std::function<void(bool active, const std::string& key)>;

/// The row that edits one development parameter from its descriptor: a header
/// (label, help button, number field, unit), a slider over the descriptor's
/// response curve and an optional caption. A commit-on-release row writes the
/// value once, when the knob is let go; a plain row writes on every move.
/// Double-clicking the slider, its "Reset to Default" menu item, the
/// "Reset …" label shown while Alt alone is held and Ctrl+click on the label
/// all reset the value.
class SliderRow : public QWidget {
    Q_OBJECT
public:
    /// Steps of the slider across the descriptor's slider range.
    static constexpr int sliderSteps = 10000;
    /// Width of the number field, pixels.
    static constexpr int fieldWidth = 54;

    SliderRow(velnor::ParameterDescriptor descriptor, Binding<double> value, bool commitsOnRelease = false,
              std::optional<QString> caption = std::nullopt, std::function<void()> reset = {},
              QWidget* parent = nullptr);
    ~SliderRow() override;

    const velnor::ParameterDescriptor& descriptor() const { return descriptor_; }
    bool commitsOnRelease() const { return commitsOnRelease_; }
    /// Where drags are reported; an empty function reports to nobody.
    void setSliderGestureChanged(SliderGestureChanged report);
    /// Shows (or, with nothing, hides) the caption line.
    void setCaption(const std::optional<QString>& caption);
    /// Shows the bound value again (after a change made elsewhere).
    void refresh();

    /// The dragged value of a commit-on-release row; nothing at rest.
    std::optional<double> draft() const { return draft_; }
    bool knobHeld() const { return knobHeld_; }
    /// The text the label shows: the parameter's label, or "Reset " and the label.
    QString labelText() const;
    /// Runs the row's reset (its own action, else the default value).
    void resetValue();

    /// Slider position (0…`sliderSteps`) of a value.
    int sliderStep(double value) const;
    /// The value at a slider step.
    double valueAtStep(int step) const;

    QSlider* slider() const { return slider_; }
    QLineEdit* field() const { return field_; }
    QLabel* label() const { return label_; }
    QPushButton* resetButton() const { return resetButton_; }
    QLabel* unitLabel() const { return unit_; }
    CaptionLabel* captionLabel() const { return caption_; }
    HelpPopover* helpButton() const { return help_; }
    QAction* resetToDefaultAction() const { return resetAction_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void editingChanged(bool editing);
    void sliderMovedTo(int step);
    void commitField();
    void updateLabel();
    void report(bool active);

    velnor::ParameterDescriptor descriptor_;
    Binding<double> value_;
    bool commitsOnRelease_;
    std::function<void()> reset_;
    SliderGestureChanged sliderGestureChanged_;
    std::optional<double> draft_;
    bool knobHeld_ = false;
    bool syncing_ = false;
    /// The value in force that the field's text was last set from.
    std::optional<double> fieldValue_;
    /// The label was pressed with Option as a pointer gesture (Ctrl+click).
    bool labelPressed_ = false;

    QLabel* label_;
    QPushButton* resetButton_;
    HelpPopover* help_;
    QLineEdit* field_;
    QLabel* unit_ = nullptr;
    QSlider* slider_;
    CaptionLabel* caption_;
    QAction* resetAction_;
};

}  // namespace velnor::app
