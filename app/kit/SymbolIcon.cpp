#include "app/kit/SymbolIcon.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>

#include <cmath>
#include <mutex>
#include <utility>

// The bundled symbols live in a static library, so their resource must be
// registered by name, outside any namespace.
static void velnorRegisterSymbols() { Q_INIT_RESOURCE(symbols); }

namespace velnor::app {
namespace {

/// Every covered pixel of `shape` in `color`, keeping the shape's coverage.
QPixmap tinted(QPixmap shape, const QColor& color) {
    if (shape.isNull()) return shape;
    const qreal ratio = shape.devicePixelRatio();
    shape.setDevicePixelRatio(1.0);
    QPixmap result(shape.size());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawPixmap(0, 0, shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    painter.end();
    result.setDevicePixelRatio(ratio);
    return result;
}

/// A bundled symbol drawn in the text colour of the application's palette at
/// the time it is painted, so the same icon reads on a dark and a light look
/// and greys out when its button is disabled.
class SymbolIconEngine final : public QIconEngine {
public:
    explicit SymbolIconEngine(QString file) : file_(std::move(file)), shape_(file_) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size() * ratio, mode, state, ratio));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // Exactly `size` pixels: the shape's own icon would scale them again by the screen's ratio.
        return tinted(shape_.pixmap(size, 1.0, QIcon::Normal, state), colorFor(mode));
    }
    /// `size` is in device pixels already (the icon multiplies by `scale` before it asks).
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap result = pixmap(size, mode, state);
        result.setDevicePixelRatio(scale);
        return result;
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return shape_.actualSize(size, mode, state);
    }
    QIconEngine* clone() const override { return new SymbolIconEngine(file_); }
    QString key() const override { return QStringLiteral("velnor-symbol"); }
    bool isNull() override { return shape_.isNull(); }

private:
    static QColor colorFor(QIcon::Mode mode) {
        const QPalette palette = QGuiApplication::palette();
        switch (mode) {
            case QIcon::Disabled: return palette.color(QPalette::Disabled, QPalette::ButtonText);
            case QIcon::Selected: return palette.color(QPalette::Active, QPalette::HighlightedText);
            default: return palette.color(QPalette::Active, QPalette::ButtonText);
        }
    }

    QString file_;
    QIcon shape_;
};

}  // namespace

QIcon symbolIcon(const QString& name) {
    static std::once_flag registered;
    std::call_once(registered, velnorRegisterSymbols);
    const QString bundled = QStringLiteral(":/velnor/symbols/") + name + QStringLiteral(".svg");
    if (!name.isEmpty() && QFile::exists(bundled)) return QIcon(new SymbolIconEngine(bundled));
    return QIcon::fromTheme(name);
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    const QIcon icon = symbolIcon(name);
    if (icon.isNull() || size <= 0) return {};
    // `size` logical pixels at the ratio, whatever the application's own ratio is.
    QPixmap shape = icon.pixmap(QSize(size, size), devicePixelRatio);
    if (shape.isNull()) return {};
    shape.setDevicePixelRatio(devicePixelRatio);
    return tinted(shape, color);
}

}  // namespace velnor::app
