#pragma once
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/ground/PixelRect.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// The viewport of the adjust screen's canvas, shared with the rest of the
/// window: the canvas publishes its magnification and visible area here, the
/// status bar and navigator read them and send zoom and scroll commands back.
/// Main thread only. The five published values signal only when they change.
class CanvasState : public QObject {
    Q_OBJECT
public:
    /// A zoom request for the canvas.
    struct ZoomTarget {
        enum class Kind { level, fit, actual, zoomIn, zoomOut };
        Kind kind = Kind::fit;
        double magnification = 0;  // used by `level` only

        static ZoomTarget level(double value) { return {Kind::level, value}; }
        static ZoomTarget fit() { return {Kind::fit, 0}; }
        static ZoomTarget actual() { return {Kind::actual, 0}; }
        static ZoomTarget zoomIn() { return {Kind::zoomIn, 0}; }
        static ZoomTarget zoomOut() { return {Kind::zoomOut, 0}; }

        bool operator==(const ZoomTarget& other) const {
            if (kind != other.kind) return false;
            return kind != Kind::level || magnification == other.magnification;
        }
    };

    /// Remembered viewports go to the application's settings.
    explicit CanvasState(QObject* parent = nullptr);
    /// Remembered viewports go to the given settings (tests).
    explicit CanvasState(Settings settings, QObject* parent = nullptr);

    double zoomLevel() const { return zoomLevel_; }
    double fitLevel() const { return fitLevel_; }
    bool isAtFit() const { return isAtFit_; }
    const std::optional<QRectF>& visibleUnit() const { return visibleUnit_; }
    bool wholeImageVisible() const { return wholeImageVisible_; }

    void setZoomLevel(double value);
    void setFitLevel(double value);
    void setIsAtFit(bool value);
    void setVisibleUnit(const std::optional<QRectF>& value);
    void setWholeImageVisible(bool value);

    /// Installed by the live canvas; calling either after that canvas is gone does nothing.
    std::function<void(ZoomTarget)> zoomCommand;
    /// Centres the canvas on a point given as fractions of the picture (y downward).
    std::function<void(QPointF)> scrollToUnitPoint;

    /// Top-left of the visible part in picture pixels, as last published or restored.
    std::optional<QPointF> savedScrollOrigin;
    std::optional<double> savedZoom;
    /// Long edge of the canvas area in device pixels (written by the preview pane).
    std::optional<int> pixelLongEdge;

    /// Loads the remembered viewport of a master; whatever does not read stays unset.
    void restoreViewport(const std::filesystem::path& master);
    /// Remembers the current viewport of a master; nothing is written without an origin.
    void persistViewport(const std::filesystem::path& master);

    /// The settings key of a master's remembered viewport.
    static std::string viewportKey(const std::filesystem::path& master);

Q_SIGNALS:
    void zoomLevelChanged(double value);
    void fitLevelChanged(double value);
    void isAtFitChanged(bool value);
    void visibleUnitChanged();
    void wholeImageVisibleChanged(bool value);

private:
    Settings settings_;
    double zoomLevel_ = 0;
    double fitLevel_ = 0;
    bool isAtFit_ = true;
    std::optional<QRectF> visibleUnit_;
    bool wholeImageVisible_ = true;
};

namespace TileMath {
/// The picture pixels a viewport covers (every partly visible pixel), or none.
/// `contentOffset` and `viewportSize` are in picture pixels and finite.
std::optional<PixelRect> visibleRect(QPointF contentOffset, QSizeF viewportSize, std::int64_t imageWidth,
                                     std::int64_t imageHeight);
}  // namespace TileMath

}  // namespace velnor::app
