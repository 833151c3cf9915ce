#pragma once
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPalette>
#include <QPropertyAnimation>

/// Design tokens of the inspectors, shared by the views beside them (canvas,
/// preview areas, review and stacking views).
namespace velnor::app::Panel {

/// Card titles: the application font at 13 points, semibold.
QFont headingFont();
/// The font of inspector rows: the system font at 11 points.
QFont rowFont();
/// The font of inspector captions: the system font at 11 points.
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
