#pragma once
#include <QWidget>

#include <optional>
#include <string>

#include "app/stacking/StackFrame.hpp"

class QCheckBox;
class QLabel;
class QToolButton;

namespace velnor::app {

class ActivitySpinner;
class MiddleElidedLabel;
class StackModel;

/// The one-line bar above the stacking preview: the previewed frame's include
/// checkbox, file name, place among the frames of its kind, the "Reference"
/// badge and any caution, a spinner while a preview loads, and the buttons
/// that step to the previous and next listed frame. A divider line closes it.
class FrameStrip : public QWidget {
    Q_OBJECT
public:
    /// `model` must outlive the strip.
    explicit FrameStrip(StackModel& model, QWidget* parent = nullptr);

    /// "Light 3 of 40": the frame's place among all frames of its kind in stored
    /// order, included or not (1 when it is not in the list).
    static std::string position(const StackModel& model, const StackFrame& frame);
    /// The note of a frame a verdict left out or whose alignment was skipped,
    /// then its mismatch warning, joined by " · "; nothing when neither applies.
    static std::optional<std::string> caution(const StackFrame& frame);

    QCheckBox* includeBox() const { return include_; }
    MiddleElidedLabel* nameLabel() const { return name_; }
    QLabel* positionLabel() const { return position_; }
    QLabel* referenceBadge() const { return reference_; }
    QWidget* cautionView() const { return caution_; }
    QLabel* cautionLabel() const { return cautionText_; }
    ActivitySpinner* spinner() const { return spinner_; }
    QToolButton* previousButton() const { return previous_; }
    QToolButton* nextButton() const { return next_; }

private:
    void refresh();

    StackModel& model_;
    std::optional<StackFrame> frame_;
    QCheckBox* include_ = nullptr;
    MiddleElidedLabel* name_ = nullptr;
    QLabel* position_ = nullptr;
    QLabel* reference_ = nullptr;
    QWidget* caution_ = nullptr;
    QLabel* cautionText_ = nullptr;
    ActivitySpinner* spinner_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* next_ = nullptr;
};

}  // namespace velnor::app
