#pragma once
#include <QAbstractScrollArea>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QTimer>

#include <optional>

#include "app/model/CanvasState.hpp"
#include "app/ground/PixelRect.hpp"

class QMenu;
class QScrollBar;
class QVariantAnimation;

namespace velnor::app {

class CanvasHost;

/// The developed picture on a scrollable canvas that magnifies from fit up to
/// 400 %. It never renders: it shows the host's whole-picture image (the
/// underlay) stretched over the picture's full pixel size and, on top, the
/// full-resolution tile at its pixel rectangle. When the view settles it tells
/// the host which pixels are visible and asks for a render; it publishes its
/// viewport into the host's `CanvasState` and executes the zoom and scroll
/// commands sent through it.
///
/// Document coordinates are picture pixels, x to the right and y downward from
/// the top-left corner; magnification is view points per picture pixel. Holding
/// the space bar over the canvas pans with a hand, holding B shows the before
/// view, Alt with the wheel zooms about the pointer, a double click switches
/// between fit and 100 %. Main thread only.
class ZoomableCanvas : public QAbstractScrollArea {
    Q_OBJECT
public:
    using ZoomTarget = CanvasState::ZoomTarget;

    static constexpr double maximumMagnification = 4.0;
    /// Below this magnification no full-resolution tile is asked for.
    static constexpr double tileMagnification = 0.5;
    /// Visible areas larger than this many picture pixels get no tile.
    static constexpr double tilePixelLimit = 16'000'000;
    /// Quiet time after the last scroll or magnification step before the visible tile is pushed, ms.
    static constexpr int tilePushDelayMs = 100;
    /// Time after an animated zoom at which the settled view is published and pushed, ms.
    static constexpr int zoomSettleDelayMs = 300;
    /// Length of an animated zoom, ms.
    static constexpr int zoomAnimationMs = 250;

    /// A canvas for a picture of `imageSize` pixels. `host` must outlive the canvas.
    /// The viewport remembered in the host's `CanvasState` is applied once the
    /// canvas is shown with its size.
    explicit ZoomableCanvas(CanvasHost& host, QSize imageSize, QWidget* parent = nullptr);
    ~ZoomableCanvas() override;

    /// A new picture size re-applies the viewport remembered in `CanvasState`.
    void setImageSize(QSize imageSize);
    /// The whole-picture image, stretched over the picture's pixel size; null shows the surround.
    void setUnderlay(QImage underlay);
    /// The full-resolution tile and the picture pixels it covers; no rectangle hides it.
    void setTile(QImage tile, std::optional<PixelRect> rect);

    /// Changes the magnification with an animation, keeping `centre` (document
    /// point; the middle of the visible area when none) where it is in the view.
    void zoom(ZoomTarget target, std::optional<QPointF> centre = std::nullopt);
    /// The magnification a zoom target asks for, before the canvas's minimum applies.
    static double targetMagnification(ZoomTarget target, double current, double fit);
    /// Centres the view on a point given as fractions of the picture's size, as far as its edges allow.
    void scrollToUnitPoint(QPointF unit);

    QSize imageSize() const { return imageSize_; }
    double magnification() const { return magnification_; }
    double minimumMagnification() const { return minimum_; }
    /// The magnification at which the whole picture fits the view (0.01 without a size).
    double fitScale() const;
    bool isAtFit() const;
    /// The canvas keeps the picture at fit when the view resizes.
    bool tracksFit() const { return tracksFit_; }
    /// The part of the picture showing through the view, in picture pixels.
    QRectF documentVisibleRect() const;
    /// The document point under a position in the viewport.
    QPointF documentPoint(QPointF viewportPosition) const;
    /// The viewport position of a document point.
    QPointF viewportPosition(QPointF documentPoint) const;
    /// The hand tool is on (space held over the canvas).
    bool handActive() const { return handActive_; }
    /// The document point of the latest context-menu request.
    std::optional<QPointF> contextMenuPoint() const { return contextMenuPoint_; }
    /// The context menu: the four zoom items and "Make This Black".
    QMenu* makeContextMenu();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool handleKey(QObject* watched, QKeyEvent* event);
    bool atFit(double magnification) const;
    QSizeF boundsSize(double magnification) const;
    QPointF constrained(QPointF origin, double magnification) const;
    /// Sets magnification (clamped to the allowed range) and bounds origin; a
    /// change of either counts as a bounds change.
    void applyBounds(double magnification, QPointF origin);
    void setMagnification(double magnification, QPointF centre);
    void boundsChanged();
    void frameChanged();
    void refit();
    void publishState();
    void scheduleTilePush();
    void pushVisibleRect();
    void queueRestore();
    void runRestore();
    void zoomScroll(QWheelEvent* event);
    void setHandActive(bool active);
    void syncScrollBars();
    void placeOverlayBars();
    void makeBlackAction();

    CanvasHost* host_;
    QSize imageSize_;
    QImage underlay_;
    QImage tile_;
    std::optional<PixelRect> tileRect_;

    QPointF origin_;
    double magnification_ = 1.0;
    double minimum_ = 0.01;
    bool tracksFit_ = true;
    double lastMagnification_ = 0;
    bool refitting_ = false;
    bool restoringViewport_ = false;
    bool restorePending_ = false;
    /// The remembered viewport read when the canvas was made; after a size change it is read when applied.
    std::optional<std::pair<std::optional<QPointF>, std::optional<double>>> capturedViewport_;
    QSize lastViewportSize_;
    bool syncingBars_ = false;

    QTimer debounce_;
    QVariantAnimation* zoomAnimation_ = nullptr;
    /// The document point an animated zoom keeps in place, and where it stays in the view.
    QPointF zoomCentre_;
    QPointF zoomAnchor_;
    QScrollBar* overlayH_ = nullptr;
    QScrollBar* overlayV_ = nullptr;

    bool handActive_ = false;
    std::optional<QPointF> lastDragPoint_;
    std::optional<QPointF> contextMenuPoint_;
};

}  // namespace velnor::app
