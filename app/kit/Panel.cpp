/*
 * Works out shared fonts, colours and animations from the application font and a given palette,
 * and keeps widgets in step with palette changes. `PaletteKeeper` stores colour rules by role and
 * rewrites the widget's palette from the one it inherits, while `PaletteFollower` simply reruns a
 * function. Both are children of the widget they serve, watch it through an event filter and hold
 * a flag that stops them answering changes they cause themselves. `keepColor` and `setTone` share
 * one keeper for a widget, so a role has a single rule at a time.
 */
#include "app/kit/Panel.hpp"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

namespace velnor::app::Panel {

namespace {

struct ColorPair {
    QColor light;
    QColor dark;
};

// The rows follow the order of `SystemColor`, whose value is the index, so a new colour must go in
// at the same place in both. In the last two rows the fourth number is alpha out of 255: 66 is
// about 26 percent.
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

// The target owns the animation, which is returned unstarted: the caller sets its end value and
// starts it. Each call makes a new one that lives as long as the target unless deleted sooner.
QPropertyAnimation* animation(QObject* target, const QByteArray& property, int milliseconds) {
    auto* result = new QPropertyAnimation(target, property, target);
    result->setDuration(milliseconds);
    result->setEasingCurve(QEasingCurve::OutCubic);
    return result;
}

// Scales the alpha the colour already has: 0.8 at a factor of 0.5 becomes 0.4.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(color.alphaF() * alpha);
    return color;
}

constexpr QPalette::ColorGroup colorGroups[] = {QPalette::Active, QPalette::Inactive, QPalette::Disabled};

/// Keeps the colour rules of one widget and works them out again from the
/// palette it inherits whenever that changes.
class PaletteKeeper final : public QObject {
public:
    static constexpr const char* name = "velnorPaletteKeeper";

    // Finds the widget's keeper or makes one. Two keepers on a widget could hold different rules
    // for the same role and overwrite each other.
    static PaletteKeeper& of(QWidget* widget) {
        for (QObject* child : widget->children()) {
            if (child->objectName() == QLatin1String(name)) {
                // The class has no `Q_OBJECT`, so `qobject_cast` cannot pick it out; the name
                // narrows the search and the cast confirms the type.
                if (auto* keeper = dynamic_cast<PaletteKeeper*>(child)) return *keeper;
            }
        }
        return *new PaletteKeeper(widget);
    }

    void setRule(std::initializer_list<QPalette::ColorRole> roles, const ColorRule& rule) {
        // A role kept for the first time becomes the widget's own even where it
        // matches the inherited colour now.
        bool added = false;
        for (const QPalette::ColorRole role : roles) {
            // The lookup has to come before the assignment below, which creates the entry.
            added = added || rules_.find(role) == rules_.end();
            rules_[role] = rule;
        }
        apply(added);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_) {
            switch (event->type()) {
                case QEvent::PaletteChange:
                // A new parent brings a different inherited palette, so the rules need a fresh
                // run.
                case QEvent::ParentChange:
                case QEvent::StyleChange:
                    apply(false);
                    break;
                default: break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    explicit PaletteKeeper(QWidget* widget) : QObject(widget), widget_(widget) {
        setObjectName(QLatin1String(name));
        widget->installEventFilter(this);
    }

    void apply(bool force) {
        if (applying_) return;
        const QWidget* parent = widget_->isWindow() ? nullptr : widget_->parentWidget();
        // Rules start from the inherited palette, not the widget's own, which already holds their
        // results. Fed its own output, a half-opacity tone would fade to 0.5, then 0.25, and so
        // on. A window takes the application's palette even when it has a parent.
        const QPalette inherited = parent != nullptr ? parent->palette() : QApplication::palette(widget_);
        QPalette palette = widget_->palette();
        bool changed = force;
        for (const auto& [role, rule] : rules_) {
            for (const QPalette::ColorGroup group : colorGroups) {
                const QColor color = rule(inherited, group);
                if (palette.color(group, role) != color) changed = true;
                palette.setColor(group, role, color);
            }
        }
        // Setting an equal palette would be wasted work, except for a newly kept role, which
        // `force` lets through.
        if (!changed) return;
        // `setPalette` sends a palette change that comes straight back to the event filter; the
        // flag ends that nested call at once.
        applying_ = true;
        widget_->setPalette(palette);
        applying_ = false;
    }

    QWidget* widget_;
    std::map<QPalette::ColorRole, ColorRule> rules_;
    bool applying_ = false;
};

/// Runs a function whenever a widget's palette or style changes.
class PaletteFollower final : public QObject {
public:
    PaletteFollower(QWidget* widget, std::function<void()> apply)
        : QObject(widget), widget_(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // `apply_` may itself change the palette or style. Without `running_` that change would
        // call it again from inside its own run.
        if (watched == widget_ && !running_ &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)) {
            running_ = true;
            apply_();
            running_ = false;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* widget_;
    std::function<void()> apply_;
    bool running_ = false;
};

}  // namespace

// A font sized in pixels reports no point size, and the design size is then returned unscaled.
// With a 10-point body, 11 design points become about 8.5.
qreal points(qreal designPoints) {
    const QFont body = QApplication::font();
    if (body.pointSizeF() <= 0) return designPoints;
    return body.pointSizeF() * designPoints / designBodyPoints;
}

QFont font(qreal designPoints, QFont::Weight weight) {
    QFont result = QApplication::font();
    if (result.pointSizeF() > 0) {
        result.setPointSizeF(points(designPoints));
    } else if (result.pixelSize() > 0) {
        // The same scaling for a body font set in pixels: at 16 pixels, 11 design points give
        // 13.5, rounded to 14. The lower bound of 1 is there because a pixel size of 0 is not
        // valid.
        const double pixels = result.pixelSize() * designPoints / designBodyPoints;
        result.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
    }
    result.setWeight(weight);
    return result;
}

// 13 equals `designBodyPoints`, so the heading comes out at exactly the body size and differs by
// weight.
QFont headingFont() { return font(13, QFont::DemiBold); }

QFont rowFont() { return font(11); }

QFont captionFont() { return font(11); }

// Lightness runs from 0 to 255. The palette's current colour group is the one read, so callers
// interested in another group must switch it first.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor systemColor(SystemColor color, const QPalette& palette) {
    // `at` throws for a value outside the table instead of reading past its end.
    const ColorPair& pair = colorTable().at(static_cast<std::size_t>(color));
    return isDark(palette) ? pair.dark : pair.light;
}

QColor primary(const QPalette& palette) { return palette.color(QPalette::WindowText); }

QColor secondary(const QPalette& palette) { return withAlpha(primary(palette), 0.5); }

QColor tertiary(const QPalette& palette) { return systemColor(SystemColor::tertiaryLabel, palette); }

// A thin veil of the text colour darkens a light window and lightens a dark one. It is
// translucent, so its final look depends on what lies beneath.
QColor cardBackground(const QPalette& palette) { return withAlpha(primary(palette), 0.05); }

QColor sliderTint(const QPalette& palette) { return systemColor(SystemColor::tertiaryLabel, palette); }

QColor clippingBlackWarning(const QPalette& palette) { return systemColor(SystemColor::blue, palette); }

QColor background(const QPalette& palette) { return palette.color(QPalette::Window); }

// Takes no palette: the surround stays the same grey in the light and dark looks.
QColor imageSurround() { return QColor::fromRgbF(0.115f, 0.115f, 0.115f, 1.0f); }

QColor areaLine(const QPalette& palette) {
    if (isDark(palette)) return QColor(Qt::black);
    return palette.color(QPalette::Mid);
}

// A palette set on a single widget has no effect here; pass it to the other overload.
QColor areaLine() { return areaLine(QGuiApplication::palette()); }

// Unlike `secondary` and `tertiary`, which read the palette's current group, this reads the group
// it is given, as the keeper needs when it goes through all three.
QColor toneColor(Tone tone, const QPalette& palette, QPalette::ColorGroup group) {
    const QColor text = palette.color(group, QPalette::WindowText);
    // Disabled text is the palette's disabled colour, whatever its tone.
    if (group == QPalette::Disabled) return text;
    switch (tone) {
        case Tone::primary: return text;
        case Tone::secondary: return withAlpha(text, 0.5);
        case Tone::tertiary: {
            const ColorPair& pair = colorTable().at(static_cast<std::size_t>(SystemColor::tertiaryLabel));
            // `isDark` would test the current group, so the window colour of `group` is tested
            // directly.
            return palette.color(group, QPalette::Window).lightness() < 128 ? pair.dark : pair.light;
        }
    }
    return text;
}

void keepColor(QWidget* widget, QPalette::ColorRole role, ColorRule rule) {
    PaletteKeeper::of(widget).setRule({role}, rule);
}

void setTone(QWidget* widget, Tone tone) {
    // Passing the three roles together lets the keeper set the widget's palette once instead of
    // three times.
    PaletteKeeper::of(widget).setRule(
        {QPalette::WindowText, QPalette::Text, QPalette::ButtonText},
        [tone](const QPalette& inherited, QPalette::ColorGroup group) { return toneColor(tone, inherited, group); });
}

void followPalette(QWidget* widget, std::function<void()> apply) {
    // The first run comes before the follower exists, so changes it makes to the widget do not
    // trigger a second one. It must also precede the move, which empties `apply`.
    apply();
    // The widget owns the follower, so whatever `apply` captures must stay valid as long as the
    // widget. A second call adds another follower and does not replace the first.
    new PaletteFollower(widget, std::move(apply));
}

QPropertyAnimation* snap(QObject* target, const QByteArray& property) {
    return animation(target, property, snapMilliseconds);
}

QPropertyAnimation* captionSnap(QObject* target, const QByteArray& property) {
    return animation(target, property, captionSnapMilliseconds);
}

}  // namespace velnor::app::Panel
