#pragma once
#include <optional>
#include <string>

class QApplication;

namespace velnor::app {

/// The application's look, from the setting "appearance": absent or "dark"
/// gives the dark palette, "light" the light one, anything else the
/// platform's own style and palette.
namespace AppAppearance {

enum class Look { dark, light, platform };

/// The look a stored value asks for.
Look lookFor(const std::optional<std::string>& stored);
/// Applies a look to the application at once.
void apply(QApplication& application, Look look);
/// Applies the stored choice to the application.
Look applyStored(QApplication& application);

}  // namespace AppAppearance

}  // namespace velnor::app
