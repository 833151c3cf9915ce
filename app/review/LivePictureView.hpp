#pragma once
#include <QPointF>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/stacking/LivePicture.hpp"

namespace velnor::app {

/// Chooses and orders the few stars a sub-frame's constellation is drawn through.
namespace Constellation {

inline constexpr std::size_t poolSize = 60;
inline constexpr std::size_t maxStars = 6;
inline constexpr double nearest = 0.04;
inline constexpr double farthest = 0.22;

/// Up to 6 of the first 60 `stars`: a start star picked from `seed`, then each
/// time the nearest unused star between 0.04 and 0.22 of the longer side of
/// `size` (the earlier one on equal distances). Same input, same chain.
std::vector<QPointF> chain(const std::vector<QPointF>& stars, QSizeF size, std::int64_t seed);
/// The points in ascending order of their angle about their mean (a stable sort),
/// so the closed outline through them does not cross itself.
std::vector<QPointF> outline(const std::vector<QPointF>& points);

}  // namespace Constellation

/// Shows the newest live picture of a running stack: cross-fades from one picture
/// to the next, places a partial stack inside the fitted full frame, and for a
/// sub-frame draws a small constellation through its stars (a pen traces the
/// outline, the stars light up, a ring blips on the first, then it fades away).
/// Draws no background of its own. What it paints depends only on the pictures,
/// the times they arrived and the widget size; a ~60 Hz timer repaints while
/// something moves.
class LivePictureView : public QWidget {
    Q_OBJECT
public:
    /// Seconds on a monotonic clock.
    using SecondsClock = std::function<double()>;

    static constexpr double subFade = 0.8;
    static constexpr double stackFade = 1.0;
    static constexpr double penDelay = 0.4;
    static constexpr double starStep = 0.35;
    static constexpr double penSegment = 0.25;
    static constexpr double dotFade = 0.15;
    static constexpr double blipDuration = 1.6;
    static constexpr double fadeOutDelay = 0.6;
    static constexpr double fadeOutDuration = 0.5;
    static constexpr double replacedFade = 0.3;

    explicit LivePictureView(QWidget* parent = nullptr, SecondsClock clock = {});

    using QWidget::show;

    /// Shows `picture`; one with the sequence already shown changes nothing.
    void show(const LivePicture& picture);
    /// The picture on screen, if any.
    const std::optional<LivePicture>& shown() const { return shown_; }
    /// The constellation of the shown sub-frame, in picture pixels and drawing order.
    const std::vector<QPointF>& chainStars() const { return current_ ? current_->stars : noStars_; }
    /// Picture pixels of the shown picture's frame to widget coordinates; (0, 0)
    /// with nothing shown or an empty frame.
    QPointF point(QPointF p) const;
    /// Whether the repaint timer runs.
    bool isAnimating() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Chain {
        std::vector<QPointF> stars;
        QSizeF frame;
        double start = 0;  // when the pen starts
        std::optional<double> replacedAt;
        double replacedFrom = 1;
    };
    struct Shown {
        LivePicture picture;
        double at = 0;
    };

    double now() const;
    static QSizeF frameOf(const LivePicture& picture);
    QPointF map(QPointF p, QSizeF frame) const;
    QRectF imageRect(const LivePicture& picture) const;
    static double chainOpacity(const Chain& chain, double t);
    void drawChain(QPainter& painter, const Chain& chain, double t) const;
    bool animatingAt(double t) const;
    void tick();

    SecondsClock clock_;
    QTimer timer_;
    std::optional<LivePicture> shown_;
    double shownAt_ = 0;
    std::optional<Shown> previous_;
    std::optional<Chain> current_;
    std::vector<Chain> replaced_;
    std::vector<QPointF> noStars_;
};

}  // namespace velnor::app
