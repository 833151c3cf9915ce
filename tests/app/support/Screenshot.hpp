#pragma once

#include <filesystem>
#include <string>

class QImage;
class QWidget;

namespace velnor::app::testing {

/// The folder screenshots of views go to: `<build>/screenshots`, made on first use.
std::filesystem::path screenshotFolder();

/// Lays out and grabs the widget as it would show and saves it as `<build>/screenshots/<name>.png`.
/// Returns the file's path; throws std::runtime_error when the picture cannot be written.
std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name);

/// Saves the picture as `<build>/screenshots/<name>.png`, as `saveScreenshot` of a widget does; needs no widget.
std::filesystem::path saveScreenshot(const QImage& picture, const std::string& name);

} // namespace velnor::app::testing
