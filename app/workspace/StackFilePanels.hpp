#pragma once
#include <optional>

#include "app/stacking/StackFrame.hpp"

class QFileDialog;
class QWidget;

namespace velnor::app {

class StackModel;

// The file dialogs of the stacking workspace. Each sits on the active window, else on `mainWindow` (the
// window of the view that asks), else on none; each deletes itself when closed and hands what was chosen
// to the model while it lives.

/// Asks for frames and folders and adds the chosen ones to `model` under `kind`. Returns the dialog shown.
QFileDialog* presentAddFramesPanel(StackModel& model, std::optional<FrameKind> kind, QWidget* mainWindow);
/// Asks where the project package goes and gives the answer to `model.acceptOutput`. Returns the dialog shown.
QFileDialog* presentOutputPanel(StackModel& model, QWidget* mainWindow);
/// Asks for another place for the project and writes the kept master there (`writeKeptMaster`). Returns the
/// dialog shown, or null without a kept master or while a run is going.
QFileDialog* presentKeptMasterPanel(StackModel& model, QWidget* mainWindow);

}  // namespace velnor::app
