/*
 * Supplies the fonts, colors and animations that give the inspector views one look. Colors are
 * computed from the palette passed in, either from its roles or from a table of light and dark
 * pairs, and nothing is cached per palette, so a view must ask again after a change of appearance.
 */
#include "app/inspector/Panel.hpp"

#include <QFontDatabase>
#include <QGuiApplication>

#include <array>

namespace velnor::app::Panel {

namespace {
QFont systemFont(qreal points) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(points);
    return font;
}

struct ColorPair {
    QColor light;
    QColor dark;
};

// Indexed by the numeric value of SystemColor, so the rows must keep the order of that enum:
// orange is 7 and finds the eighth row. A new color needs a row here and a larger array size, or
// at() throws.
const std::array<ColorPair, 12>& colorTable() {
    static const std::array<ColorPair, 12> table = {{
        {QColor(0, 122, 255), QColor(10, 132, 255)},            // blue
        {QColor(52, 199, 89), QColor(48, 209, 88)},             // green
        {QColor(255, 59, 48), QColor(255, 69, 58)},             // red
        {QColor(255, 45, 85), QColor(255, 55, 95)},             // pink
        {QColor(175, 82, 222), QColor(191, 90, 242)},           // purple
        {QColor(255, 204, 0), QColor(255, 214, 10)},            // yellow
        {QColor(88, 86, 214), QColor(94, 92, 230)},             // indigo
        {QColor(255, 149, 0), QColor(255, 159, 10)},            // orange
        {QColor(162, 132, 94), QColor(172, 142, 104)},          // brown
        {QColor(48, 176, 199), QColor(64, 200, 224)},           // teal
        {QColor(0, 0, 0, 66), QColor(255, 255, 255, 64)},       // tertiary label
        {QColor(0, 0, 0, 26), QColor(255, 255, 255, 26)},       // separator
    }};
    return table;
}

// The target is also the parent, so the animation is destroyed with it at the latest. It is
// returned stopped; the caller sets the end value and starts it.
QPropertyAnimation* animation(QObject* target, const QByteArray& property, int milliseconds) {
    auto* result = new QPropertyAnimation(target, property, target);
    result->setDuration(milliseconds);
    result->setEasingCurve(QEasingCurve::OutCubic);
    return result;
}

QColor withAlpha(QColor color, qreal alpha) {
    // Scales the existing opacity instead of replacing it: a factor of 0.5 turns an opaque color
    // into 0.5, and one already at 0.5 into 0.25.
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}
}  // namespace

QFont headingFont() {
    QFont font = systemFont(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont rowFont() { return systemFont(11); }

QFont captionFont() { return systemFont(11); }

// Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor systemColor(SystemColor color, const QPalette& palette) {
    const ColorPair& pair = colorTable().at(static_cast<std::size_t>(color));
    return isDark(palette) ? pair.dark : pair.light;
}

QColor primary(const QPalette& palette) { return palette.color(QPalette::WindowText); }

QColor secondary(const QPalette& palette) { return withAlpha(primary(palette), 0.5); }

QColor tertiary(const QPalette& palette) { return systemColor(SystemColor::tertiaryLabel, palette); }

QColor cardBackground(const QPalette& palette) { return withAlpha(primary(palette), 0.05); }

QColor sliderTint(const QPalette& palette) { return systemColor(SystemColor::tertiaryLabel, palette); }

QColor clippingBlackWarning(const QPalette& palette) { return systemColor(SystemColor::blue, palette); }

QColor background(const QPalette& palette) { return palette.color(QPalette::Window); }

// Takes no palette, so the surround of a picture stays the same in light and dark looks.
QColor imageSurround() { return QColor::fromRgbF(0.115f, 0.115f, 0.115f, 1.0f); }

QColor areaLine(const QPalette& palette) {
    if (isDark(palette)) return QColor(Qt::black);
    // This is the palette's Mid role, not the separator entry of the color table.
    return palette.color(QPalette::Mid);
}

QColor areaLine() { return areaLine(QGuiApplication::palette()); }

QPropertyAnimation* snap(QObject* target, const QByteArray& property) {
    return animation(target, property, snapMilliseconds);
}

QPropertyAnimation* captionSnap(QObject* target, const QByteArray& property) {
    return animation(target, property, captionSnapMilliseconds);
}

}  // namespace velnor::app::Panel
