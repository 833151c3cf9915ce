/*
 * Paints the channel curves and turns left-button drags into writes to the bound sky target or
 * black level. Press and move both lead to dragChanged, which picks one handle from the press
 * position and keeps it in dragging_ until dragEnded clears it. Painting reads the bindings
 * afresh, so a write needs just an update() to show. A black-arrow drag is bracketed by
 * report(true) and report(false), so each path that stops such a drag has to go through dragEnded.
 */
#include "app/inspector/StretchHistogram.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/ground/KeyboardModifiers.hpp"
#include "app/kit/Panel.hpp"
#include "core/develop/ParameterDescriptor.hpp"

namespace velnor::app {

namespace {
// The table has three entries, so channel must be below 3; paintEvent caps its loop to keep to
// that.
QColor channelColor(std::size_t channel, const QPalette& palette) {
    static constexpr Panel::SystemColor colors[] = {Panel::SystemColor::red, Panel::SystemColor::green,
                                                    Panel::SystemColor::blue};
    return Panel::systemColor(colors[channel], palette);
}
}  // namespace

HistogramView::HistogramView(PipelineController::Histogram histogram, Binding<double> skyTarget,
                             velnor::ClosedRange skyTargetRange, std::optional<Binding<double>> blackLevel,
                             double clippedBlack, QWidget* parent)
    : QWidget(parent),
      histogram_(std::move(histogram)),
      skyTarget_(std::move(skyTarget)),
      skyTargetRange_(skyTargetRange),
      blackLevel_(std::move(blackLevel)),
      clippedBlack_(clippedBlack) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(viewHeight);
    setCursor(Qt::SizeHorCursor);
    setAccessibleName(QStringLiteral("Histogram"));
    updateAccessibility();
    // A change of the modifier during a black-arrow drag repeats the active report at once,
    // without waiting for the mouse to move. Passing this as context ends the connection with the
    // view.
    connect(&ModifierKeys::shared(), &ModifierKeys::gestureOptionHeldChanged, this, [this] {
        if (dragging_ == Handle::blackArrow) report(true);
    });
}

void HistogramView::setHistogram(PipelineController::Histogram histogram) {
    histogram_ = std::move(histogram);
    update();
}

// Nothing painted depends on the range, so no update follows. The bound value stays as it is; the
// new limits apply from the next drag write.
void HistogramView::setSkyTargetRange(velnor::ClosedRange range) { skyTargetRange_ = range; }

void HistogramView::setBlackLevel(std::optional<Binding<double>> blackLevel) {
    blackLevel_ = std::move(blackLevel);
    // Losing the binding in mid-drag ends the drag here, so the receiver still gets the
    // report(false) that matches its report(true).
    if (!blackLevel_ && dragging_ == Handle::blackArrow) dragEnded();
    update();
}

void HistogramView::setClippedBlack(double clippedBlack) {
    clippedBlack_ = clippedBlack;
    updateAccessibility();
    update();
}

void HistogramView::setSliderGestureChanged(SliderGestureChanged report) { sliderGestureChanged_ = std::move(report); }

QString HistogramView::accessibleValue() const {
    return clippedBlack_ >= clippingMarkShare ? QStringLiteral("Clipping black") : QString();
}

void HistogramView::updateAccessibility() { setAccessibleDescription(accessibleValue()); }

QSize HistogramView::sizeHint() const { return {200, viewHeight}; }

QSize HistogramView::minimumSizeHint() const { return {0, viewHeight}; }

// The floor of 1 keeps dragChanged from dividing by zero while the widget has no width.
double HistogramView::mappingWidth() const { return std::max(1.0, static_cast<double>(width())); }

void HistogramView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const double w = width();
    const double h = height();

    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(background, Panel::cardBackground(pal));

    // Only red, green and blue have colours: further channels are not drawn.
    const std::size_t drawn = std::min<std::size_t>(histogram_.channels.size(), 3);
    for (std::size_t i = 0; i < drawn; ++i) {
        const std::vector<float>& bins = histogram_.channels[i];
        // The loop below reads exactly binCount values, so a channel of another length, an empty
        // one included, is skipped.
        if (bins.size() != static_cast<std::size_t>(binCount)) continue;
        QPainterPath curve;
        curve.setFillRule(Qt::WindingFill);
        curve.moveTo(0, h);
        for (int j = 0; j < binCount; ++j) {
            // Negative bins count as 0 before the root. A bin of 0.25 gives 0.5 and so reaches
            // half the height.
            const float lifted = std::sqrt(std::max(0.0f, bins[static_cast<std::size_t>(j)]));
            // Dividing by binCount - 1 puts bin 0 on the left edge and bin 127 on the right one;
            // at a width of 254 the points lie 2 pixels apart.
            curve.lineTo(j * w / (binCount - 1), (1.0 - static_cast<double>(lifted)) * h);
        }
        curve.lineTo(w, h);
        curve.closeSubpath();
        QColor fill = channelColor(i, pal);
        fill.setAlphaF(0.4f);
        painter.fillPath(curve, fill);
    }

    const QColor foreground = Panel::primary(pal);
    if (blackLevel_) {
        const double black = blackLevel_->get();
        if (black > 0) {
            QColor band = foreground;
            band.setAlphaF(0.25f);
            painter.fillRect(QRectF(0, 0, black * w, h), band);
        }
    }

    const double tickX = skyTarget_.get() * w;
    painter.setPen(QPen(Panel::sliderTint(pal), 1));
    painter.drawLine(QPointF(tickX, 0), QPointF(tickX, h));

    painter.setPen(Qt::NoPen);
    if (blackLevel_) {
        const double x = blackLevel_->get() * w;
        // The tip stands 7 pixels above the bottom edge. At level 0 the arrow is still drawn,
        // though its left half falls outside the widget.
        const QPointF arrow[] = {{x, h - 7}, {x + 3.5, h}, {x - 3.5, h}};
        painter.setBrush(foreground);
        painter.drawPolygon(arrow, 3);
    }
    if (clippedBlack_ >= clippingMarkShare) {
        const QPointF mark[] = {{0, 0}, {7, 0}, {0, 7}};
        painter.setBrush(Panel::clippingBlackWarning(pal));
        painter.drawPolygon(mark, 3);
    }
}

void HistogramView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragStartX_ = event->position().x();
    // The press is handled as a drag of no length, so a plain click already picks a handle and
    // writes its level.
    dragChanged(*dragStartX_, event->position().x());
}

void HistogramView::mouseMoveEvent(QMouseEvent* event) {
    // There is no start after a press of another button or after a double click, so those moves
    // change nothing.
    if (!dragStartX_) return;
    dragChanged(*dragStartX_, event->position().x());
}

void HistogramView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragStartX_) return;
    dragEnded();
}

void HistogramView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The double click takes the place of a drag: the second press moves nothing.
    if (blackLevel_) {
        blackLevel_->set(0);
        update();
    }
    if (dragging_) dragEnded();
    // Without a start, the release that follows the double click returns early.
    dragStartX_.reset();
}

void HistogramView::dragChanged(double startX, double x) {
    const double width = mappingWidth();
    if (!dragging_) {
        const double start = startX / width;
        const double dSky = std::abs(start - skyTarget_.get());
        // The grab distance is in pixels, the levels run from 0 to 1. At width 200 it is 8 / 200 =
        // 0.04: with the tick at 0.25, a press at x = 56 gives 0.28, which is 0.03 away and near.
        const bool nearTick = dSky <= tickGrab / width;
        if (blackLevel_) {
            const double dBlack = std::abs(start - blackLevel_->get());
            // The tick wins when it is near and no farther than the arrow; otherwise the arrow is
            // taken from any distance. For a press at 0.28 and a tick at 0.25, an arrow at 0.1
            // leaves the tick chosen, while one at 0.27 is taken itself.
            dragging_ = nearTick && dSky <= dBlack ? Handle::skyTick : Handle::blackArrow;
        } else if (nearTick) {
            dragging_ = Handle::skyTick;
        }
        if (dragging_ == Handle::blackArrow) report(true);
    }
    if (!dragging_) return;
    const double level = x / width;
    if (dragging_ == Handle::blackArrow && blackLevel_) {
        // The pointer may leave the widget during a drag, so the level can fall outside 0 to 1. At
        // width 200, x = 150 gives 0.75 and is stored as 0.5.
        blackLevel_->set(std::clamp(level, 0.0, blackLevelLimit));
    } else if (dragging_ == Handle::skyTick) {
        // std::clamp requires lowerBound to be no greater than upperBound.
        skyTarget_.set(std::clamp(level, skyTargetRange_.lowerBound, skyTargetRange_.upperBound));
    }
    update();
}

void HistogramView::dragEnded() {
    // The report has to come before the reset, which forgets which handle was dragged.
    if (dragging_ == Handle::blackArrow) report(false);
    dragging_.reset();
    dragStartX_.reset();
}

void HistogramView::report(bool active) {
    if (sliderGestureChanged_) sliderGestureChanged_(active, velnor::ParameterDescriptor::blackLevel().key);
}

}  // namespace velnor::app
