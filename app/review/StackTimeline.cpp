/*
 * Draws a night's frames as dots of trail length over capture time, with a legend below and a
 * bubble for the frame nearest the mouse. The StackTimeline constructor groups the frames by mark
 * and sorts the timed ones; TimelineChart then turns the groups into scatter series, so the groups
 * must be complete before the chart is made. A mouse move goes through hover(), which looks up the
 * nearest frame in the sorted list, stores it in the owner and rebuilds the bubble. The chart also
 * writes the hour label times into the owner, and its painting reads both back. Painting works in
 * scene coordinates, while the bubble, a child of the viewport, is placed in viewport coordinates.
 */
#include "app/review/StackTimeline.hpp"

#include <QChart>
#include <QDateTime>
#include <QFontDatabase>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/kit/Panel.hpp"
#include "app/kit/FlowLayout.hpp"
#include "app/review/FrameBubble.hpp"
#include "app/review/HourLabels.hpp"
#include "app/review/ReviewCharts.hpp"
#include "app/review/ReviewTiles.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

using Mark = StackReport::Mark;

namespace {

QFont systemFont(qreal points) { return Panel::font(points); }

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Puts one problem mark per quality flag between the two given lists. Both mark orders are built
// here, so they can differ only in what stands around the flags.
std::vector<Mark> marksAround(std::vector<Mark> before, std::vector<Mark> after) {
    for (QualityFlag flag : QualityFlags::all) before.push_back(Mark::problem(flag));
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

// The bubble is given exactly this width in hover(), and bubbleLeft() relies on it to decide on
// which side the bubble fits.
constexpr int bubbleWidth = 150;
constexpr int bubbleGap = 8;
/// The horizontal scale keeps this many points free at each end of the plot.
constexpr double plotPadding = 3;
/// Qt Charts clips its series to its plot area: the area reaches this many
/// points above the top line and below the zero line, so dots on them show whole.
constexpr int dotRoom = 4;

/// A filled circle of a legend entry.
class LegendDot : public QWidget {
public:
    LegendDot(QColor color, double diameter, QWidget* parent = nullptr)
        : QWidget(parent), color_(color), diameter_(diameter) {
        // Rounded up so the circle is not cut off: a diameter of 5.5 gives a widget of 6 by 6,
        // with the circle centred at (3, 3).
        const int side = static_cast<int>(std::ceil(diameter));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(rect()).center(), diameter_ / 2, diameter_ / 2);
    }

private:
    QColor color_;
    double diameter_;
};

QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    // A fixed size policy keeps the label at its text's size, so spare room in a row goes to the
    // stretch and not to the label.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Panel::setTone(label, Panel::Tone::secondary);
    return label;
}

}  // namespace

// ---- MarkStyle ----

namespace MarkStyle {

const std::vector<Mark>& order() {
    // Series are added to the chart in this order and later ones paint over earlier ones, so a
    // problem dot is not hidden by a stacked one at the same place. A mark missing from this list
    // gets no layer and is not drawn.
    static const std::vector<Mark> marks = marksAround({Mark::leftOutByYou(), Mark::stacked()}, {Mark::noStars()});
    return marks;
}

const std::vector<Mark>& legendOrder() {
    // The same marks as in order(), with the first two swapped: the legend starts with the stacked
    // frames, which are drawn second.
    static const std::vector<Mark> marks = marksAround({Mark::stacked(), Mark::leftOutByYou()}, {Mark::noStars()});
    return marks;
}

QColor color(QualityFlag flag, const QPalette& palette) {
    using Panel::SystemColor;
    switch (flag) {
        case QualityFlag::soft: return Panel::systemColor(SystemColor::pink, palette);
        case QualityFlag::trailed: return Panel::systemColor(SystemColor::red, palette);
        case QualityFlag::fewStars: return Panel::systemColor(SystemColor::purple, palette);
        case QualityFlag::background: return Panel::systemColor(SystemColor::yellow, palette);
        case QualityFlag::dim: return Panel::systemColor(SystemColor::indigo, palette);
        case QualityFlag::unevenSky: return Panel::systemColor(SystemColor::orange, palette);
    }
    return Qt::transparent;
}

QColor color(const Mark& mark, const QPalette& palette) {
    using Panel::SystemColor;
    switch (mark.kind()) {
        case Mark::Kind::stacked: {
            QColor green = Panel::systemColor(SystemColor::green, palette);
            // Scales the alpha the palette colour already has instead of replacing it: an opaque
            // green ends at 0.85, one at 0.5 would end at 0.425.
            green.setAlphaF(green.alphaF() * 0.85);
            return green;
        }
        case Mark::Kind::leftOutByYou: return Panel::systemColor(SystemColor::tertiaryLabel, palette);
        // A problem mark that carries no flag takes the colour of the soft flag.
        case Mark::Kind::problem: return color(mark.flag().value_or(QualityFlag::soft), palette);
        case Mark::Kind::noStars: return Panel::systemColor(SystemColor::brown, palette);
        case Mark::Kind::none: return Qt::transparent;
    }
    return Qt::transparent;
}

double dotDiameter(const Mark& mark) {
    if (mark.kind() == Mark::Kind::stacked) return 4;
    if (mark.kind() == Mark::Kind::leftOutByYou) return 3.5;
    return 5;
}

// Each legend dot is 2 points wider than its dot on the chart (4 to 6, 3.5 to 5.5, 5 to 7), so
// keep the two functions in step.
double legendDiameter(const Mark& mark) {
    if (mark.kind() == Mark::Kind::stacked) return 6;
    if (mark.kind() == Mark::Kind::leftOutByYou) return 5.5;
    return 7;
}

}  // namespace MarkStyle

// ---- Layout ----

const QFont& StackTimeline::Layout::labelFont() {
    static const QFont font = systemFont(10);
    return font;
}
const QFont& StackTimeline::Layout::legendFont() {
    static const QFont font = systemFont(12);
    return font;
}
const QFont& StackTimeline::Layout::bubbleFont() {
    static const QFont font = systemFont(11);
    return font;
}

// ---- StackTimeline ----

std::optional<std::size_t> StackTimeline::nearestIndex(const std::vector<Entry>& timeline, Date date) {
    // The search below starts from size() - 1, which would wrap around for an empty list.
    if (timeline.empty()) return std::nullopt;
    // Finds the first entry not earlier than the date, or the last entry when all are earlier. The
    // list must be sorted by time.
    std::size_t lo = 0, hi = timeline.size() - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (timeline[mid].time < date) lo = mid + 1;
        else hi = mid;
    }
    std::size_t i = lo;
    const auto distance = [&](std::size_t k) {
        const auto d = timeline[k].time - date;
        return d < Date::duration::zero() ? -d : d;
    };
    // The entry before may be closer. With times 10, 20 and 30 and a date of 24, the search stops
    // at 30, but 20 is 4 away against 6, so index 1 is returned. At 25 both are 5 away and the
    // strict comparison keeps the later one.
    if (i >= 1 && distance(i - 1) < distance(i)) i -= 1;
    return i;
}

StackTimeline::StackTimeline(StackReport report, QWidget* parent) : QWidget(parent), report_(std::move(report)) {
    // Derived once: the layers in draw order, the marks of the legend, and the time-sorted hover list.
    std::vector<std::pair<Mark, std::vector<StackReport::Frame>>> groups;
    for (const StackReport::Frame& frame : report_.frames) {
        if (!frame.isDrawn()) continue;
        const Mark mark = frame.mark();
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == mark; });
        // Inserting may move the groups in memory, so the iterator is taken anew from insert()
        // before it is used.
        if (group == groups.end()) group = groups.insert(groups.end(), {mark, {}});
        group->second.push_back(frame);
        // A frame without a time still joins its group, but cannot be hovered, because the hover
        // list is searched by time.
        if (frame.time) timeline_.push_back({*frame.time, frame});
    }
    const auto groupOf = [&](const Mark& mark) {
        return std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == mark; });
    };
    // Copies the groups into draw order and skips marks that no frame has. Within a layer the
    // frames keep the report's order.
    for (const Mark& mark : MarkStyle::order())
        if (auto group = groupOf(mark); group != groups.end()) layers_.push_back({mark, group->second});
    for (const Mark& mark : MarkStyle::legendOrder())
        if (groupOf(mark) != groups.end()) present_.push_back(mark);
    // nearestIndex() needs this order. The stable sort keeps frames with equal times in the
    // report's order, so the same one is found each time.
    std::stable_sort(timeline_.begin(), timeline_.end(),
                     [](const Entry& a, const Entry& b) { return a.time < b.time; });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The chart's constructor reads the report and the layers through the reference it is given,
    // so it has to come after the grouping above.
    chart_ = new TimelineChart(*this);
    chart_->setMinimumHeight(156);
    column->addWidget(chart_, 1);
    column->addSpacing(10);
    legend_ = makeLegend();
    column->addWidget(legend_, 0);
}

// Builds a row with the mark entries in a wrapping group at the left and the axis caption at the
// right. It reads present_, so it can run only once that list is filled.
QWidget* StackTimeline::makeLegend() {
    auto* legend = new QWidget(this);
    auto* row = new QHBoxLayout(legend);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* entries = new QWidget(legend);
    entries->setObjectName(QStringLiteral("legendEntries"));
    auto* flow = new FlowLayout(14, 6, entries);
    for (const Mark& mark : present_) {
        auto* entry = new QWidget(entries);
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new LegendDot(MarkStyle::color(mark, palette()), MarkStyle::legendDiameter(mark), entry), 0,
                        Qt::AlignVCenter);
        line->addWidget(secondaryLabel(fromUtf8(Strings::Review::markName(mark)), Layout::legendFont(), entry), 0,
                        Qt::AlignVCenter);
        flow->addWidget(entry);
    }
    // Unreadable lights have no place on the chart: the legend counts them, and
    // hovering the count tells each one's reason.
    if (const auto unreadable = static_cast<qsizetype>(report_.unreadableLights.size()); unreadable > 0) {
        auto* entry = secondaryLabel(QStringLiteral("%1 unreadable").arg(unreadable), Layout::legendFont(), entries);
        entry->setObjectName(QStringLiteral("unreadableEntry"));
        entry->setToolTip(fromUtf8(StackedRows::unreadableDetail(report_)));
        flow->addWidget(entry);
    }
    // Declares that the height of the entries depends on their width, since they can wrap onto
    // more lines in a narrow window.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    entries->setSizePolicy(policy);
    row->addWidget(entries, 0, Qt::AlignTop);
    // Takes the spare width, which pushes the caption to the right edge.
    row->addStretch(1);
    auto* caption = secondaryLabel(QStringLiteral("Trail (px)"), Layout::legendFont(), legend);
    caption->setObjectName(QStringLiteral("trailCaption"));
    row->addWidget(caption, 0, Qt::AlignTop);
    return legend;
}

// ---- TimelineChart ----

// The view is made with its chart: a view made without one makes a chart of its
// own, which a later setChart() would release but not delete.
TimelineChart::TimelineChart(StackTimeline& owner) : QChartView(new QChart, &owner), owner_(owner) {
    const StackReport& report = owner_.report();
    QChart* chart = this->chart();
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setBackgroundRoundness(0);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    // Room for half a number above the top line, the gutter at the right, and
    // the hour labels below the plot, whose bottom lines up with the zero number.
    const int text = QFontMetrics(StackTimeline::Layout::labelFont()).height();
    // With the two dotRoom strips this centres each number on its line. For a text height of 13
    // the top margin is 7 - 4 = 3, so the top line lies 3 + 4 = 7 below the edge, half a text
    // height. The bottom margin is 16 + 6 - 4 = 18, so the zero line lies 22 above the bottom,
    // level with the middle of the zero.
    chart->setMargins(QMargins(0, std::max(0, (text + 1) / 2 - dotRoom), gutter, 16 + text / 2 - dotRoom));

    std::tie(low_, high_) = xRange(report.framesSpan);
    xAxis_ = new QValueAxis;
    yAxis_ = new QValueAxis;
    auto* yAxis = yAxis_;
    xAxis_->setRange(low_, high_);
    // At least 1, so the vertical axis keeps a real span even when the report's trail top is 0.
    top_ = std::max(report.trailTop, 1.0);
    yAxis->setRange(0, top_);
    xAxis_->setVisible(false);
    yAxis->setVisible(false);
    chart->addAxis(xAxis_, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    // Holds no points. The chart converts between values and positions by way of a series and its
    // axes, and this one is there even when no frame is drawn.
    anchor_ = new QLineSeries;
    chart->addSeries(anchor_);
    anchor_->attachAxis(xAxis_);
    anchor_->attachAxis(yAxis);

    // One scatter series per mark and shape, in draw order: a trail longer
    // than the top is a triangle on the top line.
    std::vector<std::pair<QPointer<QScatterSeries>, Mark>> painted;
    for (const StackTimeline::Layer& layer : owner_.layers()) {
        for (const bool beyond : {false, true}) {
            auto* series = new QScatterSeries;
            series->setName(fromUtf8(Strings::Review::markName(layer.mark)));
            series->setMarkerShape(beyond ? QScatterSeries::MarkerShapeTriangle : QScatterSeries::MarkerShapeCircle);
            series->setMarkerSize(MarkStyle::dotDiameter(layer.mark));
            series->setColor(MarkStyle::color(layer.mark, palette()));
            series->setBorderColor(Qt::transparent);
            series->setPen(Qt::NoPen);
            for (const StackReport::Frame& frame : layer.frames) {
                const auto length = frame.chartTrail();
                // Each frame with a time and a trail length lands in exactly one of the two
                // passes. With a trail top of 8, a length of 8 is a circle at 8, while 11.2 is
                // left to the second pass and becomes a triangle, drawn at 8 by the std::min
                // below.
                if (!frame.time || !length || (*length > report.trailTop) != beyond) continue;
                series->append(chartMilliseconds(*frame.time), std::min(*length, report.trailTop));
            }
            if (series->count() == 0) {
                // The chart takes ownership only in addSeries(), so an empty series has to be
                // deleted here.
                delete series;
                continue;
            }
            chart->addSeries(series);
            // A series can be attached to an axis only after both have been added to the same
            // chart.
            series->attachAxis(xAxis_);
            series->attachAxis(yAxis);
            // The chart owns the series, so the palette callback holds guarded pointers and skips
            // a series that is gone.
            painted.emplace_back(series, layer.mark);
        }
    }
    // The marks' colours follow the appearance.
    Panel::followPalette(this, [this, painted = std::move(painted)] {
        for (const auto& [series, mark] : painted)
            if (series) series->setColor(MarkStyle::color(mark, palette()));
    });
    // The plot area can also change without a resize of the view, and the padding depends on its
    // size.
    connect(chart, &QChart::plotAreaChanged, this, [this] { padRange(); });
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setBackgroundBrush(Qt::NoBrush);
    viewport()->setAutoFillBackground(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves would arrive only while a button is held down, and hovering would
    // show nothing.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The part of the plot area between the top line and the zero line, in scene coordinates. An area
// of 8 points or less has no room between the two dot strips and gives an empty rectangle, which
// callers test for.
QRectF TimelineChart::plotScene() const {
    const QRectF area = chart()->plotArea();
    if (area.height() <= 2 * dotRoom) return {};
    return area.adjusted(0, dotRoom, 0, -dotRoom);
}

// The same rectangle in viewport coordinates, for placing child widgets such as the bubble.
QRectF TimelineChart::plotRect() const { return viewportTransform().mapRect(plotScene()); }

QPointF TimelineChart::position(QPointF value) const {
    return viewportTransform().map(chart()->mapToPosition(value, anchor_));
}

void TimelineChart::padRange() {
    // The span fills the plot's width less 3 points at each end; 0 … trail top
    // its height between the dot room above and below.
    const QRectF area = chart()->plotArea();
    const double width = area.width();
    // Solves for the extra time that takes up 3 points at each end. For a span of 10,800,000 ms
    // and a width of 606, the pad is 10,800,000 * 3 / 600 = 54,000 ms; the widened range then has
    // 18,000 ms per point, and 54,000 ms is 3 points. It always starts from low_ and high_, so
    // repeated calls do not add up.
    const double pad = width > 2 * plotPadding ? (high_ - low_) * plotPadding / (width - 2 * plotPadding) : 0;
    // Set only on a real change, because this runs from both the resize and the plot area signal.
    if (xAxis_->min() != low_ - pad || xAxis_->max() != high_ + pad) xAxis_->setRange(low_ - pad, high_ + pad);
    const double inner = area.height() - 2 * dotRoom;
    // The same calculation for the height: with a top of 10 and an area 108 high, the room is 10 *
    // 4 / 100 = 0.4, which is 4 points of the range from -0.4 to 10.4.
    const double room = inner > 0 ? top_ * dotRoom / inner : 0;
    if (yAxis_->min() != -room || yAxis_->max() != top_ + room) yAxis_->setRange(-room, top_ + room);
}

void TimelineChart::resizeEvent(QResizeEvent* event) {
    // The base class resizes the chart to the view first; the padding needs the new plot area.
    QChartView::resizeEvent(event);
    padRange();
    // The hour labels follow the chart's width less the padding at both ends.
    const double watched = width() - gutter - 2 * plotPadding;
    // The label times depend on the width alone here, so a change of height does not work them out
    // again.
    if (watched != watchedWidth_) {
        watchedWidth_ = watched;
        const StackReport& report = owner_.report();
        owner_.hourLabelTimes_ = HourLabels::times(report.framesSpan, watched, report.timeZone);
    }
    placeBubble();
}

bool TimelineChart::viewportEvent(QEvent* event) {
    // With the mouse gone, the bubble and the cursor line go too. The event still reaches the base
    // class.
    if (event->type() == QEvent::Leave) hover(std::nullopt);
    return QChartView::viewportEvent(event);
}

void TimelineChart::mouseMoveEvent(QMouseEvent* event) { hover(event->position()); }

void TimelineChart::hover(std::optional<QPointF> point) {
    std::optional<StackTimeline::Hovered> found;
    const QRectF plot = plotScene();
    if (point && !plot.isEmpty()) {
        const QPointF scene = viewportTransform().inverted().map(*point);
        // Only the horizontal place counts: the height is fixed at the middle of the plot, so a
        // frame is found wherever the mouse is above or below its dot.
        const double ms = chart()->mapToValue(QPointF(scene.x(), plot.center().y()), anchor_).x();
        if (std::isfinite(ms)) {
            if (const auto i = StackTimeline::nearestIndex(owner_.timeline(), chartDate(ms))) {
                const StackTimeline::Entry& entry = owner_.timeline()[*i];
                const double x = chart()->mapToPosition(QPointF(chartMilliseconds(entry.time), 0), anchor_).x();
                // The stored place is that of the frame and not of the mouse, measured from the
                // plot's left edge, so the cursor line snaps to the frame.
                if (std::isfinite(x)) found = StackTimeline::Hovered{entry.frame, x - plot.left()};
            }
        }
    }
    const bool same = found && owner_.hovered_ && found->frame.id() == owner_.hovered_->frame.id() &&
                      found->x == owner_.hovered_->x;
    // Most small moves stay on one frame; returning here avoids rebuilding the bubble and
    // repainting for them.
    if (same || (!found && !owner_.hovered_)) return;
    owner_.hovered_ = std::move(found);
    delete bubble_;
    // Cleared at once, since placeBubble() takes a null pointer to mean that there is nothing to
    // place.
    bubble_ = nullptr;
    if (owner_.hovered_) {
        bubble_ = new FrameBubble(owner_.hovered_->frame, owner_.report().timeZone, viewport());
        // The bubble lies over the chart; this lets mouse moves above it go on to the viewport, so
        // hovering continues beneath it.
        bubble_->setAttribute(Qt::WA_TransparentForMouseEvents);
        bubble_->setFixedWidth(bubbleWidth);
        // The width must be fixed first, so that the height is worked out for it.
        bubble_->adjustSize();
        placeBubble();
        bubble_->show();
    }
    viewport()->update();
}

double TimelineChart::bubbleLeft(double cursorX, double plotRight) {
    // To the right of the cursor if it fits, else to the left. With the plot ending at 500, a
    // cursor at 300 needs 300 + 8 + 150 = 458 and puts the bubble at 308; one at 400 would need
    // 558, so the bubble goes to 400 - 8 - 150 = 242.
    return cursorX + bubbleGap + bubbleWidth <= plotRight ? cursorX + bubbleGap : cursorX - bubbleGap - bubbleWidth;
}

void TimelineChart::placeBubble() {
    if (!bubble_ || !owner_.hovered_) return;
    const QRectF plot = plotRect();
    const double left = bubbleLeft(plot.left() + owner_.hovered_->x, plot.right());
    bubble_->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(plot.top())));
}

void TimelineChart::drawBackground(QPainter* painter, const QRectF& rect) {
    // The view paints its background before the chart's items, so the grid lines drawn here lie
    // beneath the dots.
    QChartView::drawBackground(painter, rect);
    const QRectF plot = plotScene();
    if (plot.isEmpty()) return;
    // Grid lines at zero and at the trail top.
    QColor grid = Panel::systemColor(Panel::SystemColor::separator, palette());
    grid.setAlphaF(grid.alphaF() * 0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(grid, 0.5));
    for (double y : {0.0, owner_.report().trailTop}) {
        // Mapped through the axes, so the lines follow the padded range and sit exactly where dots
        // of these values are drawn. Only the vertical part of the result is used.
        const double at = chart()->mapToPosition(QPointF(low_, y), anchor_).y();
        painter->drawLine(QPointF(plot.left(), at), QPointF(plot.right(), at));
    }
    painter->restore();
}

void TimelineChart::drawForeground(QPainter* painter, const QRectF& rect) {
    // The foreground is painted after the chart's items, so the cursor line runs over the dots.
    QChartView::drawForeground(painter, rect);
    const QRectF plot = plotScene();
    const StackReport& report = owner_.report();
    const QFont& font = StackTimeline::Layout::labelFont();
    const QFontMetricsF metrics(font);
    const QColor secondary = Panel::secondary(palette());
    painter->save();
    painter->setFont(font);
    painter->setPen(secondary);
    // Hour labels, centred under their dates, in the report's time zone and the user's clock style.
    const QLocale locale;
    QString hourMinute = locale.timeFormat(QLocale::ShortFormat);
    // Removes the seconds and the separator before them: "HH:mm:ss" becomes "HH:mm" and "h:mm:ss
    // AP" becomes "h:mm AP". A format without seconds stays as it is.
    hourMinute.remove(QRegularExpression(QStringLiteral("[^hHmaApP]*s+")));
    for (Date t : owner_.hourLabelTimes()) {
        const double x = chart()->mapToPosition(QPointF(chartMilliseconds(t), 0), anchor_).x();
        const auto localMs = std::chrono::duration_cast<std::chrono::milliseconds>(
            (t + report.timeZone.offset(t)).time_since_epoch());
        // The zone's offset is already added, so reading the sum as UTC gives the wall clock of
        // the report's zone, whatever zone the computer is set to: 21:30 UTC with an offset of two
        // hours shows as 23:30.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(localMs.count(), Qt::UTC);
        const QString label = locale.toString(local.time(), hourMinute);
        const double w = metrics.horizontalAdvance(label);
        // Centred under the date, kept inside the view at its ends.
        const double left = std::clamp(x - w / 2, sceneRect().left(), sceneRect().right() - gutter - w);
        painter->drawText(QPointF(left, plot.bottom() + dotRoom + 3 + metrics.ascent()), label);
    }
    // The gutter numbers: the trail top at the top, zero 16 points above the bottom.
    const double gutterLeft = sceneRect().right() - gutter + 4;
    // Text is placed by its baseline, so the ascent is added to bring the top of the number to the
    // scene's edge; the zero below uses the descent in the same way.
    painter->drawText(QPointF(gutterLeft, sceneRect().top() + metrics.ascent()),
                      locale.toString(report.trailTop, 'f', 0));
    painter->drawText(QPointF(gutterLeft, sceneRect().bottom() - 16 - metrics.descent()), locale.toString(0.0, 'f', 0));
    // The cursor at the hovered frame.
    if (owner_.hovered() && !plot.isEmpty()) {
        // The stored place is an offset, so the plot's left edge is added back to get a scene
        // coordinate.
        const double x = plot.left() + owner_.hovered()->x;
        QColor line = Panel::primary(palette());
        line.setAlphaF(line.alphaF() * 0.3);
        painter->setPen(QPen(line, 1));
        painter->drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }
    painter->restore();
}

}  // namespace velnor::app
