/*
 * Shows the latest picture of a running process, fading from the one before, and draws a made-up
 * constellation over single frames. `show` picks stars from the picture, orders them into a closed
 * outline and stamps the start time. From then on a timer only asks for repaints: pen, dots, ring
 * and fades are computed from the clock at paint time, so a late or skipped tick changes no
 * timing. A constellation overtaken by a new picture moves to a list, where it fades out on its
 * own until the tick removes it.
 */
#include "app/review/LivePictureView.hpp"

#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/ground/CropMath.hpp"

namespace velnor::app {

namespace Constellation {

std::vector<QPointF> chain(const std::vector<QPointF>& stars, QSizeF size, std::int64_t seed) {
    // Only the first `poolSize` stars can be chosen, so the order of `stars` matters.
    std::vector<QPointF> pool(stars.begin(), stars.begin() + static_cast<std::ptrdiff_t>(std::min(stars.size(), poolSize)));
    std::vector<QPointF> result;
    if (pool.empty()) return result;
    // Scatters consecutive seeds over the pool while the same seed and stars give the same chain
    // again. The unsigned product wraps by definition, and seed 0 starts at the first star.
    std::uint64_t h = static_cast<std::uint64_t>(seed) * 11400714819323198485ULL;
    h ^= h >> 31;
    const auto startIndex = static_cast<std::ptrdiff_t>(h % static_cast<std::uint64_t>(pool.size()));
    result.push_back(pool[static_cast<std::size_t>(startIndex)]);
    pool.erase(pool.begin() + startIndex);
    // Distances are limited relative to the longer side, so the look does not depend on the
    // picture's resolution.
    const double longer = std::max(size.width(), size.height());
    const double low = nearest * longer;
    const double high = farthest * longer;
    while (result.size() < maxStars) {
        const QPointF last = result.back();
        std::optional<std::size_t> best;
        double bestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const double d = std::hypot(pool[i].x() - last.x(), pool[i].y() - last.y());
            if (d < low || d > high) continue;
            if (d < bestDistance) {  // strict: equal distances keep the earlier star
                bestDistance = d;
                best = i;
            }
        }
        // No star left within reach ends the chain early, possibly with a single star; `show`
        // drops a result of fewer than three.
        if (!best) break;
        result.push_back(pool[*best]);
        // Removing the star keeps it from being chosen twice, and erasing in place keeps the order
        // that the rule for equal distances relies on.
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(*best));
    }
    return result;
}

std::vector<QPointF> outline(const std::vector<QPointF>& points) {
    if (points.empty()) return {};
    double cx = 0;
    double cy = 0;
    for (const QPointF& p : points) {
        cx += p.x();
        cy += p.y();
    }
    cx /= static_cast<double>(points.size());
    cy /= static_cast<double>(points.size());
    std::vector<QPointF> sorted = points;
    // Sorting by angle about the mean point makes the closed line go round instead of zigzagging
    // in the order of the chain. Stars at (1, 0), (0, 1), (-1, 0), (0, -1) about their centre (0,
    // 0) have the angles 0, 90, 180 and -90 degrees, so (0, -1) comes first. The first star of the
    // outline is therefore not necessarily the one the chain began with.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const QPointF& a, const QPointF& b) {
        return std::atan2(a.y() - cy, a.x() - cx) < std::atan2(b.y() - cy, b.x() - cx);
    });
    return sorted;
}

}  // namespace Constellation

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

/// The standard ease-out curve: a cubic Bézier through (0, 0), (0, 0), (0.58, 1), (1, 1).
double easeOut(double u) {
    u = clamp01(u);
    const auto x = [](double s) { return 3 * (1 - s) * s * s * 0.58 + s * s * s; };
    double lo = 0;
    double hi = 1;
    // The curve gives x and y by the parameter s, so s is searched for the given x by halving,
    // which works as x rises with s. Forty halvings leave an interval of about 1e-12. For u =
    // 0.3425 the search ends at s = 0.5, and the result is 0.5.
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (lo + hi);
        (x(mid) < u ? lo : hi) = mid;
    }
    const double s = 0.5 * (lo + hi);
    return 3 * (1 - s) * s * s + s * s * s;
}

/// Fraction of the closed outline the pen has drawn `tau` seconds after it started.
double strokeEnd(const std::vector<QPointF>& stars, double tau) {
    const std::size_t n = stars.size();
    const double duration = static_cast<double>(n) * LivePictureView::starStep;
    if (tau < 0) return 0;
    if (tau >= duration) return 1;
    // Running length of the outline up to each star, with the way back to the first star as the
    // last part.
    std::vector<double> cumulative{0};
    for (std::size_t k = 0; k < n; ++k) {
        const QPointF a = stars[k];
        const QPointF b = stars[(k + 1) % n];
        cumulative.push_back(cumulative.back() + std::hypot(b.x() - a.x(), b.y() - a.y()));
    }
    const double total = cumulative.back();
    // Keeps stars that lie almost on one point from dividing by zero.
    const double divisor = total > 1 ? total : 1;
    std::vector<double> values{0};
    std::vector<double> times{0};
    for (std::size_t k = 0; k < n; ++k) {
        const double f = cumulative[k + 1] / divisor;
        const double kk = static_cast<double>(k);
        // Each side adds two key points: arrival at the next star, `penSegment` after the side
        // began, and the same fraction again when the next side begins, so the pen rests in
        // between. For a square of side 10 the fractions are 0, 0.25, 0.25, 0.5, 0.5 and so on up
        // to 1.
        values.push_back(f);
        times.push_back((kk * LivePictureView::starStep + LivePictureView::penSegment) / duration);
        values.push_back(f);
        times.push_back(std::min((kk * LivePictureView::starStep + LivePictureView::starStep) / duration, 1.0));
    }
    const double u = tau / duration;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (u <= times[i]) {
            const double span = times[i] - times[i - 1];
            // Two key points at the same time leave no span to divide by; the later value then
            // counts.
            const double w = span > 0 ? (u - times[i - 1]) / span : 1;
            return values[i - 1] + (values[i] - values[i - 1]) * w;
        }
    }
    return values.back();
}

}  // namespace

LivePictureView::LivePictureView(QWidget* parent, SecondsClock clock) : QWidget(parent), clock_(std::move(clock)) {
    // Without a given clock, seconds are counted from construction. Only differences between
    // readings are used, so the zero point does not matter.
    if (!clock_) {
        auto elapsed = std::make_shared<QElapsedTimer>();
        elapsed->start();
        clock_ = [elapsed] { return static_cast<double>(elapsed->nsecsElapsed()) * 1e-9; };
    }
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
    // About 60 repaints a second while something moves; `show` starts the timer and `tick` stops
    // it.
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

double LivePictureView::now() const { return clock_(); }

QSizeF LivePictureView::frameOf(const LivePicture& picture) {
    if (picture.placement) return picture.placement->frameSize;
    return QSizeF(picture.image.width(), picture.image.height());
}

// Converts from frame pixels to widget points with one scale for both axes. A frame without width
// gives (0, 0) instead of a division by zero.
QPointF LivePictureView::map(QPointF p, QSizeF frame) const {
    if (frame.width() <= 0) return {};
    const QRectF fitted = CropMath::fitRect(frame, QSizeF(width(), height()), 0);
    const double s = fitted.width() / frame.width();
    return {fitted.x() + p.x() * s, fitted.y() + p.y() * s};
}

QPointF LivePictureView::point(QPointF p) const {
    if (!shown_) return {};
    return map(p, frameOf(*shown_));
}

QRectF LivePictureView::imageRect(const LivePicture& picture) const {
    const QSizeF frame = frameOf(picture);
    // A placed picture covers only its part of a larger frame: its corners are offset by the
    // origin and then mapped with the whole frame, so it lands where that part belongs.
    const QPointF origin = picture.placement ? picture.placement->origin : QPointF(0, 0);
    const QPointF far = origin + QPointF(picture.image.width(), picture.image.height());
    return QRectF(map(origin, frame), map(far, frame));
}

void LivePictureView::show(const LivePicture& picture) {
    // The same picture shown again must not restart the fade or the drawing.
    if (shown_ && shown_->sequence == picture.sequence) return;
    const double t = now();
    if (current_) {
        // The opacity is read before `replacedAt` is set, because `chainOpacity` then switches to
        // the replaced fade. A chain already down to 0.4 goes on from 0.4 instead of jumping back
        // to full.
        current_->replacedFrom = chainOpacity(*current_, t);
        current_->replacedAt = t;
        replaced_.push_back(std::move(*current_));
        current_.reset();
    }
    // Needs the old `shown_` and `shownAt_`, so it must come before both are overwritten.
    if (shown_) previous_ = Shown{std::move(*shown_), shownAt_};
    shown_ = picture;
    shownAt_ = t;
    if (const auto* sub = std::get_if<LivePicture::Sub>(&picture.subject)) {
        const QSizeF size(picture.image.width(), picture.image.height());
        auto stars = Constellation::outline(Constellation::chain(sub->stars, size, picture.sequence));
        // Each chain keeps its own frame size, so it stays in place over later pictures of another
        // size. The start lies `penDelay` ahead, and until then nothing of it is drawn.
        if (stars.size() >= 3) current_ = Chain{std::move(stars), frameOf(picture), t + penDelay, std::nullopt, 1};
    }
    timer_.start();
    update();
}

double LivePictureView::chainOpacity(const Chain& chain, double t) {
    if (chain.replacedAt) return chain.replacedFrom * clamp01(1 - (t - *chain.replacedAt) / replacedFade);
    // The fade begins only after the pen has gone round all stars and a further delay. Before that
    // the term exceeds 1 and is clamped, so a waiting chain also counts as fully opaque.
    const double fadeBegin = chain.start + static_cast<double>(chain.stars.size()) * starStep + fadeOutDelay;
    return clamp01(1 - (t - fadeBegin) / fadeOutDuration);
}

void LivePictureView::drawChain(QPainter& painter, const Chain& chain, double t) const {
    const double opacity = chainOpacity(chain, t);
    if (opacity <= 0) return;
    const std::size_t n = chain.stars.size();
    std::vector<QPointF> points;
    points.reserve(n);
    for (const QPointF& p : chain.stars) points.push_back(map(p, chain.frame));

    // The outline up to the pen's fraction of its length.
    const double fraction = strokeEnd(chain.stars, t - chain.start);
    if (fraction > 0) {
        double total = 0;
        for (std::size_t k = 0; k < n; ++k) total += QLineF(points[k], points[(k + 1) % n]).length();
        double left = fraction * total;
        QPainterPath path(points[0]);
        // Spends the drawn length side by side: with sides of 10 and a fraction of 0.375 of 40, 15
        // is left, which gives one full side and half of the second.
        for (std::size_t k = 0; k < n && left > 0; ++k) {
            const QLineF segment(points[k], points[(k + 1) % n]);
            const double length = segment.length();
            if (length <= left) {
                path.lineTo(segment.p2());
                left -= length;
            } else {
                path.lineTo(segment.pointAt(left / length));
                left = 0;
            }
        }
        // Closing joins the two ends at the first star, which would otherwise have separate round
        // caps.
        if (fraction >= 1) path.closeSubpath();
        QPen pen(Qt::white, 0.75, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setOpacity(0.35 * opacity);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }

    // The dots, one after another.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    for (std::size_t i = 0; i < n; ++i) {
        // Dot i begins to appear at the moment the pen may leave star i, so the dots keep pace
        // with the line.
        const double begin = chain.start + static_cast<double>(i) * starStep;
        const double dot = 0.8 * clamp01((t - begin) / dotFade);
        if (dot <= 0) continue;
        painter.setOpacity(dot * opacity);
        painter.drawEllipse(points[i], 1.5, 1.5);
    }

    // The ring on the first star.
    const double blipBegin = chain.start + static_cast<double>(n) * starStep;
    // The ring starts when the pen is due back at the first star. Its radius grows from 3 to 14,
    // quickly at first, while its opacity falls evenly from 0.9 to 0.
    const double progress = (t - blipBegin) / blipDuration;
    if (progress >= 0 && progress < 1) {
        const double radius = 3 + 11 * easeOut(progress);
        painter.setOpacity(0.9 * (1 - progress) * opacity);
        painter.setPen(QPen(Qt::white, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(points[0], radius, radius);
    }
    painter.setOpacity(1);
}

bool LivePictureView::animatingAt(double t) const {
    if (shown_) {
        const bool stack = std::holds_alternative<LivePicture::Stack>(shown_->subject);
        if (t < shownAt_ + (stack ? stackFade : subFade)) return true;
    }
    // The opacity stays 1 through the wait, the drawing and the delay, so this one test keeps the
    // timer running for all of them.
    if (current_ && chainOpacity(*current_, t) > 0) return true;
    return std::any_of(replaced_.begin(), replaced_.end(),
                       [t](const Chain& chain) { return t < *chain.replacedAt + replacedFade; });
}

void LivePictureView::tick() {
    const double t = now();
    std::erase_if(replaced_, [t](const Chain& chain) { return t >= *chain.replacedAt + replacedFade; });
    // Asked for before the timer may stop, so the last repaint shows the finished state.
    update();
    if (!animatingAt(t)) timer_.stop();
}

void LivePictureView::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0 || !shown_) return;
    const double t = now();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool stack = std::holds_alternative<LivePicture::Stack>(shown_->subject);
    const double fade = clamp01((t - shownAt_) / (stack ? stackFade : subFade));
    // The earlier picture is kept after the fade but no longer drawn.
    if (previous_ && fade < 1) {
        painter.setOpacity(1 - fade);
        painter.drawImage(imageRect(previous_->picture), previous_->picture.image);
    }
    painter.setOpacity(fade);
    painter.drawImage(imageRect(*shown_), shown_->image);
    painter.setOpacity(1);
    // Replaced chains come first, so the current one lies on top.
    for (const Chain& chain : replaced_) drawChain(painter, chain, t);
    if (current_) drawChain(painter, *current_, t);
}

}  // namespace velnor::app
