/*
 * Checks that ImageLayerView fits a picture into the view in its own proportions, centres it, and
 * reports an empty rectangle when it has none.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "app/canvas/ImageLayerView.hpp"

namespace velnor::app {
namespace {

TEST(ImageLayerViewTest, ShowsTheImageFittedAndCentred) {
    struct Case {
        QSize image;
        QSize view;
        QRectF shown;
    };
    // The smaller of the two ratios sets the scale: 200 × 100 in a 100 × 100 view gets 0.5, so 100
    // × 50, with (100 − 50) / 2 = 25 left above.
    const Case cases[] = {
        {{200, 100}, {100, 100}, QRectF(0, 25, 100, 50)},
        {{100, 200}, {100, 100}, QRectF(25, 0, 50, 100)},
        {{10, 10}, {300, 100}, QRectF(100, 0, 100, 100)},
    };
    for (const auto& c : cases) {
        ImageLayerView view;
        view.resize(c.view);
        QImage image(c.image, QImage::Format_ARGB32);
        image.fill(QColor(200, 50, 20));
        view.setImage(image);
        EXPECT_EQ(view.imageRect(), c.shown);
        const QImage drawn = view.grab().toImage();
        const QPointF middle = c.shown.center();
        EXPECT_EQ(drawn.pixelColor(middle.toPoint()), QColor(200, 50, 20));
    }
}

TEST(ImageLayerViewTest, NoImageShowsNothing) {
    ImageLayerView view;
    view.resize(100, 100);
    EXPECT_TRUE(view.imageRect().isEmpty());
    QImage canvas(100, 100, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    view.render(&canvas);
    EXPECT_EQ(canvas.pixelColor(50, 50).alpha(), 0);
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.setImage(image);
    // A null image must take the earlier picture away, not leave its rectangle behind.
    view.setImage(QImage());
    EXPECT_TRUE(view.imageRect().isEmpty());
}

}  // namespace
}  // namespace velnor::app
