#pragma once
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "core/image/CropRect.hpp"
#include "core/image/QuarterTurn.hpp"

namespace velnor::app {

/// The aspect-ratio choices of the crop editor, in display order.
enum class CropAspect { free, square, fourThree, threeTwo, sixteenNine, frame };

namespace CropAspects {
inline constexpr std::array<CropAspect, 6> all = {CropAspect::free,     CropAspect::square,      CropAspect::fourThree,
                                                  CropAspect::threeTwo, CropAspect::sixteenNine, CropAspect::frame};
/// Width over height of the aspect for a frame of `frame` pixels, height over
/// width when `flipped`; nothing for `free` or a frame without positive sides.
std::optional<double> ratio(CropAspect aspect, QSizeF frame, bool flipped);
}  // namespace CropAspects

/// The crop rectangle (x, y, width, height) of a whole frame, sides truncated to whole pixels.
CropRect fullFrameCrop(QSizeF size);

/// `image` turned by `turn`, clockwise on screen for `clockwise`; upright gives the image itself.
QImage turned(const QImage& image, QuarterTurn turn);

/// State-free geometry of the crop editor: mapping between view points and
/// picture pixels, hit testing, and the draw, move and resize gestures.
namespace CropMath {

enum class Handle { topLeft, top, topRight, left, right, bottomLeft, bottom, bottomRight };
inline constexpr std::array<Handle, 8> allHandles = {Handle::topLeft, Handle::top,        Handle::topRight,
                                                     Handle::left,    Handle::right,      Handle::bottomLeft,
                                                     Handle::bottom,  Handle::bottomRight};

bool isLeftSide(Handle h);
bool isRightSide(Handle h);
bool isTopSide(Handle h);
bool isBottomSide(Handle h);

/// What lies under the pointer: a handle (or the edge it sits on), the inside, or the outside.
struct Hit {
    enum class Kind { grab, inside, outside };
    Kind kind = Kind::outside;
    Handle handle = Handle::topLeft;  // meaningful for `grab` only
    bool operator==(const Hit&) const = default;
    static Hit grab(Handle h) { return {Kind::grab, h}; }
    static Hit inside() { return {Kind::inside, Handle::topLeft}; }
    static Hit outside() { return {Kind::outside, Handle::topLeft}; }
};

inline constexpr double grabRadius = 8.0;
inline constexpr double clickSize = 4.0;

QRectF fitRect(QSizeF imageSize, QSizeF viewSize, double clearance);
QRectF viewRect(const CropRect& crop, QSizeF imageSize, const QRectF& fit);
QPointF imagePoint(QPointF viewPoint, QSizeF imageSize, const QRectF& fit);
QPointF handlePoint(Handle handle, const QRectF& rect);
Hit hitTest(QPointF point, const QRectF& rect);
CropRect draw(QPointF from, QPointF to, std::optional<double> ratio, QSizeF imageSize);
CropRect move(const CropRect& crop, QPointF imageDelta, QSizeF imageSize);
CropRect resize(const CropRect& crop, Handle handle, QPointF pointer, std::optional<double> ratio, QSizeF imageSize,
                std::int64_t minSide);
CropRect fitted(const CropRect& crop, double ratio, QSizeF imageSize, std::int64_t minSide);
bool isClick(const CropRect& crop, double pixelsPerPoint);

}  // namespace CropMath
}  // namespace velnor::app
