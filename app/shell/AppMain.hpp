#pragma once

namespace velnor::app {

/// Runs the desktop program: the application, the one window model, the
/// delegate and the main window. Returns the process's exit status.
int appMain(int argc, char** argv);

}  // namespace velnor::app
