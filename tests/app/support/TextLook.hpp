#pragma once
#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace velnor::app::testing {

/// How a text shows in a picture: the colour of its background (the commonest
/// colour of its place) and of the pixel that differs most from it in lightness.
struct TextLook {
    QColor background;
    QColor text;
    /// The lightness between text and background, 0 (unreadable) to 255.
    int contrast() const { return std::abs(text.lightness() - background.lightness()); }
};

/// The look of `place` in `picture`; an empty place looks like nothing (contrast 0).
inline TextLook textLook(const QImage& picture, const QRect& place) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    const QRect inside = place.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
    if (counts.empty()) return {};
    const QColor background(
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first);
    QColor text = background;
    for (const auto& entry : counts) {
        const QColor color(entry.first);
        if (std::abs(color.lightness() - background.lightness()) > std::abs(text.lightness() - background.lightness()))
            text = color;
    }
    return {background, text};
}

/// The look of the part of `widget` that shows, in a picture of its whole window as it is drawn now.
inline TextLook shownTextLook(QWidget& widget) {
    QWidget* window = widget.window();
    const QRect shown = widget.visibleRegion().boundingRect();
    if (shown.isEmpty()) return {};
    return textLook(window->grab().toImage(), QRect(widget.mapTo(window, shown.topLeft()), shown.size()));
}

}  // namespace velnor::app::testing
