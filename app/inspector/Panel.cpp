#include "app/inspector/Panel.hpp"

#include <QFontDatabase>
#include <QGuiApplication>

namespace velnor::app::Panel {

namespace {
QFont systemFont(qreal points) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(points);
    return font;
}
}  // namespace

QFont rowFont() { return systemFont(11); }

QFont captionFont() { return systemFont(11); }

QColor areaLine(const QPalette& palette) {
    if (palette.color(QPalette::Window).lightness() < 128) return QColor(Qt::black);
    return palette.color(QPalette::Mid);
}

QColor areaLine() { return areaLine(QGuiApplication::palette()); }

}  // namespace velnor::app::Panel
