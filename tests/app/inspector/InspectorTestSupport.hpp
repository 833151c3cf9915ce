/*
 * Builds the palette that inspector widgets take in tests, with fixed colours for the roles it
 * sets, so that those do not follow the desktop's theme.
 */
#pragma once
#include <QColor>
#include <QPalette>

namespace velnor::app::testing {

/// A light or dark palette for inspector views.
inline QPalette inspectorPalette(bool dark) {
    QPalette palette;
    const QColor window = dark ? QColor(40, 40, 42) : QColor(236, 236, 236);
    const QColor text = dark ? QColor(235, 235, 235) : QColor(20, 20, 20);
    // Window, Base and Button share one colour, so fields and buttons blend into the background;
    // roles not set here are left to Qt's defaults.
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::Base, window);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Mid, dark ? QColor(70, 70, 70) : QColor(200, 200, 200));
    return palette;
}

}  // namespace velnor::app::testing
