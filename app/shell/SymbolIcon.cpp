/*
 * Finds an icon by name, first among the bundled SVG files and then in the icon theme, and can
 * paint it in one colour for a given device pixel ratio.
 */
#include "app/shell/SymbolIcon.hpp"

#include <QFile>
#include <QPainter>

#include <cmath>
#include <mutex>

// The bundled symbols live in a static library, so their resource must be
// registered by name, outside any namespace.
static void velnorRegisterSymbols() { Q_INIT_RESOURCE(symbols); }

namespace velnor::app {

QIcon symbolIcon(const QString& name) {
    static std::once_flag registered;
    // Must run before the exists() test below, which finds nothing in an unregistered resource.
    std::call_once(registered, velnorRegisterSymbols);
    const QString bundled = QStringLiteral(":/velnor/symbols/") + name + QStringLiteral(".svg");
    if (!name.isEmpty() && QFile::exists(bundled)) return QIcon(bundled);
    return QIcon::fromTheme(name);
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    const QIcon icon = symbolIcon(name);
    if (icon.isNull() || size <= 0) return {};
    // Rounds up to whole pixels: size 15 at ratio 1.5 gives 22.5, so 23.
    const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
    QPixmap shape = icon.pixmap(QSize(pixels, pixels));
    if (shape.isNull()) return {};
    shape.setDevicePixelRatio(1.0);
    QPixmap tinted(shape.size());
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, shape);
    // SourceIn keeps the alpha of the shape already drawn and replaces its colour, so the shape
    // must come first.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), color);
    painter.end();
    tinted.setDevicePixelRatio(devicePixelRatio);
    return tinted;
}

}  // namespace velnor::app
