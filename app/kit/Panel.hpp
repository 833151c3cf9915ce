#pragma once
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPalette>
#include <QPropertyAnimation>

#include <functional>

class QWidget;

/// Design tokens of the inspectors, shared by the views beside them (canvas,
/// preview areas, review and stacking views).
namespace velnor::app::Panel {

/// The design gives its type sizes in points on a body text of 13 points. Here
/// every size is scaled by the platform's body font (the application font's
/// point size) over 13, so the sizes keep the design's order whatever the body
/// size of this desktop is: a 13-point heading is as large as the body text,
/// 11-point rows and captions are smaller, larger titles are larger.
inline constexpr qreal designBodyPoints = 13;
/// The platform's size for a design size in points.
qreal points(qreal designPoints);
/// The platform's body font at the platform's size for `designPoints`, with `weight`.
QFont font(qreal designPoints, QFont::Weight weight = QFont::Normal);

/// Card titles: the body font at the size of body text, semibold.
QFont headingFont();
/// The font of inspector rows: 11 design points, smaller than body text.
QFont rowFont();
/// The font of inspector captions: 11 design points, the same as `rowFont`.
QFont captionFont();

/// The named colours that follow the light or dark look of a palette.
enum class SystemColor {
    blue,
    green,
    red,
    pink,
    purple,
    yellow,
    indigo,
    orange,
    brown,
    teal,
    tertiaryLabel,
    separator,
};

/// Whether the palette is dark: its window colour is darker than mid-grey.
bool isDark(const QPalette& palette);
/// The colour's light or dark value, chosen by the palette's lightness.
QColor systemColor(SystemColor color, const QPalette& palette);

/// The primary foreground colour of the palette (its window text).
QColor primary(const QPalette& palette);
/// The secondary foreground colour: the window text at half opacity.
QColor secondary(const QPalette& palette);
/// The tertiary foreground colour.
QColor tertiary(const QPalette& palette);
/// The fill of every card and of the histogram: the foreground at opacity 0.05.
QColor cardBackground(const QPalette& palette);
/// The tint of slider rows and the histogram's sky-target tick.
QColor sliderTint(const QPalette& palette);
/// The histogram's black-clipping mark: the system blue.
QColor clippingBlackWarning(const QPalette& palette);
/// The background of the inspector columns and the main window.
QColor background(const QPalette& palette);
/// The backdrop around a picture: an sRGB grey of 0.115.
QColor imageSurround();
/// The line between areas: black in a dark palette (window colour darker than
/// mid-grey), the palette's separator colour otherwise.
QColor areaLine(const QPalette& palette);
/// `areaLine` of the application's palette.
QColor areaLine();

/// The foreground tones of text.
enum class Tone { primary, secondary, tertiary };
/// The tone in one colour group of `palette`: its window text (primary), that
/// text at half opacity (secondary) or the tertiary label colour; in the
/// disabled group every tone is the palette's disabled text.
QColor toneColor(Tone tone, const QPalette& palette, QPalette::ColorGroup group);
/// How a colour role of a widget is worked out from the palette it inherits, per colour group.
using ColorRule = std::function<QColor(const QPalette& inherited, QPalette::ColorGroup group)>;
/// Sets `role` of `widget`'s palette by `rule` in every colour group and keeps
/// it so: whenever the palette the widget inherits changes (a new appearance,
/// a parent's palette) or it moves to another parent, the colours are worked
/// out again. A later rule for the same role replaces the earlier one.
void keepColor(QWidget* widget, QPalette::ColorRole role, ColorRule rule);
/// Gives `widget`'s text (window text, text and button text) `tone` in every
/// colour group, kept as `keepColor` does.
void setTone(QWidget* widget, Tone tone);
/// Runs `apply` now and again whenever `widget`'s palette or style changes:
/// for colours drawn into pictures (symbols) or set outside the palette.
void followPalette(QWidget* widget, std::function<void()> apply);

/// Length of the spring of opening and closing cards and of rows that come and go, ms.
inline constexpr int snapMilliseconds = 250;
/// Length of the spring of captions whose text changes, ms.
inline constexpr int captionSnapMilliseconds = 200;

/// An out-cubic animation of `property` of `target` lasting `snapMilliseconds`
/// (owned by `target`).
QPropertyAnimation* snap(QObject* target, const QByteArray& property);
/// As `snap`, lasting `captionSnapMilliseconds`.
QPropertyAnimation* captionSnap(QObject* target, const QByteArray& property);

}  // namespace velnor::app::Panel
