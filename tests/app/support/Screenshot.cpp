/*
 * Grabs a widget once it has settled and writes the picture as a PNG, replacing an earlier one of
 * the same name.
 */
#include "tests/app/support/Screenshot.hpp"

#include "app/shell/AreaCrossFade.hpp"

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QWidget>
#include <stdexcept>

namespace velnor::app::testing {

std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
    // The settled window: a cross-fade between areas is let finish first.
    for (const AreaCrossFade* fade : widget.window()->findChildren<AreaCrossFade*>())
        static_cast<void>(QTest::qWaitFor([fade] { return !fade->isFading(); }, 2000));
    widget.ensurePolished();
    // A widget without a layout that already has a size keeps it, so a test can choose the
    // picture's dimensions.
    if (widget.layout() != nullptr || widget.size().isEmpty()) widget.adjustSize();
    // Lets events already posted, such as layout requests after the resize, take effect before the
    // grab.
    QApplication::processEvents();
    const QPixmap picture = widget.grab();
    const std::filesystem::path path = screenshotFolder() / (name + ".png");
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) {
        throw std::runtime_error("Could not save the screenshot " + path.string() + ".");
    }
    return path;
}

} // namespace velnor::app::testing
