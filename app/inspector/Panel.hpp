#pragma once
#include <QColor>
#include <QFont>
#include <QPalette>

/// Design tokens of the inspectors, shared by the views beside them.
namespace velnor::app::Panel {

/// The font of inspector rows: the system font at 11 points.
QFont rowFont();
/// The font of inspector captions: the system font at 11 points.
QFont captionFont();
/// The line between areas: black in a dark palette (window colour darker than
/// mid-grey), the palette's separator colour otherwise.
QColor areaLine(const QPalette& palette);
/// `areaLine` of the application's palette.
QColor areaLine();

}  // namespace velnor::app::Panel
