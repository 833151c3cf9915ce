#pragma once
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <optional>

#include "app/ground/CropMath.hpp"
#include "core/image/CropRect.hpp"

class QPainter;

namespace velnor::app {

/// The drawing of a crop rectangle alone: the picture outside it shaded, and its border.
namespace CropOutline {
void paint(QPainter& painter, const QRectF& rect, const QRectF& fit);
}

/// The interactive crop layer over a picture: draws the crop rectangle with
/// its handles and size, turns drags into draw, move and resize gestures, and
/// sets the cursor to what the pointer would grab. Every change of the
/// rectangle is reported at once through `cropEdited`.
class CropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit CropOverlay(QWidget* parent = nullptr);
    ~CropOverlay() override;

    const CropRect& crop() const { return crop_; }
    /// Shows `crop`; does not report it back.
    void setCrop(const CropRect& crop);
    void setImageSize(QSizeF size);
    void setFit(const QRectF& fit);
    void setRatio(std::optional<double> ratio);
    QSizeF imageSize() const { return imageSize_; }
    QRectF fit() const { return fit_; }
    std::optional<double> ratio() const { return ratio_; }

    /// The size label's text, e.g. "4000 × 3000 px".
    static QString sizeLabel(const CropRect& crop);
    /// Top-left corner of the size label for the crop rectangle `rect` in view points.
    static QPointF sizeLabelOrigin(const QRectF& rect, const QRectF& fit);

Q_SIGNALS:
    void cropEdited(const velnor::CropRect& crop);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Drag {
        enum class Kind { drawing, moving, resizing };
        Kind kind = Kind::drawing;
        QPointF startView;     // where the press landed, in view points
        QPointF imageStart;    // anchor (drawing) or start (moving), in pixels
        CropRect original;     // the crop when the drag began
        CropMath::Handle handle = CropMath::Handle::topLeft;
    };

    QRectF viewRect() const;
    double pixelsPerPoint() const;
    std::int64_t minSide() const;
    void edit(const CropRect& crop);
    void updateCursor(QPointF at);
    void clearCursor();

    CropRect crop_;
    QSizeF imageSize_;
    QRectF fit_;
    std::optional<double> ratio_;
    std::optional<Drag> drag_;
    std::optional<Qt::CursorShape> cursor_;
};

}  // namespace velnor::app
