/*
 * Turns the stored appearance setting into a look and sets the application's style and palette to
 * match. applyStored reads the setting, lookFor maps it, and apply sets the style first and the
 * palette second, since two of the looks take their palette from the style just set.
 */
#include "app/kit/AppAppearance.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "core/util/Settings.hpp"

namespace velnor::app::AppAppearance {

namespace {

QPalette darkPalette() {
    QPalette palette;
    const QColor window(40, 40, 42), base(30, 30, 32), text(235, 235, 240), disabled(120, 120, 125);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, QColor(55, 55, 58));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(58, 58, 61));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(75, 75, 78));
    palette.setColor(QPalette::Midlight, QColor(62, 62, 65));
    palette.setColor(QPalette::Mid, QColor(50, 50, 52));
    palette.setColor(QPalette::Dark, QColor(20, 20, 22));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(64, 156, 255));
    // The calls above set a role for every colour group, the disabled one included, so these
    // overrides have to follow them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    return palette;
}

}  // namespace

Look lookFor(const std::optional<std::string>& stored) {
    // The match is exact and case-sensitive: "Dark" falls through to the platform look.
    if (!stored || *stored == "dark") return Look::dark;
    if (*stored == "light") return Look::light;
    return Look::platform;
}

// The static keeps the style name found on the first call, so that call has to come before
// anything else replaces the style. Later calls reuse the name even when Fusion is active.
void apply(QApplication& application, Look look) {
    // The style the application started with is the platform's own.
    static const QString platformStyle = application.style()->name();
    switch (look) {
        case Look::dark:
            // The application takes ownership of the style and deletes the one it replaces.
            application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            application.setPalette(darkPalette());
            break;
        case Look::light:
            application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            application.setPalette(application.style()->standardPalette());
            break;
        case Look::platform:
            // Qt 6.4 cannot read the desktop's colour scheme: the platform's own style and palette.
            application.setStyle(QStyleFactory::create(platformStyle));
            // Setting the palette explicitly removes the colours an earlier dark look left behind.
            application.setPalette(application.style()->standardPalette());
            break;
    }
}

Look applyStored(QApplication& application) {
    const Look look = lookFor(Settings().string("appearance"));
    apply(application, look);
    return look;
}

}  // namespace velnor::app::AppAppearance
