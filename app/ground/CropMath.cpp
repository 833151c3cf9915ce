/*
 * Turns pointer gestures into whole-pixel crop rectangles that lie inside the picture. A view
 * point passes through `imagePoint` into picture pixels, the gesture functions calculate there,
 * and `viewRect` maps a crop back to the view, where `hitTest` works. With a fixed ratio, `draw`
 * and `resize` share `resized`, which reasons in unrounded widths and rounds only at the end. The
 * view mappings agree only when given the same image size and the same `fit`.
 */
#include "app/ground/CropMath.hpp"

#include <QTransform>

#include <algorithm>
#include <cmath>

namespace velnor::app {

namespace {

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::round(v)); }

/// Whole-pixel image sides, truncated toward zero.
std::int64_t whole(double v) { return static_cast<std::int64_t>(v); }

/// Shrinks the size only past the image, otherwise shifts the rectangle inside it.
CropRect clampToImage(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, QSizeF imageSize) {
    const std::int64_t W = whole(imageSize.width());
    const std::int64_t H = whole(imageSize.height());
    // The size is settled first because the furthest allowed position depends on it. In an image
    // 100 wide, x 90 with width 30 becomes x 70, width 30, while width 130 becomes x 0, width 100.
    const std::int64_t width = std::min(std::max<std::int64_t>(w, 0), W);
    const std::int64_t height = std::min(std::max<std::int64_t>(h, 0), H);
    return {std::min(std::max<std::int64_t>(x, 0), W - width), std::min(std::max<std::int64_t>(y, 0), H - height),
            width, height};
}

/// Whole width and height of a rectangle of the ratio, the height taken from the unrounded width.
std::pair<std::int64_t, std::int64_t> roundedSize(double width, double ratio) {
    // Dividing the rounded width would carry its error into the height: 2.4 at ratio 0.5 gives 2
    // by 5, not 2 by 4.
    return {rounded(width), rounded(width / ratio)};
}

// Reduces both axes to one wanted width, a height counting as height times `r`, and lets the
// larger demand win. The edge or corner opposite the handle stays put. A 100 by 100 crop at the
// origin of a 400 by 300 image, ratio 2, dragged at the bottom right to (120, 80), asks for
// max(120, 160) = 160 and becomes 160 by 80.
CropRect resized(const CropRect& crop, CropMath::Handle handle, QPointF p, double r, QSizeF imageSize,
                 std::int64_t minSide) {
    using namespace CropMath;
    const double x = static_cast<double>(crop.x);
    const double y = static_cast<double>(crop.y);
    const double maxX = x + static_cast<double>(crop.width);
    const double maxY = y + static_cast<double>(crop.height);
    const double W = imageSize.width();
    const double H = imageSize.height();

    double wanted = 0;
    // A top or bottom handle leaves the full image width available, since the crop then grows
    // around its middle and the final clamp shifts it inside.
    double room = W;
    if (isRightSide(handle)) {
        wanted = p.x() - x;
        room = W - x;
    } else if (isLeftSide(handle)) {
        wanted = maxX - p.x();
        room = maxX;
    }
    double vertical = H;
    if (isTopSide(handle)) {
        wanted = std::max(wanted, (maxY - p.y()) * r);
        vertical = maxY;
    } else if (isBottomSide(handle)) {
        wanted = std::max(wanted, (p.y() - y) * r);
        vertical = H - y;
    }
    // Both sides must reach `minSide`, so a wide ratio needs a width of `r` times as much: at 2
    // and a minimum of 10, that is 20 by 10. The space limits come afterwards and therefore win
    // over the minimum near the image's border.
    wanted = std::max(wanted, std::max(1.0, r) * static_cast<double>(minSide));
    wanted = std::min(wanted, room);
    wanted = std::min(wanted, vertical * r);
    const auto [newWidth, newHeight] = roundedSize(wanted, r);

    // A left handle keeps the right edge fixed, a right handle the left edge, and a handle on
    // neither side keeps the horizontal centre. The vertical position follows the same pattern.
    std::int64_t nx = crop.x;
    if (isLeftSide(handle))
        nx = crop.x + crop.width - newWidth;
    else if (!isRightSide(handle))
        nx = rounded((x + maxX) / 2 - static_cast<double>(newWidth) / 2);
    std::int64_t ny = crop.y;
    if (isTopSide(handle))
        ny = crop.y + crop.height - newHeight;
    else if (!isBottomSide(handle))
        ny = rounded((y + maxY) / 2 - static_cast<double>(newHeight) / 2);
    return clampToImage(nx, ny, newWidth, newHeight, imageSize);
}

}  // namespace

std::optional<double> CropAspects::ratio(CropAspect aspect, QSizeF frame, bool flipped) {
    if (aspect == CropAspect::free) return std::nullopt;
    // Negated comparisons turn away NaN as well as zero and negative sides.
    if (!(frame.width() > 0) || !(frame.height() > 0)) return std::nullopt;
    double w = 1, h = 1;
    switch (aspect) {
        case CropAspect::square: break;
        case CropAspect::fourThree: w = 4, h = 3; break;
        case CropAspect::threeTwo: w = 3, h = 2; break;
        case CropAspect::sixteenNine: w = 16, h = 9; break;
        case CropAspect::frame: w = frame.width(), h = frame.height(); break;
        case CropAspect::free: return std::nullopt;
    }
    return flipped ? h / w : w / h;
}

CropRect fullFrameCrop(QSizeF size) { return {0, 0, whole(size.width()), whole(size.height())}; }

QImage turned(const QImage& image, QuarterTurn turn) {
    if (turn == QuarterTurn::upright || image.isNull()) return image;
    QTransform t;
    t.rotate(static_cast<double>(QuarterTurns::degrees(turn)));
    // A quarter turn moves whole pixels onto whole pixels, so the fast mode needs no
    // interpolation.
    return image.transformed(t, Qt::FastTransformation);
}

namespace CropMath {

bool isLeftSide(Handle h) { return h == Handle::topLeft || h == Handle::left || h == Handle::bottomLeft; }
bool isRightSide(Handle h) { return h == Handle::topRight || h == Handle::right || h == Handle::bottomRight; }
bool isTopSide(Handle h) { return h == Handle::topLeft || h == Handle::top || h == Handle::topRight; }
bool isBottomSide(Handle h) { return h == Handle::bottomLeft || h == Handle::bottom || h == Handle::bottomRight; }

QRectF fitRect(QSizeF imageSize, QSizeF viewSize, double clearance) {
    if (!(imageSize.width() > 0) || !(imageSize.height() > 0)) return {};
    const double aw = viewSize.width() - 2 * clearance;
    const double ah = viewSize.height() - 2 * clearance;
    if (!(aw > 0) || !(ah > 0)) return {};
    // The tighter direction sets the scale, which may also enlarge. A 400 by 200 image in a 220 by
    // 220 view with clearance 10 gets min(0.5, 1) = 0.5, hence 200 by 100 at (10, 60).
    const double scale = std::min(aw / imageSize.width(), ah / imageSize.height());
    const double w = scale * imageSize.width();
    const double h = scale * imageSize.height();
    return {(viewSize.width() - w) * 0.5, (viewSize.height() - h) * 0.5, w, h};
}

QRectF viewRect(const CropRect& crop, QSizeF imageSize, const QRectF& fit) {
    if (!(imageSize.width() > 0) || !(imageSize.height() > 0)) return {};
    const double sx = fit.width() / imageSize.width();
    const double sy = fit.height() / imageSize.height();
    return {fit.left() + sx * static_cast<double>(crop.x), fit.top() + sy * static_cast<double>(crop.y),
            sx * static_cast<double>(crop.width), sy * static_cast<double>(crop.height)};
}

QPointF imagePoint(QPointF p, QSizeF imageSize, const QRectF& fit) {
    if (!(fit.width() > 0) || !(fit.height() > 0)) return {0, 0};
    const double px = (p.x() - fit.left()) / fit.width() * imageSize.width();
    const double py = (p.y() - fit.top()) / fit.height() * imageSize.height();
    // A pointer dragged off the picture counts as the nearest point on its border. The inner
    // `std::max` keeps the upper bound from falling below the lower one, which `std::clamp`
    // requires.
    return {std::clamp(px, 0.0, std::max(0.0, imageSize.width())), std::clamp(py, 0.0, std::max(0.0, imageSize.height()))};
}

QPointF handlePoint(Handle handle, const QRectF& rect) {
    const double x = isLeftSide(handle) ? rect.left() : isRightSide(handle) ? rect.left() + rect.width() : rect.center().x();
    const double y = isTopSide(handle) ? rect.top() : isBottomSide(handle) ? rect.top() + rect.height() : rect.center().y();
    return {x, y};
}

// Tests handles first, then edges, then the interior, so a grab zone reaching into the rectangle
// wins over the inside. Where several handles are in reach the nearest is taken, and on equal
// distance the earlier one in `allHandles`.
Hit hitTest(QPointF p, const QRectF& rect) {
    const double r = grabRadius;
    std::optional<Handle> best;
    double bestDistance = 0;
    for (const Handle h : allHandles) {
        const QPointF hp = handlePoint(h, rect);
        const double d = std::hypot(p.x() - hp.x(), p.y() - hp.y());
        if (d <= r && (!best || d < bestDistance)) {
            best = h;
            bestDistance = d;
        }
    }
    if (best) return Hit::grab(*best);
    const double minX = rect.left(), maxX = rect.left() + rect.width();
    const double minY = rect.top(), maxY = rect.top() + rect.height();
    const bool horizontal = minX - r <= p.x() && p.x() <= maxX + r;
    const bool vertical = minY - r <= p.y() && p.y() <= maxY + r;
    // Edges can be grabbed along their whole length, not just at the middle handle. On a rectangle
    // thin enough for both strips to overlap, top wins over bottom and left over right.
    if (horizontal && std::abs(p.y() - minY) <= r) return Hit::grab(Handle::top);
    if (horizontal && std::abs(p.y() - maxY) <= r) return Hit::grab(Handle::bottom);
    if (vertical && std::abs(p.x() - minX) <= r) return Hit::grab(Handle::left);
    if (vertical && std::abs(p.x() - maxX) <= r) return Hit::grab(Handle::right);
    if (p.x() >= minX && p.x() < maxX && p.y() >= minY && p.y() < maxY) return Hit::inside();
    return Hit::outside();
}

CropRect draw(QPointF from, QPointF to, std::optional<double> ratio, QSizeF imageSize) {
    if (!ratio) {
        const double minX = std::min(from.x(), to.x()), maxX = std::max(from.x(), to.x());
        const double minY = std::min(from.y(), to.y()), maxY = std::max(from.y(), to.y());
        return clampToImage(rounded(minX), rounded(minY), rounded(maxX - minX), rounded(maxY - minY), imageSize);
    }
    // The start point acts as the fixed corner of an empty crop, and the handle is the corner the
    // pointer has moved towards. From (50, 50) to (20, 30) at ratio 1 that is the top left: the
    // width is max(30, 20) = 30, giving a square at (20, 20), room permitting.
    Handle handle = Handle::bottomRight;
    if (to.x() < from.x())
        handle = to.y() < from.y() ? Handle::topLeft : Handle::bottomLeft;
    else if (to.y() < from.y())
        handle = Handle::topRight;
    return resized(CropRect{rounded(from.x()), rounded(from.y()), 0, 0}, handle, to, *ratio, imageSize, 0);
}

CropRect move(const CropRect& crop, QPointF delta, QSizeF imageSize) {
    return clampToImage(crop.x + rounded(delta.x()), crop.y + rounded(delta.y()), crop.width, crop.height, imageSize);
}

CropRect resize(const CropRect& crop, Handle handle, QPointF p, std::optional<double> ratio, QSizeF imageSize,
                std::int64_t minSide) {
    if (ratio) return resized(crop, handle, p, *ratio, imageSize, minSide);
    const std::int64_t W = whole(imageSize.width());
    const std::int64_t H = whole(imageSize.height());
    std::int64_t x = crop.x, y = crop.y;
    std::int64_t maxX = crop.x + crop.width, maxY = crop.y + crop.height;
    // Stopping the moving edge `minSide` short of the opposite one keeps the crop from turning
    // inside out. With x 10, width 50 and a minimum of 20, dragging the left edge to 55 stops at
    // 40.
    if (isLeftSide(handle)) x = std::min(rounded(p.x()), maxX - minSide);
    if (isRightSide(handle)) maxX = std::max(rounded(p.x()), x + minSide);
    if (isTopSide(handle)) y = std::min(rounded(p.y()), maxY - minSide);
    if (isBottomSide(handle)) maxY = std::max(rounded(p.y()), y + minSide);
    // An image smaller than `minSide` lowers the minimum to its own side, so the crop still fits.
    const std::int64_t width = std::min(std::max(maxX - x, std::min(W, minSide)), W);
    const std::int64_t height = std::min(std::max(maxY - y, std::min(H, minSide)), H);
    return {std::min(std::max<std::int64_t>(x, 0), W - width), std::min(std::max<std::int64_t>(y, 0), H - height), width,
            height};
}

// Takes the largest rectangle of the ratio inside the crop and keeps its centre: 300 by 100 at the
// origin with ratio 1 becomes 100 by 100 at x 100. The minimum may push it beyond the old crop,
// but the image limits have the last word.
CropRect fitted(const CropRect& crop, double r, QSizeF imageSize, std::int64_t minSide) {
    const double width = static_cast<double>(crop.width);
    const double height = static_cast<double>(crop.height);
    double w = std::min(height * r, width);
    w = std::max(w, std::max(1.0, r) * static_cast<double>(minSide));
    w = std::min(w, imageSize.width());
    w = std::min(w, r * imageSize.height());
    const auto [nw, nh] = roundedSize(w, r);
    const std::int64_t x = rounded(static_cast<double>(crop.x) + width / 2 - static_cast<double>(nw) / 2);
    const std::int64_t y = rounded(static_cast<double>(crop.y) + height / 2 - static_cast<double>(nh) / 2);
    return clampToImage(x, y, nw, nh, imageSize);
}

bool isClick(const CropRect& crop, double pixelsPerPoint) {
    // The threshold is scaled to picture pixels, so at 2.5 pixels per point it is 10. It never
    // drops below 1, and one short side is enough to count as a click.
    const std::int64_t limit = std::max<std::int64_t>(1, rounded(4 * pixelsPerPoint));
    return crop.width <= limit || crop.height <= limit;
}

}  // namespace CropMath
}  // namespace velnor::app
