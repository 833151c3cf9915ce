#pragma once

class QWidget;

namespace velnor::app {

/// In an inspector column the mouse wheel scrolls the column. A slider or a
/// picker inside it never takes the wheel, and a number field takes it only
/// while its text is being edited (it has the keyboard focus); otherwise the
/// wheel goes on to the column (and the wheel never gives a control the focus),
/// so scrolling past a control never edits it.
namespace WheelGuard {

/// Puts the rule on every control inside `column`, also on those added later.
void install(QWidget* column);
/// Whether the rule holds for `widget`: a slider (not a scroll bar), a spin
/// box, a line edit or a picker inside a column the rule was installed on.
bool guards(const QWidget* widget);

}  // namespace WheelGuard

}  // namespace velnor::app
