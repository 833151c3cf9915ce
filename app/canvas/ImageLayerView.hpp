#pragma once
#include <QImage>
#include <QWidget>

namespace velnor::app {

/// A plain picture view: shows one image scaled proportionally to fit and
/// centred, without zooming or scrolling; a null image shows nothing.
class ImageLayerView : public QWidget {
    Q_OBJECT
public:
    explicit ImageLayerView(QWidget* parent = nullptr);

    void setImage(QImage image);
    const QImage& image() const { return image_; }
    /// Where the image shows, in the view's coordinates (empty without an image).
    QRectF imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

}  // namespace velnor::app
