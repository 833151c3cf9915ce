#include "app/kit/SymbolButton.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/kit/SymbolIcon.hpp"

namespace velnor::app {

/// What the icon draws now.
struct SymbolButton::Motion {
    QString from;
    QString to;
    /// Progress of the replace transition through its spring, 0 to 1.
    double replaced = 1;
    /// Size of the symbol while it bounces, 1 at rest.
    double scale = 1;
};

namespace {

constexpr double kResponseSeconds = 0.3;
constexpr double kDamping = 0.85;
/// The deepest dip of a bounce, as a share of the symbol's size.
constexpr double kBounceDepth = 0.3;

/// Draws the moving symbols into the button's icon room on every paint, so the
/// colours follow the palette as the plain symbol icons do.
class MovingSymbolEngine final : public QIconEngine {
public:
    explicit MovingSymbolEngine(std::shared_ptr<const SymbolButton::Motion> motion) : motion_(std::move(motion)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap result(size * scale);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const Motion& m = *motion_;
        const double t = m.replaced;
        // The old symbol shrinks away while the new one grows in.
        if (t < 1 && !m.from.isEmpty()) draw(painter, result.size(), m.from, (1 - t) * m.scale, 1 - t, mode, state);
        const double growing = m.from.isEmpty() ? 1.0 : 0.5 + 0.5 * t;
        draw(painter, result.size(), m.to, growing * m.scale, std::min(1.0, t), mode, state);
        painter.end();
        result.setDevicePixelRatio(scale);
        return result;
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new MovingSymbolEngine(motion_); }
    QString key() const override { return QStringLiteral("velnor-moving-symbol"); }

private:
    using Motion = SymbolButton::Motion;

    static void draw(QPainter& painter, QSize room, const QString& name, double scale, double opacity,
                     QIcon::Mode mode, QIcon::State state) {
        scale = std::clamp(scale, 0.0, 1.0);
        opacity = std::clamp(opacity, 0.0, 1.0);
        if (name.isEmpty() || scale <= 0 || opacity <= 0) return;
        const QSize size(std::max(1, static_cast<int>(std::lround(room.width() * scale))),
                         std::max(1, static_cast<int>(std::lround(room.height() * scale))));
        const QPixmap symbol = symbolIcon(name).pixmap(size, mode, state);
        if (symbol.isNull()) return;
        painter.setOpacity(opacity);
        const QSize drawn = symbol.size();
        painter.drawPixmap((room.width() - drawn.width()) / 2, (room.height() - drawn.height()) / 2, symbol);
    }

    std::shared_ptr<const Motion> motion_;
};

}  // namespace

double SymbolButton::spring(double progress) {
    // A damped spring released from 0 towards 1, over the transition's length.
    const double omega = 2 * std::numbers::pi / kResponseSeconds;
    const double t = std::clamp(progress, 0.0, 1.0) * (replaceMs / 1000.0);
    if (progress >= 1) return 1;
    const double damped = omega * std::sqrt(1 - kDamping * kDamping);
    return 1 - std::exp(-kDamping * omega * t) *
                   (std::cos(damped * t) + kDamping * omega / damped * std::sin(damped * t));
}

double SymbolButton::bounceScale(double progress) {
    const double p = std::clamp(progress, 0.0, 1.0);
    // A dip that springs back, smaller each time, and rests at full size.
    return 1 - kBounceDepth * std::abs(std::sin(2 * std::numbers::pi * p)) * (1 - p) * (1 - p);
}

SymbolButton::SymbolButton(QWidget* parent) : QToolButton(parent), motion_(std::make_shared<Motion>()) {
    setIcon(QIcon(new MovingSymbolEngine(motion_)));
    replace_ = new QVariantAnimation(this);
    replace_->setDuration(replaceMs);
    replace_->setStartValue(0.0);
    replace_->setEndValue(1.0);
    replace_->setEasingCurve(QEasingCurve::Linear);
    connect(replace_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        motion_->replaced = spring(value.toDouble());
        update();
    });
    connect(replace_, &QVariantAnimation::finished, this, [this] {
        motion_->replaced = 1;
        motion_->from.clear();
        update();
    });
    bounce_ = new QVariantAnimation(this);
    bounce_->setDuration(bounceMs);
    bounce_->setStartValue(0.0);
    bounce_->setEndValue(1.0);
    connect(bounce_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        motion_->scale = bounceScale(value.toDouble());
        update();
    });
    connect(bounce_, &QVariantAnimation::finished, this, [this] {
        motion_->scale = 1;
        update();
    });
}

SymbolButton::~SymbolButton() = default;

const QString& SymbolButton::symbol() const { return motion_->to; }

void SymbolButton::setSymbol(const QString& name) {
    if (name == motion_->to) return;
    replace_->stop();
    const bool moves = isVisible() && !motion_->to.isEmpty();
    motion_->from = moves ? motion_->to : QString();
    motion_->to = name;
    motion_->replaced = moves ? 0 : 1;
    if (moves) replace_->start();
    update();
}

void SymbolButton::bounce() {
    if (!isVisible()) return;
    bounce_->stop();
    bounce_->start();
}

bool SymbolButton::isReplacing() const { return replace_->state() == QAbstractAnimation::Running; }

bool SymbolButton::isBouncing() const { return bounce_->state() == QAbstractAnimation::Running; }

}  // namespace velnor::app
