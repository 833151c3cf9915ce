/*
 * Holds one image and paints it into a rectangle worked out afresh from the view's current size,
 * so a resize leaves no stale state behind.
 */
#include "app/canvas/ImageLayerView.hpp"

#include <QPainter>

#include <algorithm>

namespace velnor::app {

ImageLayerView::ImageLayerView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ImageLayerView::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

QRectF ImageLayerView::imageRect() const {
    // Also keeps the scale below from dividing by a null image's zero size.
    if (image_.isNull() || width() <= 0 || height() <= 0) return {};
    // The tighter direction decides: a 400 by 200 image in an 800 by 300 view scales by min(2,
    // 1.5) = 1.5 to 600 by 300, with 100 points free on either side.
    const double scale = std::min(width() / static_cast<double>(image_.width()),
                                  height() / static_cast<double>(image_.height()));
    const QSizeF size(image_.width() * scale, image_.height() * scale);
    return {QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size};
}

void ImageLayerView::paintEvent(QPaintEvent*) {
    const QRectF target = imageRect();
    if (target.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, image_);
}

}  // namespace velnor::app
