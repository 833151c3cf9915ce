#pragma once
#include <QColor>
#include <QPalette>

#include <initializer_list>
#include <utility>

#include "app/kit/Panel.hpp"

class QWidget;

namespace velnor::app::LegibleText {

/// The least contrast of text against what it is drawn on.
inline constexpr double bodyContrast = 4.5;
/// The least contrast of large titles (18 points, or 14 points bold).
inline constexpr double largeContrast = 3.0;

/// Relative luminance of an opaque sRGB colour, 0 (black) to 1 (white).
double luminance(const QColor& color);
/// The contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b);
/// `color` laid over an opaque `background`, as drawn.
QColor over(const QColor& color, const QColor& background);
/// The surfaces texts of the stacking column sit on in one colour group of the
/// palette: the window, and a card on the window.
std::pair<QColor, QColor> surfaces(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active);

/// `color` as drawn on the palette's surfaces, opaque, moved towards the
/// palette's primary text just as far as it takes to reach `minimum` against
/// both surfaces; unchanged (but opaque) when it already does.
QColor legible(const QColor& color, const QPalette& palette, QPalette::ColorGroup group = QPalette::Active,
               double minimum = bodyContrast);

/// `color` as drawn, opaque, moved towards the palette's primary text just as
/// far as it takes to reach `minimum` against each of the opaque surfaces `on`
/// (a selection, a highlighted row); the primary text itself at worst.
QColor legibleOn(const QColor& color, const QPalette& palette, std::initializer_list<QColor> on,
                 QPalette::ColorGroup group = QPalette::Active, double minimum = bodyContrast);

/// Gives `widget`'s text the tone, made legible in every enabled colour group,
/// and keeps it so as the palette changes. Disabled text keeps the palette's colour.
void setTone(QWidget* widget, Panel::Tone tone);
/// Gives `widget`'s text the system colour, made legible, kept as `setTone` does.
void setColor(QWidget* widget, Panel::SystemColor color);

}  // namespace velnor::app::LegibleText
