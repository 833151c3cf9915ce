#pragma once
#include <QPointF>

#include <optional>

#include "app/ground/PixelRect.hpp"

namespace velnor::app {

class CanvasState;

/// What the zoomable canvas needs of the window's model. The application model
/// implements it; tests use a fake. Main thread only; the host outlives every
/// canvas made with it.
class CanvasHost {
public:
    virtual ~CanvasHost() = default;

    /// The window's one viewport state.
    virtual CanvasState& canvasState() = 0;
    /// The part of the picture in view that deserves a full-resolution tile, or none.
    virtual void setVisibleTile(std::optional<PixelRect> tile) = 0;
    /// Asks for a render of the current picture (and of the visible tile, if any).
    virtual void requestRender() = 0;
    /// Remembers the canvas viewport for the open master (nothing without one).
    virtual void persistViewport() = 0;
    /// Switches the before view on while the before key is held, off when it is released.
    virtual void showBefore(bool on) = 0;
    /// Whether "Make This Black" may be offered now.
    virtual bool canMakeBlack() const = 0;
    /// Sets the black level from the picture at a point in picture pixels (y downward), unrounded.
    virtual void makeBlack(QPointF point) = 0;
};

}  // namespace velnor::app
