#pragma once
#include <QChartView>
#include <QLineSeries>
#include <QPointF>
#include <utility>
#include <vector>

#include "core/report/DateRange.hpp"
#include "core/report/NightSeries.hpp"
#include "core/report/StackReport.hpp"

namespace velnor::app {

/// A sparkline of samples cut into segments: one line per segment over a fill
/// that fades from opacity 0.35 at the top to 0 at the floor, fixed axis
/// ranges, hidden axes and legend, everything clipped to the plot.
class Sparkline : public QChartView {
    Q_OBJECT
public:
    /// One point of a segment: x in milliseconds since 1970, y in chart units.
    struct Segment {
        std::vector<QPointF> points;
    };

    /// The plot rectangle in widget coordinates.
    QRectF plotRect() const;
    /// The widget position of the chart point (x ms since 1970, y).
    QPointF position(QPointF value) const;
    /// The segments as drawn.
    const std::vector<Segment>& segments() const { return segments_; }

protected:
    Sparkline(std::vector<Segment> segments, DateRange xDomain, double yLow, double yHigh, double lineWidth,
              QWidget* parent);
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    /// Marks painted under the fill and line (rules, zero line), in scene coordinates.
    virtual void drawUnderlay(QPainter*) {}
    /// The scene position of a chart point.
    QPointF map(QPointF value) const;

private:
    std::vector<Segment> segments_;
    double yLow_ = 0;
    QLineSeries* anchor_ = nullptr;
};

/// The wobble of the star field over the night, with a red rule at every
/// trailed frame, a zero line and the ticks of the periodic trailing.
class WobbleChart : public Sparkline {
    Q_OBJECT
public:
    explicit WobbleChart(const StackReport& report, QWidget* parent = nullptr);

protected:
    void drawUnderlay(QPainter* painter) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    std::vector<double> trailedTimes_;
    std::vector<double> ticks_;
};

/// The relative sky light over the night.
class LightChart : public Sparkline {
    Q_OBJECT
public:
    LightChart(const NightSeries& series, DateRange domain, QWidget* parent = nullptr);
};

/// Milliseconds since 1970 of a date, as a chart x value.
double chartMilliseconds(Date date);
/// The date of a chart x value.
Date chartDate(double milliseconds);
/// The chart x range of a span, in milliseconds: a span of no length is
/// widened by half a second each way, so a scale never collapses.
std::pair<double, double> xRange(DateRange domain);

}  // namespace velnor::app
