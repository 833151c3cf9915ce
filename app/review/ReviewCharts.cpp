/*
 * Draws the review's small charts as antialiased lines over a fading fill, with the samples' times
 * turned into milliseconds for the x axis. The shared base builds the chart, axes and line series
 * once in its constructor, then paints the fill itself in the background pass, beneath the lines.
 * Every chart point it paints by hand goes through one mapping tied to an empty anchor series, so
 * fill, rules and ticks stay aligned with the lines. The two subclasses choose the samples and the
 * y range, and one of them adds marks below and above the lines.
 */
#include "app/review/ReviewCharts.hpp"

#include <QChart>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QPainter>
#include <QPainterPath>
#include <QValueAxis>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "app/kit/Panel.hpp"
#include "app/review/ReviewTiles.hpp"

namespace velnor::app {

// The tick count is in microseconds, so 1,500 ticks become 1.5 ms; the fraction is kept.
double chartMilliseconds(Date date) {
    return static_cast<double>(date.time_since_epoch().count()) / 1000.0;
}

Date chartDate(double milliseconds) {
    // Rounding to the nearest microsecond, not truncating, undoes the small floating-point error
    // of the division in chartMilliseconds.
    return Date(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(milliseconds * 1000.0))));
}

namespace {

/// Samples grouped by segment number, in the order the segments first appear.
template <typename Sample, typename Value>
std::vector<Sparkline::Segment> segmentsOf(const std::vector<Sample>& samples, Value value) {
    std::vector<Sparkline::Segment> segments;
    std::map<std::int64_t, std::size_t> index;
    for (const Sample& sample : samples) {
        // The current size is the slot a new number will take, so the push must follow at once.
        // Segment numbers 7, 7, 3, 7 give slots 0, 0, 1, 0: a number that returns later rejoins
        // its earlier line.
        auto [at, added] = index.try_emplace(sample.segment, segments.size());
        if (added) segments.emplace_back();
        segments[at->second].points.emplace_back(chartMilliseconds(sample.time), value(sample));
    }
    return segments;
}

}  // namespace

std::pair<double, double> xRange(DateRange domain) {
    double low = chartMilliseconds(domain.lowerBound);
    double high = chartMilliseconds(domain.upperBound);
    // Written as a negation so that a reversed span is caught as well. A span starting and ending
    // at 10,000 becomes 9,500 to 10,500.
    if (!(high > low)) {
        low -= 500;
        high = low + 1000;
    }
    return {low, high};
}

Sparkline::Sparkline(std::vector<Segment> segments, DateRange xDomain, double yLow, double yHigh, double lineWidth,
                     QWidget* parent)
    // Made with its chart: a view made without one makes a chart of its own,
    // which setChart() would release but not delete.
    : QChartView(new QChart, parent), segments_(std::move(segments)), yLow_(yLow) {
    QChart* chart = this->chart();
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundRoundness(0);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    auto* x = new QValueAxis;
    auto* y = new QValueAxis;
    const auto [low, high] = xRange(xDomain);
    x->setRange(low, high);
    // A top that is not above the floor would leave no height to map into, so the axis then spans
    // one unit.
    y->setRange(yLow, yHigh > yLow ? yHigh : yLow + 1);
    x->setVisible(false);
    y->setVisible(false);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // An empty series that carries the axes' ranges for mapping, with or without data.
    anchor_ = new QLineSeries;
    chart->addSeries(anchor_);
    // An axis can be attached only once both it and the series belong to the chart, hence the
    // adding first.
    anchor_->attachAxis(x);
    anchor_->attachAxis(y);
    const QColor line = TileLayout::lineColor(palette());
    for (const Segment& segment : segments_) {
        auto* series = new QLineSeries;
        series->setName(QStringLiteral("Segment"));
        for (const QPointF& point : segment.points) series->append(point);
        series->setPen(QPen(line, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }
    // The line's colour follows the appearance.
    Panel::followPalette(this, [this] {
        const QColor color = TileLayout::lineColor(palette());
        // Only the pens need updating here, since the fill reads the palette at each paint. The
        // anchor has no points and is skipped.
        for (QAbstractSeries* series : this->chart()->series()) {
            auto* segment = qobject_cast<QLineSeries*>(series);
            if (segment == nullptr || segment == anchor_) continue;
            QPen pen = segment->pen();
            pen.setColor(color);
            segment->setPen(pen);
        }
    });
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::NoBrush);
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumSize(1, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QPointF Sparkline::map(QPointF value) const { return chart()->mapToPosition(value, anchor_); }

// Without a frame the viewport starts at the widget's own corner, so viewport coordinates serve as
// widget coordinates.
QRectF Sparkline::plotRect() const { return viewportTransform().mapRect(chart()->plotArea()); }

QPointF Sparkline::position(QPointF value) const {
    return viewportTransform().map(map(value));
}

void Sparkline::drawBackground(QPainter* painter, const QRectF& rect) {
    QChartView::drawBackground(painter, rect);
    const QRectF plot = chart()->plotArea();
    if (plot.isEmpty()) return;
    painter->save();
    painter->setClipRect(plot);
    drawUnderlay(painter);
    // The fill under each segment, fading from the top of the plot to its floor.
    QColor top = TileLayout::lineColor(palette());
    top.setAlphaF(0.35);
    QColor bottom = top;
    bottom.setAlphaF(0);
    QLinearGradient fade(plot.topLeft(), plot.bottomLeft());
    fade.setColorAt(0, top);
    fade.setColorAt(1, bottom);
    // Set again because drawUnderlay may have switched it off, as WobbleChart does.
    painter->setRenderHint(QPainter::Antialiasing);
    for (const Segment& segment : segments_) {
        if (segment.points.empty()) continue;
        QPainterPath area;
        const QPointF first = map(segment.points.front());
        const double floorY = map(QPointF(segment.points.front().x(), yLow_)).y();
        // The outline rises from the floor below the first point, follows the line and drops back
        // to the floor below the last. A segment of one point encloses no area and gets no fill.
        area.moveTo(first.x(), floorY);
        for (const QPointF& point : segment.points) area.lineTo(map(point));
        area.lineTo(map(segment.points.back()).x(), floorY);
        area.closeSubpath();
        painter->fillPath(area, fade);
    }
    painter->restore();
}

WobbleChart::WobbleChart(const StackReport& report, QWidget* parent)
    : Sparkline(segmentsOf(report.fieldTrack, [](const FieldTrack::Sample& s) { return s.pixels; }),
                report.trackingSpan, -std::max(report.fieldTop, 1.0), std::max(report.fieldTop, 1.0), 1.25, parent) {
    // Trailed frames without a time get no rule. Rules outside the span are cut off by the clip in
    // drawBackground, but ticks are painted without a clip, so they are filtered by the span here.
    for (const StackReport::Frame& frame : report.frames)
        if (frame.isTrailed() && frame.time) trailedTimes_.push_back(chartMilliseconds(*frame.time));
    for (Date tick : report.periodTicks)
        if (report.trackingSpan.contains(tick)) ticks_.push_back(chartMilliseconds(tick));
}

void WobbleChart::drawUnderlay(QPainter* painter) {
    const QRectF plot = chart()->plotArea();
    painter->setRenderHint(QPainter::Antialiasing, false);
    QColor red = Panel::systemColor(Panel::SystemColor::red, palette());
    red.setAlphaF(0.4);
    painter->setPen(QPen(red, 1));
    for (double t : trailedTimes_) {
        const double x = map(QPointF(t, 0)).x();
        painter->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
    painter->setPen(QPen(Panel::systemColor(Panel::SystemColor::separator, palette()), 0.5));
    // Only y is used, so the x of 0 does not matter. The range is symmetric, at least -1 to 1,
    // which puts this line at mid-height.
    const double zero = map(QPointF(0, 0)).y();
    painter->drawLine(QPointF(plot.left(), zero), QPointF(plot.right(), zero));
}

void WobbleChart::drawForeground(QPainter* painter, const QRectF& rect) {
    QChartView::drawForeground(painter, rect);
    const QRectF plot = chart()->plotArea();
    if (plot.isEmpty() || ticks_.empty()) return;
    QPainterPath path;
    for (double t : ticks_) {
        const double x = map(QPointF(t, 0)).x();
        path.addRect(QRectF(x - 0.375, plot.bottom() - 5, 0.75, 5));
    }
    QColor tick = Panel::secondary(palette());
    // Scales the colour's own alpha instead of replacing it: 0.5 would become 0.3.
    tick.setAlphaF(tick.alphaF() * 0.6);
    painter->fillPath(path, tick);
}

LightChart::LightChart(const NightSeries& series, DateRange domain, QWidget* parent)
    : Sparkline(segmentsOf(series.samples, [](const NightSeries::Sample& s) { return s.value; }), domain,
                series.domain.lowerBound, series.domain.upperBound, 1.0, parent) {}

}  // namespace velnor::app
