/*
 * Shows a picture in a scroll area that can be zoomed, panned and fitted, painting a soft
 * whole-picture render with a sharper tile on top. The view is held as a magnification and an
 * origin in picture pixels; gestures, animation steps, dragging, scroll bars and resizes change it
 * through applyBounds. From there boundsChanged keeps the fit state, publishes the view to the
 * host's canvas state and starts a debounce that ends in pushVisibleRect, which asks the host for
 * a render. Until runRestore has put back the remembered viewport, nothing is published, so the
 * saved values are not overwritten. An application-wide event filter serves the held B and Space
 * keys.
 */
#include "app/canvas/ZoomableCanvas.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "app/model/CanvasHost.hpp"
#include "app/ground/KeyboardModifiers.hpp"
#include "app/kit/Panel.hpp"

namespace velnor::app {

namespace {

// qobject_cast gives null for a null widget, so a widget without a parent simply counts as no text
// field.
bool isTextFieldItself(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget);
}

/// A widget that takes typed text: a line edit, text edit or spin box, or a part of one.
bool isTextField(const QWidget* widget) {
    return widget && (isTextFieldItself(widget) || isTextFieldItself(widget->parentWidget()));
}

constexpr int kOverlayBarThickness = 10;

// Shift is left out on purpose of the check: Shift+B and Shift+Space still count as unmodified.
constexpr Qt::KeyboardModifiers kCommandModifiers = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

}  // namespace

ZoomableCanvas::ZoomableCanvas(CanvasHost& host, QSize imageSize, QWidget* parent)
    : QAbstractScrollArea(parent), host_(&host), imageSize_(imageSize) {
    setFrameShape(QFrame::NoFrame);
    // The scroll bars float over the picture, so the view keeps its size whether
    // they show or not; the built-in ones still carry wheel and key scrolling.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Qt does not erase the viewport before painting, so paintEvent has to fill the whole of it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::ArrowCursor);

    // The overlay bars are children of the canvas, not of the viewport, so placeOverlayBars has to
    // position and raise them by hand.
    overlayH_ = new QScrollBar(Qt::Horizontal, this);
    overlayV_ = new QScrollBar(Qt::Vertical, this);
    for (auto* bar : {overlayH_, overlayV_}) {
        bar->hide();
        bar->setCursor(Qt::ArrowCursor);
        // Thin scrollers over the picture: a translucent knob on no track.
        bar->setStyleSheet(QStringLiteral(
            "QScrollBar { background: transparent; border: none; }"
            "QScrollBar:horizontal { height: %1px; } QScrollBar:vertical { width: %1px; }"
            "QScrollBar::handle { background: rgba(255, 255, 255, 110); border-radius: 3px; margin: 2px; }"
            "QScrollBar::handle:horizontal { min-width: 24px; } QScrollBar::handle:vertical { min-height: 24px; }"
            "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
            "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
                                .arg(kOverlayBarThickness));
    }
    // A drag on an overlay bar moves the built-in bar, which leads to scrollContentsBy. The flag
    // keeps the values written by syncScrollBars from coming back as user scrolling.
    connect(overlayH_, &QScrollBar::valueChanged, this, [this](int value) {
        if (!syncingBars_) horizontalScrollBar()->setValue(value);
    });
    connect(overlayV_, &QScrollBar::valueChanged, this, [this](int value) {
        if (!syncingBars_) verticalScrollBar()->setValue(value);
    });

    debounce_.setSingleShot(true);
    debounce_.setInterval(tilePushDelayMs);
    connect(&debounce_, &QTimer::timeout, this, &ZoomableCanvas::pushVisibleRect);

    zoomAnimation_ = new QVariantAnimation(this);
    zoomAnimation_->setDuration(zoomAnimationMs);
    zoomAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step recomputes the origin so that zoomCentre_ stays at zoomAnchor_ in the
    // view. With centre 1000, anchor 400 and g 2 the origin is 1000 - 400 / 2 = 800, and (1000 -
    // 800) * 2 is 400 again.
    const auto step = [this](double value) {
        const double g = std::min(std::max(value, minimum_), maximumMagnification);
        applyBounds(g, zoomCentre_ - zoomAnchor_ / g);
    };
    connect(zoomAnimation_, &QVariantAnimation::valueChanged, this,
            [step](const QVariant& value) { step(value.toDouble()); });
    // Interpolation may miss the target by a rounding error: land on it exactly.
    connect(zoomAnimation_, &QVariantAnimation::finished, this,
            [this, step] { step(zoomAnimation_->endValue().toDouble()); });

    // The filter sits on the application so that the keys work whichever widget of the window has
    // the focus. The destructor removes it.
    qApp->installEventFilter(this);

    // This holds back publishState, which would otherwise replace the saved origin and zoom before
    // runRestore has used them.
    restoringViewport_ = true;
    auto& state = host_->canvasState();
    // The host's state keeps these commands and may outlive the canvas; the QPointer turns them
    // into no-ops once the canvas is gone.
    state.zoomCommand = [canvas = QPointer<ZoomableCanvas>(this)](ZoomTarget target) {
        if (canvas) canvas->zoom(target);
    };
    state.scrollToUnitPoint = [canvas = QPointer<ZoomableCanvas>(this)](QPointF unit) {
        if (canvas) canvas->scrollToUnitPoint(unit);
    };
    // The saved viewport is captured now, because the restore itself has to wait until the view is
    // visible and has its size.
    capturedViewport_.emplace(state.savedScrollOrigin, state.savedZoom);
    queueRestore();
}

ZoomableCanvas::~ZoomableCanvas() {
    qApp->removeEventFilter(this);
    debounce_.stop();
    zoomAnimation_->stop();
}

// Content ------------------------------------------------------------------

void ZoomableCanvas::setImageSize(QSize imageSize) {
    if (imageSize == imageSize_) return;
    imageSize_ = imageSize;
    // The flag must be set before applyBounds, or the clamped view would be published as the
    // remembered one. With the capture dropped, runRestore reads the saved values from the host's
    // state when it runs.
    restoringViewport_ = true;
    capturedViewport_.reset();
    applyBounds(magnification_, origin_);
    viewport()->update();
    queueRestore();
}

void ZoomableCanvas::setUnderlay(QImage underlay) {
    underlay_ = std::move(underlay);
    viewport()->update();
}

void ZoomableCanvas::setTile(QImage tile, std::optional<PixelRect> rect) {
    tile_ = std::move(tile);
    tileRect_ = rect;
    viewport()->update();
}

// Geometry -----------------------------------------------------------------

double ZoomableCanvas::fitScale() const {
    // The smaller ratio makes both sides fit: 6000 x 4000 in a 1200 x 1000 view gives min(0.2,
    // 0.25) = 0.2. An empty picture or view gives a small positive scale, so divisions by the
    // magnification stay defined.
    const QSize view = viewport()->size();
    if (imageSize_.width() <= 0 || imageSize_.height() <= 0 || view.width() <= 0 || view.height() <= 0) return 0.01;
    return std::min(static_cast<double>(view.width()) / imageSize_.width(),
                    static_cast<double>(view.height()) / imageSize_.height());
}

bool ZoomableCanvas::atFit(double magnification) const {
    // A picture that would fit only beyond the largest magnification is at fit there.
    const double fit = std::min(fitScale(), maximumMagnification);
    // The tolerance is relative, a thousandth of the fit: at a fit of 0.2, magnifications from
    // 0.1998 to 0.2002 count as fitted.
    return std::abs(magnification - fit) <= fit * 0.001;
}

bool ZoomableCanvas::isAtFit() const { return atFit(magnification_); }

QSizeF ZoomableCanvas::boundsSize(double magnification) const {
    const QSize view = viewport()->size();
    return {view.width() / magnification, view.height() / magnification};
}

// Keeps the view over the picture, each axis by itself. A picture 1000 wide in a view covering
// 1500 gets the origin -250, which leaves 250 on either side, so an origin may be negative.
QPointF ZoomableCanvas::constrained(QPointF origin, double magnification) const {
    const QSizeF bounds = boundsSize(magnification);
    const auto axis = [](double value, double document, double extent) {
        // A picture smaller than the view is centred in it.
        if (document < extent) return (document - extent) / 2;
        return std::clamp(value, 0.0, document - extent);
    };
    return {axis(origin.x(), imageSize_.width(), bounds.width()),
            axis(origin.y(), imageSize_.height(), bounds.height())};
}

// The part of the picture in view, without the margins around a picture smaller than the view.
QRectF ZoomableCanvas::documentVisibleRect() const {
    const QRectF bounds(origin_, boundsSize(magnification_));
    return bounds.intersected(QRectF(0, 0, imageSize_.width(), imageSize_.height()));
}

QPointF ZoomableCanvas::documentPoint(QPointF viewportPosition) const {
    return origin_ + viewportPosition / magnification_;
}

QPointF ZoomableCanvas::viewportPosition(QPointF documentPoint) const {
    return (documentPoint - origin_) * magnification_;
}

// The single place where magnification_ and origin_ are written. The upper limit is applied last,
// so it wins when the fit, and with it minimum_, lies beyond maximumMagnification; std::clamp
// would be undefined there. The repaint is requested even without a change, but boundsChanged runs
// only on a real one.
void ZoomableCanvas::applyBounds(double magnification, QPointF origin) {
    const double m = std::min(std::max(magnification, minimum_), maximumMagnification);
    const QPointF o = constrained(origin, m);
    const bool changed = m != magnification_ || o.x() != origin_.x() || o.y() != origin_.y();
    magnification_ = m;
    origin_ = o;
    syncScrollBars();
    viewport()->update();
    if (changed) boundsChanged();
}

// `centre` is a picture point that keeps its place in the view; it is not moved to the middle.
// Near the picture's edges applyBounds may still shift it.
void ZoomableCanvas::setMagnification(double magnification, QPointF centre) {
    const double g = std::min(std::max(magnification, minimum_), maximumMagnification);
    const QPointF anchor = viewportPosition(centre);
    applyBounds(g, centre - anchor / g);
}

// Reactions to the view's own changes --------------------------------------

void ZoomableCanvas::boundsChanged() {
    // Only a change of zoom decides whether the view follows the fit; scrolling, refitting and
    // restoring leave the choice alone.
    if (!refitting_ && !restoringViewport_ && magnification_ != lastMagnification_) tracksFit_ = isAtFit();
    lastMagnification_ = magnification_;
    // refit comes back here through applyBounds. The recursion ends because the view is then at
    // fit, also when the fit is capped at the largest magnification.
    if (tracksFit_ && !isAtFit()) refit();
    const double fit = fitScale();
    // frameChanged may have lowered the minimum below the fit; once the zoom reaches the fit
    // again, the fit becomes the floor again.
    if (magnification_ >= fit && minimum_ != fit) minimum_ = fit;
    publishState();
    scheduleTilePush();
}

void ZoomableCanvas::frameChanged() {
    // The bounds keep their origin; a larger view may need it moved back over the picture.
    applyBounds(magnification_, origin_);
    if (tracksFit_) {
        refit();
        // A second look from the event loop, which refits only if the view has drifted off the fit
        // by then.
        QTimer::singleShot(0, this, [this] {
            if (tracksFit_ && !isAtFit()) {
                refit();
                publishState();
                scheduleTilePush();
            }
        });
    } else {
        // A zoom that the larger view has left below the fit is kept. At zoom 0.3, when the fit
        // grows from 0.25 to 0.4, the minimum becomes 0.3 and the picture is not forced up to 0.4.
        minimum_ = std::min(magnification_, fitScale());
    }
    publishState();
    scheduleTilePush();
}

void ZoomableCanvas::refit() {
    refitting_ = true;
    const double fit = fitScale();
    // The new floor must be in place before the zoom is set, or a smaller fit would be clamped to
    // the old minimum.
    minimum_ = fit;
    setMagnification(fit, documentVisibleRect().center());
    lastMagnification_ = magnification_;
    refitting_ = false;
}

void ZoomableCanvas::publishState() {
    // The width is a divisor below, and during a restore the saved values must stay untouched.
    if (imageSize_.width() <= 0 || restoringViewport_) return;
    const QRectF r = documentVisibleRect();
    const double width = imageSize_.width();
    const double height = imageSize_.height();
    const double fit = fitScale();
    auto& state = host_->canvasState();
    state.setZoomLevel(magnification_);
    state.setFitLevel(fit);
    state.setIsAtFit(isAtFit());
    state.setVisibleUnit(QRectF(r.x() / width, r.y() / height, std::min(r.width() / width, 1.0),
                                std::min(r.height() / height, 1.0)));
    // Unlike isAtFit this also holds below the fit: at zoom 0.3 with a fit of 0.4 the whole
    // picture is visible though it is not fitted.
    state.setWholeImageVisible(magnification_ <= fit * 1.001);
    // The visible part's corner is saved rather than origin_, so the margin of a centred picture
    // never yields a negative value.
    state.savedScrollOrigin = r.topLeft();
    state.savedZoom = magnification_;
}

// Starting a running timer restarts it, so a series of changes leads to one push after the last of
// them.
void ZoomableCanvas::scheduleTilePush() { debounce_.start(); }

void ZoomableCanvas::pushVisibleRect() {
    const QRectF r = documentVisibleRect();
    std::optional<PixelRect> tile;
    // The area is counted in picture pixels: a view of 1200 x 800 filled at magnification 2 covers
    // 600 x 400, or 240000. Below the tile magnification or above the limit the host is handed no
    // tile, but a render is still requested and the viewport persisted.
    const double area = std::trunc(r.width() * r.height());
    if (magnification_ >= tileMagnification && area <= tilePixelLimit) {
        tile = TileMath::visibleRect(r.topLeft(), r.size(), imageSize_.width(), imageSize_.height());
    }
    host_->setVisibleTile(tile);
    host_->requestRender();
    host_->persistViewport();
}

// Remembered viewport ------------------------------------------------------

void ZoomableCanvas::queueRestore() {
    restorePending_ = true;
    QTimer::singleShot(0, this, &ZoomableCanvas::runRestore);
}

void ZoomableCanvas::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // The remembered viewport needs the view's size, which it has once shown.
    if (restorePending_) QTimer::singleShot(0, this, &ZoomableCanvas::runRestore);
}

void ZoomableCanvas::runRestore() {
    // While the canvas is hidden the request stays pending and showEvent queues it again. Of
    // several queued calls the first to get through clears the flag and the others return here.
    if (!restorePending_ || !isVisible()) return;
    restorePending_ = false;
    auto& state = host_->canvasState();
    const auto [origin, zoom] =
        capturedViewport_ ? *capturedViewport_ : std::pair(state.savedScrollOrigin, state.savedZoom);
    capturedViewport_.reset();
    zoomAnimation_->stop();
    const double fit = fitScale();
    minimum_ = fit;
    // Only a finite zoom above the current fit is restored. With a fit of 0.2 a saved 0.5 comes
    // back, while 0.15 or no value at all leads to the fitted view.
    if (zoom && std::isfinite(*zoom) && *zoom > fit) {
        // The remembered zoom is the user's choice: a later resize keeps it.
        tracksFit_ = false;
        const double g = std::min(*zoom, maximumMagnification);
        if (origin && std::isfinite(origin->x()) && std::isfinite(origin->y())) {
            applyBounds(g, *origin);
        } else {
            setMagnification(g, documentVisibleRect().center());
        }
    } else {
        tracksFit_ = true;
        setMagnification(fit, documentVisibleRect().center());
    }
    lastMagnification_ = magnification_;
    // The flag is cleared after the view has been placed and before publishState, which would
    // otherwise return without publishing.
    restoringViewport_ = false;
    publishState();
    pushVisibleRect();
}

// Zooming and scrolling ----------------------------------------------------

double ZoomableCanvas::targetMagnification(ZoomTarget target, double current, double fit) {
    // Steps multiply or divide by 1.5 and stop at the limits: from 0.2 zooming in gives 0.3; from
    // 0.25 with a fit of 0.2 zooming out gives 0.2, not 0.167. The actual size is returned
    // unbounded, and zoom() applies the limits to it.
    switch (target.kind) {
        case ZoomTarget::Kind::level:
            return std::min(std::max(target.magnification, fit), maximumMagnification);
        case ZoomTarget::Kind::fit:
            return fit;
        case ZoomTarget::Kind::actual:
            return 1.0;
        case ZoomTarget::Kind::zoomIn:
            return std::min(current * 1.5, maximumMagnification);
        case ZoomTarget::Kind::zoomOut:
            return std::max(current / 1.5, fit);
    }
    return current;
}

void ZoomableCanvas::zoom(ZoomTarget target, std::optional<QPointF> centre) {
    const QPointF point = centre ? *centre : documentVisibleRect().center();
    const double fit = fitScale();
    double g = targetMagnification(target, magnification_, fit);
    // An infinite level has already been capped, but NaN passes through the comparisons and has to
    // be stopped here.
    if (!std::isfinite(g)) return;
    // Decided from the goal rather than left to boundsChanged, which does not run when the zoom is
    // already there and no animation starts.
    tracksFit_ = std::abs(g - fit) <= fit * 0.001;
    g = std::min(std::max(g, minimum_), maximumMagnification);

    zoomAnimation_->stop();
    zoomCentre_ = point;
    // The anchor is taken from the view as it stands, so a running animation is stopped first.
    zoomAnchor_ = viewportPosition(point);
    if (g != magnification_) {
        zoomAnimation_->setStartValue(magnification_);
        zoomAnimation_->setEndValue(g);
        zoomAnimation_->start();
    }
    // This also runs when no animation was needed, so each accepted command ends with a published
    // state and a render request.
    QTimer::singleShot(zoomSettleDelayMs, this, [this] {
        publishState();
        pushVisibleRect();
    });
}

void ZoomableCanvas::scrollToUnitPoint(QPointF unit) {
    if (!std::isfinite(unit.x()) || !std::isfinite(unit.y())) return;
    // Puts the unit point in the middle of the view: 0.5 of a picture 6000 wide, with 1200 in
    // view, gives 3000 - 600 = 2400. applyBounds holds points near or beyond the edges.
    const QSizeF bounds = boundsSize(magnification_);
    applyBounds(magnification_, QPointF(imageSize_.width() * unit.x() - bounds.width() / 2,
                                        imageSize_.height() * unit.y() - bounds.height() / 2));
}

void ZoomableCanvas::zoomScroll(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    const bool precise = !pixels.isNull();
    // With Alt held the wheel may arrive on the horizontal axis.
    const QPoint delta = precise ? pixels : event->angleDelta();
    const double d = (delta.y() != 0 ? delta.y() : delta.x()) / (precise ? 1.0 : 120.0);
    if (d == 0) return;
    // A touchpad doubles the zoom every 200 pixels, so 100 pixels give about 1.41; a wheel notch
    // of 120 units gives 1.5 and two notches give 2.25.
    const double factor = precise ? std::pow(2.0, d / 200.0) : std::pow(1.5, d);
    // A running animation would overwrite this zoom with its next step.
    zoomAnimation_->stop();
    setMagnification(std::min(std::max(minimum_, magnification_ * factor), maximumMagnification),
                     documentPoint(event->position()));
}

// Scroll bars --------------------------------------------------------------

void ZoomableCanvas::syncScrollBars() {
    // Changing the bars calls scrollContentsBy and the overlay handlers. While the flag is set
    // they do nothing, so the bars' whole-number values cannot replace the exact origin.
    if (syncingBars_) return;
    syncingBars_ = true;
    const QSize view = viewport()->size();
    const auto set = [](QScrollBar* bar, double extent, int page, double offset) {
        // Bars count view pixels at the current zoom: a picture 6000 wide at 0.5 is 3000, which in
        // a view of 1200 leaves a range of 1800. A range of zero means the axis fits, and its
        // overlay bar is hidden.
        const int maximum = static_cast<int>(std::max(0L, std::lround(extent - page)));
        bar->setRange(0, maximum);
        bar->setPageStep(std::max(1, page));
        bar->setSingleStep(20);
        bar->setValue(static_cast<int>(std::clamp(std::lround(offset), 0L, static_cast<long>(maximum))));
        return maximum > 0;
    };
    const double width = imageSize_.width() * magnification_;
    const double height = imageSize_.height() * magnification_;
    const double x = origin_.x() * magnification_;
    const double y = origin_.y() * magnification_;
    set(horizontalScrollBar(), width, view.width(), x);
    set(verticalScrollBar(), height, view.height(), y);
    overlayH_->setVisible(set(overlayH_, width, view.width(), x));
    overlayV_->setVisible(set(overlayV_, height, view.height(), y));
    syncingBars_ = false;
    // The bars are placed after their visibility is set, because their lengths depend on whether
    // both show.
    placeOverlayBars();
}

void ZoomableCanvas::placeOverlayBars() {
    const QRect area = viewport()->geometry();
    const int thickness = kOverlayBarThickness;
    // When both bars show, each is shortened by one thickness so that they do not overlap in the
    // corner. isVisibleTo gives the right answer even before the canvas itself is shown.
    const int corner = overlayH_->isVisibleTo(this) && overlayV_->isVisibleTo(this) ? thickness : 0;
    // QRect::bottom() is the last row inside the area, hence the + 1: for a height of 800 from 0
    // the bar starts at 799 - 10 + 1 = 790.
    overlayH_->setGeometry(area.left(), area.bottom() - thickness + 1, area.width() - corner, thickness);
    overlayV_->setGeometry(area.right() - thickness + 1, area.top(), thickness, area.height() - corner);
    overlayH_->raise();
    overlayV_->raise();
}

void ZoomableCanvas::scrollContentsBy(int dx, int dy) {
    if (syncingBars_) return;
    QPointF origin = origin_;
    // Only the axis that moved is read back. The bars hold rounded values, so reading the other
    // one too would nudge the origin by a fraction of a pixel.
    if (dx != 0) origin.setX(horizontalScrollBar()->value() / magnification_);
    if (dy != 0) origin.setY(verticalScrollBar()->value() / magnification_);
    applyBounds(magnification_, origin);
}

void ZoomableCanvas::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const QSize size = viewport()->size();
    // Without a change of the viewport's size no refit is needed; only the overlay bars are put
    // back in place.
    if (size == lastViewportSize_) {
        placeOverlayBars();
        return;
    }
    lastViewportSize_ = size;
    frameChanged();
    placeOverlayBars();
}

// Painting -----------------------------------------------------------------

void ZoomableCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Panel::imageSurround());
    const QRectF visible = documentVisibleRect();
    // Also keeps the divisions by the picture's size below from meeting an empty picture.
    if (visible.isEmpty()) return;
    const auto target = [this](const QRectF& document) {
        return QRectF(viewportPosition(document.topLeft()), document.size() * magnification_);
    };
    if (!underlay_.isNull()) {
        // The whole-picture render is smaller than the picture: stretch it softly.
        const double sx = underlay_.width() / static_cast<double>(imageSize_.width());
        const double sy = underlay_.height() / static_cast<double>(imageSize_.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // Only the visible part of the render is stretched. If it is 1500 wide for a picture of
        // 6000, sx is 0.25 and a visible x of 2000 reads from 500.
        painter.drawImage(target(visible), underlay_,
                          QRectF(visible.x() * sx, visible.y() * sy, visible.width() * sx, visible.height() * sy));
    }
    // The tile goes over the underlay, so areas it does not reach, for instance just after a
    // scroll, still show the soft render.
    if (tileRect_ && !tile_.isNull() && tileRect_->width > 0 && tileRect_->height > 0) {
        const QRectF rect(static_cast<double>(tileRect_->x), static_cast<double>(tileRect_->y),
                          static_cast<double>(tileRect_->width), static_cast<double>(tileRect_->height));
        const QRectF part = rect.intersected(visible);
        if (!part.isEmpty()) {
            // The scale comes from the tile's own size, so a tile rendered smaller or larger than
            // its rectangle still lands in the right place.
            const double sx = tile_.width() / rect.width();
            const double sy = tile_.height() / rect.height();
            // Picture pixels stay crisp from 100 % up.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, magnification_ < 1);
            painter.drawImage(target(part), tile_,
                              QRectF((part.x() - rect.x()) * sx, (part.y() - rect.y()) * sy, part.width() * sx,
                                     part.height() * sy));
        }
    }
}

// Mouse --------------------------------------------------------------------

bool ZoomableCanvas::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            zoomAnimation_->stop();
            // The gesture reports a relative change: 0.1 multiplies the zoom by 1.1. The picture
            // point under the fingers' position stays put.
            setMagnification(magnification_ * (1 + gesture->value()), documentPoint(gesture->position()));
            return true;
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void ZoomableCanvas::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || !handActive_) return;
    viewport()->setCursor(Qt::ClosedHandCursor);
    // A set point is what marks a drag in progress for the other mouse handlers.
    lastDragPoint_ = event->globalPosition();
}

void ZoomableCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    zoom(isAtFit() ? ZoomTarget::actual() : ZoomTarget::fit(), documentPoint(event->position()));
}

void ZoomableCanvas::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!lastDragPoint_) return;
    const QPointF p = event->globalPosition();
    // Pointer movement is turned into picture pixels: 50 pixels to the right at zoom 0.5 move the
    // origin 100 to the left.
    const double k = std::max(magnification_, 0.01);
    // The picture follows the pointer.
    applyBounds(magnification_, origin_ - (p - *lastDragPoint_) / k);
    // The point advances even when the origin was held at an edge, so turning back moves the
    // picture at once.
    lastDragPoint_ = p;
}

void ZoomableCanvas::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    // Space may have been released during the drag, so the cursor follows the present hand state.
    if (lastDragPoint_) viewport()->setCursor(handActive_ ? Qt::OpenHandCursor : Qt::ArrowCursor);
    lastDragPoint_.reset();
}

void ZoomableCanvas::wheelEvent(QWheelEvent* event) {
    // The wheel with Option (Alt, or Ctrl where the window manager takes Alt) zooms.
    if (ModifierKeys::shared().isGestureOption(event->modifiers())) {
        event->accept();
        zoomScroll(event);
        return;
    }
    // Plain scrolling moves the built-in bars, which reach the view through scrollContentsBy.
    QAbstractScrollArea::wheelEvent(event);
}

// Context menu -------------------------------------------------------------

void ZoomableCanvas::contextMenuEvent(QContextMenuEvent* event) {
    // The point is stored in picture pixels, so it still names the same spot if the view moves
    // while the menu is open.
    contextMenuPoint_ = documentPoint(event->pos());
    auto* menu = makeContextMenu();
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

QMenu* ZoomableCanvas::makeContextMenu() {
    auto* menu = new QMenu(this);
    const auto item = [this, menu](const QString& title, QKeySequence keys, ZoomTarget target) {
        auto* action = menu->addAction(title);
        // The View menu owns these shortcuts; here they are only shown.
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetShortcut);
        // No centre is passed: these commands zoom about the middle of the visible part, not about
        // the clicked point.
        connect(action, &QAction::triggered, this, [this, target] { zoom(target); });
    };
    item(QStringLiteral("Zoom to Fit"), QKeySequence(Qt::CTRL | Qt::Key_0), ZoomTarget::fit());
    item(QStringLiteral("100%"), QKeySequence(Qt::CTRL | Qt::Key_1), ZoomTarget::actual());
    item(QStringLiteral("Zoom In"), QKeySequence(Qt::CTRL | Qt::Key_Plus), ZoomTarget::zoomIn());
    item(QStringLiteral("Zoom Out"), QKeySequence(Qt::CTRL | Qt::Key_Minus), ZoomTarget::zoomOut());
    menu->addSeparator();
    auto* black = menu->addAction(QStringLiteral("Make This Black"));
    black->setEnabled(host_->canMakeBlack());
    connect(menu, &QMenu::aboutToShow, black, [this, black] { black->setEnabled(host_->canMakeBlack()); });
    connect(black, &QAction::triggered, this, &ZoomableCanvas::makeBlackAction);
    return menu;
}

void ZoomableCanvas::makeBlackAction() {
    // Asked again, because the host's answer may have changed since the menu was opened.
    if (!contextMenuPoint_ || !host_->canMakeBlack()) return;
    host_->makeBlack(*contextMenuPoint_);
}

// Keys ---------------------------------------------------------------------

void ZoomableCanvas::setHandActive(bool active) {
    if (active == handActive_) return;
    handActive_ = active;
    // A drag in progress keeps its closed hand until the button is released.
    if (!lastDragPoint_) viewport()->setCursor(active ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

bool ZoomableCanvas::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    // Key events also pass through objects that are not widgets, such as windows; handleKey casts
    // to QWidget and relies on this check.
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) &&
        watched->isWidgetType()) {
        return handleKey(watched, static_cast<QKeyEvent*>(event));
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

bool ZoomableCanvas::handleKey(QObject* watched, QKeyEvent* event) {
    auto* target = static_cast<QWidget*>(watched);
    if (!isVisible() || target->window() != window()) return false;
    const auto type = event->type();
    const bool modified = (event->modifiers() & kCommandModifiers) != 0;
    // The window's focus widget is checked too, since a key event may be reaching a different
    // widget than the field being typed in.
    const bool editing = isTextField(target) || isTextField(window()->focusWidget());

    if (event->key() == Qt::Key_B) {
        // The release is handled before the modifier and text checks, so the before view ends even
        // if the focus or the modifiers changed while B was held.
        if (type == QEvent::KeyRelease) {
            // X11 reports auto-repeat as release and press pairs: only the real release ends the before view.
            if (!event->isAutoRepeat()) host_->showBefore(false);
            return true;
        }
        if (modified || editing) return false;
        if (type == QEvent::ShortcutOverride) {
            // Accepting the override makes Qt deliver the key as a normal press instead of
            // triggering a shortcut bound to it.
            event->accept();
            return true;
        }
        // Repeated presses are swallowed without calling the host again.
        if (!event->isAutoRepeat()) host_->showBefore(true);
        return true;
    }

    if (event->key() == Qt::Key_Space) {
        // The hand is dropped before the claim is tested; otherwise releasing Space with the
        // pointer off the canvas would leave it active.
        if (type == QEvent::KeyRelease && !event->isAutoRepeat()) setHandActive(false);
        // Space is taken only with the pointer over the canvas; elsewhere it goes on to the widget
        // it was meant for, such as a focused button.
        const bool claimed = !modified && !editing && rect().contains(mapFromGlobal(QCursor::pos()));
        if (!claimed) return false;
        if (type == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (type == QEvent::KeyPress) setHandActive(true);
        return true;
    }
    return false;
}

}  // namespace velnor::app
