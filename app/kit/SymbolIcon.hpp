#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velnor::app {

/// The icon of a symbol name ("info.circle"): the bundled SVG of that name when
/// there is one, else the desktop theme's icon of the name (which may be null).
QIcon symbolIcon(const QString& name);

/// The symbol drawn in one colour at `size` device-independent pixels, for the
/// given device pixel ratio (its shape from `symbolIcon`, every pixel `color`
/// with the symbol's own coverage). Null when the symbol has no picture.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace velnor::app
