/*
 * Builds the pictures, star lists and host window that the live-picture tests share. Stars come
 * from a fixed recurrence, so equal arguments give equal lists in each run. A test hands a picture
 * to the host's view, then moves the host's time and renders; the view reads that time through a
 * callback.
 */
#pragma once
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/review/LivePictureView.hpp"

namespace velnor::app::testing {

/// A flat picture of one grey level.
inline QImage flatImage(int width, int height, int level) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(level, level, level));
    return image;
}

/// `count` stars scattered over a `width` × `height` picture by a fixed sequence.
inline std::vector<QPointF> scatteredStars(int count, int width, int height) {
    std::vector<QPointF> stars;
    std::uint64_t state = 1;
    for (int i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 31 bits. A width of 400 gives 0 to 379, so x runs from 10.5 to 389.5,
        // clear of the edges. Width and height must exceed 20, or the modulus is zero or wraps.
        const double x = static_cast<double>((state >> 33) % static_cast<std::uint64_t>(width - 20)) + 10.5;
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double y = static_cast<double>((state >> 33) % static_cast<std::uint64_t>(height - 20)) + 10.5;
        stars.emplace_back(x, y);
    }
    return stars;
}

inline LivePicture subPicture(std::int64_t sequence, std::vector<QPointF> stars, int width = 400, int height = 300) {
    return LivePicture{flatImage(width, height, 30), LivePicture::Sub{"light.fits", std::move(stars)}, sequence,
                       std::nullopt};
}

/// A black window holding a live-picture view on a clock the test sets.
struct LiveViewHost {
    double time = 0;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // The callback captures this host's address, so the host must not be moved once built.
    LivePictureView* view = new LivePictureView(window.get(), [this] { return time; });

    explicit LiveViewHost(QSize size = {800, 600}) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Qt::black);
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        window->resize(size);
        view->resize(size);
    }

    QImage paintAt(double t) {
        // Set before rendering, because painting asks the callback for the time.
        time = t;
        QImage image(window->size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        window->render(&image);
        return image;
    }
};

}  // namespace velnor::app::testing
