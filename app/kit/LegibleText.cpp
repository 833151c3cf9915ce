/*
 * Turns a wanted text colour into one that reads on the surfaces of a palette. A translucent
 * colour is first flattened over the window, then blended towards the palette's window text in
 * hundredths until its contrast with the given surfaces reaches the minimum. `legible` supplies
 * the window and a card as surfaces, while `legibleOn` takes them from its caller. The two setters
 * hand this search to `Panel::keepColor` as a rule, so it runs again for each colour group when
 * the inherited palette changes.
 */
#include "app/kit/LegibleText.hpp"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace velnor::app::LegibleText {

namespace {

// Undoes the sRGB curve for one channel from 0 to 1. Luminance has to be summed in linear light: a
// channel of 0.5 counts for only about 0.214.
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

/// The mix as it is drawn: eight bits a channel, so that rounding cannot take
/// a colour that just reads below the contrast it was chosen for.
QColor mix(const QColor& from, const QColor& to, double t) {
    const auto channel = [t](double a, double b) { return a + (b - a) * t; };
    return QColor(QColor::fromRgbF(static_cast<float>(channel(from.redF(), to.redF())),
                                   static_cast<float>(channel(from.greenF(), to.greenF())),
                                   static_cast<float>(channel(from.blueF(), to.blueF())))
                      .rgb());
}

}  // namespace

// Alpha plays no part in the sum, so a translucent colour must go through `over` first.
double luminance(const QColor& color) {
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

// Sorting the two luminances makes the order of the arguments irrelevant. The 0.05 keeps the
// divisor above zero: white on black gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& color, const QColor& background) {
    const QColor top = color.toRgb();
    const QColor bottom = background.toRgb();
    const double alpha = top.alphaF();
    const auto channel = [alpha](double a, double b) { return static_cast<float>(a * alpha + b * (1 - alpha)); };
    return QColor::fromRgbF(channel(top.redF(), bottom.redF()), channel(top.greenF(), bottom.greenF()),
                            channel(top.blueF(), bottom.blueF()));
}

// `cardBackground` reads the palette's current colour group, so a copy is switched to `group`
// before the call.
std::pair<QColor, QColor> surfaces(const QPalette& palette, QPalette::ColorGroup group) {
    QPalette groupPalette = palette;
    groupPalette.setCurrentColorGroup(group);
    // Black goes under a window colour that is itself translucent, which makes both surfaces
    // opaque.
    const QColor window = over(palette.color(group, QPalette::Window), QColor(Qt::black));
    return {window, over(Panel::cardBackground(groupPalette), window)};
}

QColor legible(const QColor& color, const QPalette& palette, QPalette::ColorGroup group, double minimum) {
    const std::pair<QColor, QColor> both = surfaces(palette, group);
    return legibleOn(color, palette, {both.first, both.second}, group, minimum);
}

QColor legibleOn(const QColor& color, const QPalette& palette, std::initializer_list<QColor> on,
                 QPalette::ColorGroup group, double minimum) {
    const QColor window = surfaces(palette, group).first;
    const QColor start = over(color, window);
    const QColor primary = over(palette.color(group, QPalette::WindowText), window);
    // A partly clear fill is painted in eight bits a channel and may come out a
    // level nearer the text than computed: the text reads on that one too.
    const auto nearer = [](const QColor& surface, const QColor& text) {
        // Moves one level towards the text and stops when equal: a surface channel of 240 under
        // black text is tested at 239 as well.
        const auto channel = [](int s, int t) { return s + (t > s ? 1 : t < s ? -1 : 0); };
        const QColor a = surface.toRgb(), b = text.toRgb();
        return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
    };
    const auto reaches = [&](const QColor& candidate) {
        return std::all_of(on.begin(), on.end(), [&](const QColor& surface) {
            const QColor drawn(surface.rgb());
            return contrast(candidate, drawn) >= minimum && contrast(candidate, nearer(drawn, candidate)) >= minimum;
        });
    };
    // The smallest step towards the primary text that reads; the primary text itself at worst.
    constexpr int steps = 100;
    // Step 0 is the flattened colour itself, so one that already reads is not shifted.
    for (int step = 0; step <= steps; ++step) {
        const QColor candidate = mix(start, primary, static_cast<double>(step) / steps);
        if (reaches(candidate)) return candidate;
    }
    // Reached when even the full mix falls short, so the result can still be below `minimum`.
    return primary;
}

void setTone(QWidget* widget, Panel::Tone tone) {
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        Panel::keepColor(widget, role, [tone](const QPalette& inherited, QPalette::ColorGroup group) {
            const QColor shown = Panel::toneColor(tone, inherited, group);
            // Disabled text skips the search, which would otherwise raise its contrast and make it
            // look enabled.
            return group == QPalette::Disabled ? shown : legible(shown, inherited, group);
        });
    }
}

void setColor(QWidget* widget, Panel::SystemColor color) {
    Panel::keepColor(widget, QPalette::WindowText, [color](const QPalette& inherited, QPalette::ColorGroup group) {
        QPalette groupPalette = inherited;
        // The light or dark value is chosen from the current group's window colour, hence the
        // switch.
        groupPalette.setCurrentColorGroup(group);
        const QColor shown = Panel::systemColor(color, groupPalette);
        return group == QPalette::Disabled ? inherited.color(group, QPalette::WindowText)
                                           : legible(shown, inherited, group);
    });
}

}  // namespace velnor::app::LegibleText
