/*
 * Lays a picture of the leaving page over the stacked widget and lets an animation drive its
 * opacity from 1 to 0. `switchTo` takes the picture and starts the animation, each new value
 * repaints the overlay, and the end of the run, or a resize, drops the picture and hides the
 * overlay.
 */
#include "app/shell/AreaCrossFade.hpp"

#include <QEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVariantAnimation>

namespace velnor::app {

AreaCrossFade::AreaCrossFade(QStackedWidget& area) : QWidget(&area), area_(area) {
    setObjectName("areaCrossFade");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(durationMs);
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    fade_->setStartValue(1.0);
    fade_->setEndValue(0.0);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(fade_, &QVariantAnimation::finished, this, &AreaCrossFade::finish);
    // The overlay gets no resize events of the area by itself, so it watches for them.
    area_.installEventFilter(this);
    hide();
}

void AreaCrossFade::switchTo(int index) {
    if (index == area_.currentIndex()) return;
    if (!area_.isVisible() || area_.size().isEmpty()) {
        finish();
        area_.setCurrentIndex(index);
        return;
    }
    // What is on screen now, a running fade included, is what fades out.
    QPixmap leaving = area_.grab();
    // The page changes only after the grab, or the picture would show the arriving page.
    area_.setCurrentIndex(index);
    leaving_ = std::move(leaving);
    // Stopping midway does not emit `finished`, so the new picture is not cleared here.
    fade_->stop();
    setGeometry(area_.rect());
    show();
    raise();
    fade_->start();
    update();
}

bool AreaCrossFade::isFading() const { return fade_->state() == QAbstractAnimation::Running; }

// With the easing in use, 175 ms into the 350 ms gives 0.5.
double AreaCrossFade::opacity() const { return isFading() ? fade_->currentValue().toDouble() : 0.0; }

void AreaCrossFade::finish() {
    fade_->stop();
    leaving_ = QPixmap();
    hide();
}

bool AreaCrossFade::eventFilter(QObject* watched, QEvent* event) {
    // A picture of the old size would no longer line up: the fade ends there.
    if (watched == &area_ && event->type() == QEvent::Resize && isFading()) finish();
    return QWidget::eventFilter(watched, event);
}

void AreaCrossFade::paintEvent(QPaintEvent*) {
    if (leaving_.isNull()) return;
    QPainter painter(this);
    painter.setOpacity(opacity());
    painter.drawPixmap(0, 0, leaving_);
}

}  // namespace velnor::app
