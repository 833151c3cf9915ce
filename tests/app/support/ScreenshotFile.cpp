/*
 * Finds the screenshot folder and saves finished pictures there, using only QImage, so it also
 * serves programs built without Qt Widgets.
 */
#include "tests/app/support/Screenshot.hpp"
#include "tests/support/BuiltPaths.hpp"

#include <QImage>
#include <QString>
#include <stdexcept>

namespace velnor::app::testing {

std::filesystem::path screenshotFolder() {
    std::filesystem::path folder = velnor::test::screenshotDir();
    // Does nothing when the folder is already there, so each save may ask for it.
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path saveScreenshot(const QImage& picture, const std::string& name) {
    const std::filesystem::path path = screenshotFolder() / (name + ".png");
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) {
        throw std::runtime_error("Could not save the screenshot " + path.string() + ".");
    }
    return path;
}

} // namespace velnor::app::testing
