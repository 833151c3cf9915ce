#pragma once
#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

namespace velnor::app {

/// Where the application's own windows (the stack review and the settings)
/// open: wholly on the screen that holds the main window.
namespace WindowPlacement {

/// The client rectangle of a window of `size` with the given frame margins on
/// a screen whose usable area is `available`. The size is brought within the
/// area (never below `minimum`). The frame starts at the `remembered` frame's
/// place when there is one, else centred on `owner` (on the area without an
/// owner), and is then moved just far enough to lie wholly in the area; the
/// top left corner wins when it cannot. Pure.
QRect place(QSize size, QSize minimum, QMargins frame, const QRect& available, const QRect& owner,
            const std::optional<QRect>& remembered);

/// Sizes and places `window` (a top-level widget about to be shown) by
/// `place` on the screen that holds `owner`'s centre (the primary screen
/// without an owner). A window shown before on that screen starts from its
/// last place; one last shown on another screen is centred on `owner`.
void placeOnOwnerScreen(QWidget& window, const QWidget* owner);

/// Brings a window whose size changed back within the screen it is on,
/// keeping its place where it fits.
void keepOnScreen(QWidget& window);

}  // namespace WindowPlacement
}  // namespace velnor::app
