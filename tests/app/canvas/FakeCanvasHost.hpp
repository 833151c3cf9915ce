#pragma once
#include <QPainter>

#include <optional>
#include <vector>

#include "app/model/CanvasHost.hpp"
#include "app/model/CanvasState.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

/// Records what a canvas asks of the window model; remembers viewports in a
/// settings file of its own.
class FakeCanvasHost : public CanvasHost {
public:
    test::TempDir dir;
    std::filesystem::path settingsFile = dir / "app.json";
    CanvasState state{Settings::atPath(settingsFile)};
    /// The open master; none stores no viewport.
    std::optional<std::filesystem::path> master;

    std::vector<std::optional<PixelRect>> tiles;
    int renders = 0;
    int persists = 0;
    std::vector<bool> before;
    bool allowBlack = true;
    std::vector<QPointF> blackPoints;

    CanvasState& canvasState() override { return state; }
    void setVisibleTile(std::optional<PixelRect> tile) override { tiles.push_back(tile); }
    void requestRender() override { ++renders; }
    void persistViewport() override {
        ++persists;
        if (master) state.persistViewport(*master);
    }
    void showBefore(bool on) override { before.push_back(on); }
    bool canMakeBlack() const override { return allowBlack; }
    void makeBlack(QPointF point) override { blackPoints.push_back(point); }
};

/// A soft whole-picture stand-in: a diagonal gradient with a few bright discs.
inline QImage underlayImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int v = 20 + 60 * (x + y) / (width + height);
            row[x] = qRgb(v, v + 10, v + 30);
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(230, 230, 210));
    for (int i = 0; i < 12; ++i) {
        const double r = 0.5 + (i % 3);
        painter.drawEllipse(QPointF((i * 37 % 100) / 100.0 * width, (i * 61 % 100) / 100.0 * height), r, r);
    }
    return image;
}

/// A full-resolution stand-in for a tile: a one-pixel red border round a
/// one-pixel checkerboard, so blur and misplacement show.
inline QImage tileImage(const PixelRect& rect) {
    QImage image(static_cast<int>(rect.width), static_cast<int>(rect.height), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const bool edge = x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1;
            row[x] = edge ? qRgb(255, 0, 0) : ((x + y) % 2 ? qRgb(200, 200, 200) : qRgb(40, 40, 40));
        }
    }
    return image;
}

}  // namespace velnor::app::testing
