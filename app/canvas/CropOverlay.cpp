/*
 * Paints the crop rectangle with its handles and size, and turns mouse gestures into new
 * rectangles. The crop is kept in image pixels while the mouse works in view points; `CropMath`
 * converts using the image size and the fit, so both have to be set for gestures to land
 * correctly. A press records a `Drag`, moves compute the crop from that record, and the release
 * settles a drawn rectangle. Gestures change the crop through `edit`, which reports it, whereas
 * `setCrop` only repaints.
 */
#include "app/canvas/CropOverlay.hpp"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velnor::app {

namespace {
constexpr double kHandleSide = 8;
// In view points, so the distance feels the same at every picture scale.
constexpr double kDrawThreshold = 4;
constexpr std::int64_t kMinSidePixels = 64;
constexpr double kMinSidePoints = 24;
}  // namespace

void CropOutline::paint(QPainter& painter, const QRectF& rect, const QRectF& fit) {
    painter.save();
    QPainterPath shade;
    // The crop lies in both rectangles and is therefore counted twice, which leaves it clear; only
    // the rest of the picture is shaded.
    shade.setFillRule(Qt::OddEvenFill);
    shade.addRect(fit);
    shade.addRect(rect);
    painter.fillPath(shade, QColor::fromRgbF(0, 0, 0, 0.5));
    // A 1-point border inside the rectangle's edge.
    if (rect.width() >= 1 && rect.height() >= 1) {
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.restore();
}

CropOverlay::CropOverlay(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

CropOverlay::~CropOverlay() { clearCursor(); }

void CropOverlay::setCrop(const CropRect& crop) {
    if (crop == crop_) return;
    crop_ = crop;
    update();
}

void CropOverlay::setImageSize(QSizeF size) {
    imageSize_ = size;
    update();
}

void CropOverlay::setFit(const QRectF& fit) {
    fit_ = fit;
    update();
}

// Needs no repaint: the ratio is not drawn and only steers the gestures.
void CropOverlay::setRatio(std::optional<double> ratio) { ratio_ = ratio; }

QString CropOverlay::sizeLabel(const CropRect& crop) {
    return QStringLiteral("%1 \u00D7 %2 px").arg(crop.width).arg(crop.height);
}

// Places the label 6 points under the crop, but keeps 110 points of width and 22 of height free
// inside the fit. In an 800 by 600 fit at the origin, a crop starting at x = 750 and ending at y =
// 600 gets its label at (690, 578). The left limit is applied last, so it wins in a fit narrower
// than 110.
QPointF CropOverlay::sizeLabelOrigin(const QRectF& rect, const QRectF& fit) {
    const double fitMaxX = fit.left() + fit.width();
    const double fitMaxY = fit.top() + fit.height();
    return {std::max(fit.left(), std::min(rect.left(), fitMaxX - 110)),
            std::min(rect.top() + rect.height() + 6, fitMaxY - 22)};
}

QRectF CropOverlay::viewRect() const { return CropMath::viewRect(crop_, imageSize_, fit_); }

// A 4000-pixel image shown 800 points wide gives 5. An empty fit yields 1 instead of a division by
// zero.
double CropOverlay::pixelsPerPoint() const {
    return fit_.width() > 0 ? imageSize_.width() / fit_.width() : 1.0;
}

// The smallest crop side in pixels: large enough both in the image and on screen. At 5 pixels per
// point, 24 points are 120 pixels and exceed the 64; at 1 pixel per point the 64 wins.
std::int64_t CropOverlay::minSide() const {
    const double points = fit_.width() > 0 ? kMinSidePoints * imageSize_.width() / fit_.width() : kMinSidePoints;
    return std::max<std::int64_t>(kMinSidePixels, static_cast<std::int64_t>(std::round(points)));
}

// The crop is stored before the signal, so an owner that answers with `setCrop` and the same value
// causes no further work.
void CropOverlay::edit(const CropRect& crop) {
    if (crop == crop_) return;
    crop_ = crop;
    update();
    Q_EMIT cropEdited(crop_);
}

void CropOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRectF rect = viewRect();
    CropOutline::paint(painter, rect, fit_);

    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.6), 1));
    painter.setBrush(Qt::white);
    for (const auto h : CropMath::allHandles) {
        const QPointF c = CropMath::handlePoint(h, rect);
        painter.drawRect(QRectF(c.x() - kHandleSide / 2, c.y() - kHandleSide / 2, kHandleSide, kHandleSide));
    }

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Qt reports -1 for a font sized in pixels; the lower limit turns that into 8 points too.
    font.setPointSizeF(std::max(8.0, QWidget::font().pointSizeF() - 2));
    painter.setFont(font);
    const QString text = sizeLabel(crop_);
    const QFontMetricsF metrics(font);
    const QSizeF textSize(metrics.horizontalAdvance(text), metrics.height());
    const QRectF capsule(sizeLabelOrigin(rect, fit_), QSizeF(textSize.width() + 12, textSize.height() + 4));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.5));
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.9));
    painter.drawText(capsule, Qt::AlignCenter, text);
}

void CropOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF s = event->position();
    const QPointF q = CropMath::imagePoint(s, imageSize_, fit_);
    Drag drag;
    drag.startView = s;
    // Moves and resizes start from this copy at each event, not from the last result, so rounding
    // and clamping do not add up during a drag.
    drag.original = crop_;
    const auto hit = CropMath::hitTest(s, viewRect());
    switch (hit.kind) {
        case CropMath::Hit::Kind::grab:
            drag.kind = Drag::Kind::resizing;
            drag.handle = hit.handle;
            break;
        case CropMath::Hit::Kind::inside:
            drag.kind = Drag::Kind::moving;
            drag.imageStart = q;
            break;
        case CropMath::Hit::Kind::outside:
            drag.kind = Drag::Kind::drawing;
            drag.imageStart = q;
            break;
    }
    drag_ = drag;
    event->accept();
}

void CropOverlay::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    if (!drag_) {
        updateCursor(p);
        return;
    }
    const QPointF q = CropMath::imagePoint(p, imageSize_, fit_);
    switch (drag_->kind) {
        case Drag::Kind::drawing: {
            const QPointF t = p - drag_->startView;
            // Measures the straight distance from the press, not the path travelled: an offset of
            // (2, 3) is about 3.6 and is ignored, (3, 3) is about 4.2 and draws. Coming back
            // within the threshold leaves the last drawn rectangle in place until the release.
            if (std::hypot(t.x(), t.y()) < kDrawThreshold) break;
            edit(CropMath::draw(drag_->imageStart, q, ratio_, imageSize_));
            break;
        }
        case Drag::Kind::moving:
            edit(CropMath::move(drag_->original, q - drag_->imageStart, imageSize_));
            break;
        case Drag::Kind::resizing:
            edit(CropMath::resize(drag_->original, drag_->handle, q, ratio_, imageSize_, minSide()));
            break;
    }
    event->accept();
}

void CropOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !drag_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // The copy still supplies the original crop after the drag has been ended, which happens
    // before `edit` emits.
    const Drag drag = *drag_;
    drag_.reset();
    if (drag.kind == Drag::Kind::drawing) {
        // A rectangle that counts as a click at the current scale is dropped, and the crop from
        // before the press returns.
        if (CropMath::isClick(crop_, pixelsPerPoint())) {
            edit(drag.original);
        } else if (ratio_) {
            edit(CropMath::fitted(crop_, *ratio_, imageSize_, minSide()));
        } else {
            const auto W = static_cast<std::int64_t>(imageSize_.width());
            const auto H = static_cast<std::int64_t>(imageSize_.height());
            const std::int64_t side = minSide();
            // Grows each side to the minimum, or to the image's side if that is smaller, then
            // shifts the origin back inside. In a 4000-pixel-wide image with a minimum of 120, a
            // crop at x = 3950 and 30 wide becomes 120 wide at x = 3880.
            const std::int64_t width = std::min(W, std::max(crop_.width, std::min(W, side)));
            const std::int64_t height = std::min(H, std::max(crop_.height, std::min(H, side)));
            edit(CropRect{std::min(std::max<std::int64_t>(crop_.x, 0), W - width),
                          std::min(std::max<std::int64_t>(crop_.y, 0), H - height), width, height});
        }
    }
    // The cursor stays as it was during a drag, so it is brought up to date here.
    updateCursor(event->position());
    event->accept();
}

void CropOverlay::leaveEvent(QEvent* event) {
    clearCursor();
    QWidget::leaveEvent(event);
}

void CropOverlay::hideEvent(QHideEvent* event) {
    clearCursor();
    QWidget::hideEvent(event);
}

void CropOverlay::updateCursor(QPointF at) {
    const auto hit = CropMath::hitTest(at, viewRect());
    Qt::CursorShape wanted = Qt::CrossCursor;
    if (hit.kind == CropMath::Hit::Kind::inside) {
        wanted = Qt::OpenHandCursor;
    } else if (hit.kind == CropMath::Hit::Kind::grab) {
        switch (hit.handle) {
            case CropMath::Handle::top:
            case CropMath::Handle::bottom: wanted = Qt::SizeVerCursor; break;
            case CropMath::Handle::left:
            case CropMath::Handle::right: wanted = Qt::SizeHorCursor; break;
            // Corner handles show the same cross as the area outside the crop.
            default: wanted = Qt::CrossCursor; break;
        }
    }
    // Runs for each pointer move without a drag, so an unchanged shape is not set again.
    if (cursor_ == wanted) return;
    cursor_ = wanted;
    setCursor(wanted);
}

void CropOverlay::clearCursor() {
    // An empty `cursor_` means the overlay has set no cursor, so there is nothing to undo.
    if (!cursor_) return;
    cursor_.reset();
    unsetCursor();
}

}  // namespace velnor::app
