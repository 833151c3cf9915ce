#include "app/kit/WindowPlacement.hpp"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace velnor::app::WindowPlacement {

namespace {

/// `start` moved just enough that a span of `length` lies in [low, low + room); the low edge wins when it cannot.
int within(int start, int length, int low, int room) { return std::max(low, std::min(start, low + room - length)); }

/// Whether the window system has made the window, so that it has a frame and a last place.
bool made(const QWidget& window) { return window.testAttribute(Qt::WA_WState_Created); }

QMargins marginsOf(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

QScreen* screenHolding(const QWidget& widget) {
    QScreen* screen = QGuiApplication::screenAt(widget.frameGeometry().center());
    return screen ? screen : widget.screen();
}

void placeOn(QWidget& window, QScreen* screen, const QWidget* owner, bool keepPlace) {
    if (!screen) return;
    // The window's own least size (a fixed-size window's size) is known once its layout has run.
    if (QLayout* layout = window.layout(); layout && !window.isVisible()) layout->activate();
    // A window not yet made has no frame of its own: the owner's is the best
    // guess, as the same window manager draws both.
    QMargins frame;
    if (made(window)) frame = marginsOf(window);
    else if (owner && made(*owner)) frame = marginsOf(*owner);
    std::optional<QRect> remembered;
    if (keepPlace) remembered = window.frameGeometry();
    const QRect client = place(window.size(), window.minimumSize(), frame, screen->availableGeometry(),
                               owner ? owner->frameGeometry() : QRect(), remembered);
    if (client.size() != window.size()) window.resize(client.size());
    // A top-level widget's position is its frame's.
    const QPoint corner = client.topLeft() - QPoint(frame.left(), frame.top());
    if (corner != window.pos()) window.move(corner);
}

}  // namespace

QRect place(QSize size, QSize minimum, QMargins frame, const QRect& available, const QRect& owner,
            const std::optional<QRect>& remembered) {
    const int extraWidth = frame.left() + frame.right();
    const int extraHeight = frame.top() + frame.bottom();
    const QSize room(std::max(1, available.width() - extraWidth), std::max(1, available.height() - extraHeight));
    const QSize client = size.boundedTo(room).expandedTo(minimum);
    const QSize outer(client.width() + extraWidth, client.height() + extraHeight);

    QPoint corner;
    if (remembered) {
        corner = remembered->topLeft();
    } else {
        const QPoint centre = owner.isValid() ? owner.center() : available.center();
        corner = QPoint(centre.x() - (outer.width() - 1) / 2, centre.y() - (outer.height() - 1) / 2);
    }
    corner.setX(within(corner.x(), outer.width(), available.left(), available.width()));
    corner.setY(within(corner.y(), outer.height(), available.top(), available.height()));
    return {corner + QPoint(frame.left(), frame.top()), client};
}

void placeOnOwnerScreen(QWidget& window, const QWidget* owner) {
    QScreen* screen = owner ? screenHolding(*owner) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    placeOn(window, screen, owner, made(window) && screenHolding(window) == screen);
}

void keepOnScreen(QWidget& window) {
    QScreen* screen = screenHolding(window);
    if (!screen) screen = QGuiApplication::primaryScreen();
    placeOn(window, screen, nullptr, true);
}

}  // namespace velnor::app::WindowPlacement
