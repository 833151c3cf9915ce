#pragma once
#include <QChartView>
#include <QFont>
#include <QLineSeries>
#include <QValueAxis>
#include <QPalette>
#include <QWidget>
#include <optional>
#include <vector>

#include "core/report/StackReport.hpp"

namespace velnor::app {

class FrameBubble;
class StackTimeline;

/// The orders and colours of the timeline's marks.
namespace MarkStyle {
/// Draw order: left out by you, stacked, the six problems, no stars.
const std::vector<StackReport::Mark>& order();
/// Legend order: stacked, left out by you, the six problems, no stars.
const std::vector<StackReport::Mark>& legendOrder();
/// The colour of a mark (clear for `none`).
QColor color(const StackReport::Mark& mark, const QPalette& palette);
/// The colour of a problem mark.
QColor color(QualityFlag flag, const QPalette& palette);
/// The diameter of a mark's chart dot: 4 stacked, 3.5 left out by you, else 5.
double dotDiameter(const StackReport::Mark& mark);
/// The diameter of a mark's legend marker: 6 stacked, 5.5 left out by you, else 7.
double legendDiameter(const StackReport::Mark& mark);
}  // namespace MarkStyle

/// The chart of the frame timeline: one dot per drawn frame at its capture
/// time and trail length, hour labels under the plot, the trail top and zero
/// numbers in the gutter at its right, and a cursor with the frame's bubble
/// that snaps to the frame nearest the pointer in time.
class TimelineChart : public QChartView {
    Q_OBJECT
public:
    /// The gutter at the right of the plot for the axis numbers.
    static constexpr int gutter = 28;

    explicit TimelineChart(StackTimeline& owner);

    /// The plot rectangle in widget coordinates.
    QRectF plotRect() const;
    /// The widget position of a chart point (x ms since 1970, y trail pixels).
    QPointF position(QPointF value) const;
    /// The bubble's left edge for a cursor at `cursorX`: 8 points right of the
    /// cursor, or 8 points left of it when a 150-point bubble would pass `plotRight`.
    static double bubbleLeft(double cursorX, double plotRight);
    /// The bubble shown while a frame is hovered, else null.
    FrameBubble* bubble() const { return bubble_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    void padRange();
    /// The plot in scene coordinates: where 0 … trail top and the frames' span fall.
    QRectF plotScene() const;
    void hover(std::optional<QPointF> point);
    void placeBubble();

    StackTimeline& owner_;
    QLineSeries* anchor_ = nullptr;
    QValueAxis* xAxis_ = nullptr;
    QValueAxis* yAxis_ = nullptr;
    double top_ = 1;
    double low_ = 0;
    double high_ = 1;
    double watchedWidth_ = -1;
    FrameBubble* bubble_ = nullptr;
};

/// The frames of the night as dots on a timeline (capture time across, trail
/// length up), with a cursor and bubble for the frame under the pointer and a
/// wrapping legend of the marks that occur.
class StackTimeline : public QWidget {
    Q_OBJECT
public:
    /// The timeline's fonts.
    struct Layout {
        /// Hour labels and gutter numbers: the system font at 10 points.
        static const QFont& labelFont();
        /// Legend texts and the "Trail (px)" caption: the system font at 12 points.
        static const QFont& legendFont();
        /// The frame bubble: the system font at 11 points.
        static const QFont& bubbleFont();
    };

    /// The drawn frames of one mark, in report order.
    struct Layer {
        StackReport::Mark mark;
        std::vector<StackReport::Frame> frames;
    };
    /// A drawn frame with its capture time.
    struct Entry {
        Date time;
        StackReport::Frame frame;
    };
    /// The frame under the pointer and the position of its time from the plot's left edge.
    struct Hovered {
        StackReport::Frame frame;
        double x = 0;
    };

    explicit StackTimeline(StackReport report, QWidget* parent = nullptr);

    const StackReport& report() const { return report_; }
    /// The drawn frames grouped by mark, in draw order; no layer is empty.
    const std::vector<Layer>& layers() const { return layers_; }
    /// The marks that have a drawn frame, in legend order.
    const std::vector<StackReport::Mark>& present() const { return present_; }
    /// The drawn frames with a capture time, by time (ties in report order).
    const std::vector<Entry>& timeline() const { return timeline_; }
    const std::optional<Hovered>& hovered() const { return hovered_; }
    /// The dates that carry a label on the horizontal axis.
    const std::vector<Date>& hourLabelTimes() const { return hourLabelTimes_; }
    TimelineChart* chart() const { return chart_; }
    QWidget* legend() const { return legend_; }

    /// The entry nearest `date` by binary search: the first entry not earlier
    /// than `date`, or the one before it when that is strictly nearer (the
    /// later one on a tie). Nothing for an empty timeline.
    static std::optional<std::size_t> nearestIndex(const std::vector<Entry>& timeline, Date date);

private:
    friend class TimelineChart;
    QWidget* makeLegend();

    StackReport report_;
    std::vector<Layer> layers_;
    std::vector<StackReport::Mark> present_;
    std::vector<Entry> timeline_;
    std::optional<Hovered> hovered_;
    std::vector<Date> hourLabelTimes_;
    TimelineChart* chart_ = nullptr;
    QWidget* legend_ = nullptr;
};

}  // namespace velnor::app
