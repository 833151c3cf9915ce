/*
 * Draws the corners held by a shared `KeptAreaOutline` and decides when that object recomputes
 * them. A new request, new stars or the view being shown starts a pause; its end starts the
 * update, and `stop` ends both the wait and the update. The draft variant builds its requests from
 * a crop session and passes them through the same setters.
 */
#include "app/canvas/KeptAreaOutlineView.hpp"

#include <QPainter>
#include <QPen>

#include "app/document/CropSession.hpp"

namespace velnor::app {

KeptAreaOutlineView::KeptAreaOutlineView(KeptAreaOutline& outline, QWidget* parent)
    : QWidget(parent), outline_(outline) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // Each restart begins the full pause again, so a stream of changes leads to one update after
    // the last of them.
    pause_.setSingleShot(true);
    pause_.setInterval(updatePauseMs);
    connect(&pause_, &QTimer::timeout, this, &KeptAreaOutlineView::runUpdate);
    connect(&outline_, &KeptAreaOutline::shownChanged, this, qOverload<>(&QWidget::update));
    // Stars measured for a request that stays the same (a restored stack surveys
    // its lights only for the outline) are drawn once the survey pauses.
    connect(&outline_, &KeptAreaOutline::starsChanged, this, [this] {
        if (request_) restart();
    });
    connect(&outline_, &KeptAreaOutline::updateFinished, this, [this] { updating_ = false; });
}

// The outline object outlives the view, so an update started here is cancelled rather than left
// running.
KeptAreaOutlineView::~KeptAreaOutlineView() { stop(); }

void KeptAreaOutlineView::setRequest(const std::optional<KeptAreaOutline::Request>& request) {
    if (request == request_) return;
    request_ = request;
    // Repaints before any update runs, because corners of another frame must disappear at once.
    update();
    restart();
}

void KeptAreaOutlineView::setImageSize(QSizeF size) {
    if (size == imageSize_) return;
    imageSize_ = size;
    update();
}

void KeptAreaOutlineView::setFit(const QRectF& fit) {
    if (fit == fit_) return;
    fit_ = fit;
    update();
}

void KeptAreaOutlineView::restart() {
    stop();
    // A hidden view only stores its request; `showEvent` starts the pause later.
    if (isVisible()) pause_.start();
}

void KeptAreaOutlineView::stop() {
    pause_.stop();
    // The outline is shared, so `cancel` is called only for an update this view started.
    if (updating_) {
        outline_.cancel();
        updating_ = false;
    }
}

void KeptAreaOutlineView::runUpdate() {
    // Set before the call, so that an update finishing before `update` returns still leaves the
    // flag cleared.
    updating_ = true;
    outline_.update(request_);
}

void KeptAreaOutlineView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    restart();
}

void KeptAreaOutlineView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stop();
}

QPainterPath KeptAreaOutlineView::path(const std::optional<KeptAreaOutline::Shown>& shown,
                                       const std::optional<KeptAreaOutline::Request>& request, QSizeF imageSize,
                                       const QRectF& fit) {
    QPainterPath result;
    if (!shown || !request || request->shown != shown->url) return result;
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (!(imageSize.width() > 0) || !(imageSize.height() > 0)) return result;
    // Scales image pixels to the fit: with an image 4000 wide and a fit 800 wide starting at x =
    // 100, pixel 2000 lands at 100 + 400 = 500.
    const auto toView = [&](QPointF p) {
        return QPointF(fit.left() + p.x() * fit.width() / imageSize.width(),
                       fit.top() + p.y() * fit.height() / imageSize.height());
    };
    result.moveTo(toView(shown->corners[0]));
    for (std::size_t i = 1; i < shown->corners.size(); ++i) result.lineTo(toView(shown->corners[i]));
    result.closeSubpath();
    return result;
}

QPainterPath KeptAreaOutlineView::path() const { return path(outline_.shown(), request_, imageSize_, fit_); }

void KeptAreaOutlineView::paintEvent(QPaintEvent*) {
    const QPainterPath outline = path();
    if (outline.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(fit_);
    QPen pen(QColor::fromRgbF(1, 1, 1, 0.9), 1);
    pen.setDashPattern({4, 3});
    pen.setDashOffset(0);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.strokePath(outline, pen);
}

// KeptAreaDraftOutline -----------------------------------------------------

KeptAreaDraftOutline::KeptAreaDraftOutline(CropSession& session, KeptAreaOutline& outline, QWidget* parent)
    : KeptAreaOutlineView(outline, parent), session_(&session) {
    connect(&session, &CropSession::draftChanged, this, &KeptAreaDraftOutline::follow);
    connect(&session, &CropSession::turnChanged, this, &KeptAreaDraftOutline::follow);
    // Picks up the frame size at once; the request stays empty until `setBaseRequest` supplies
    // one.
    follow();
}

void KeptAreaDraftOutline::setBaseRequest(const std::optional<KeptAreaOutline::Request>& request) {
    base_ = request;
    follow();
}

std::optional<KeptAreaOutline::Request> KeptAreaDraftOutline::draftRequest(
    const std::optional<KeptAreaOutline::Request>& request, const CropRect& draft) {
    if (!request) return std::nullopt;
    // Works on a copy, so the base request keeps its own crop for later drafts.
    KeptAreaOutline::Request result = *request;
    result.crop = draft;
    return result;
}

void KeptAreaDraftOutline::follow() {
    // The `QPointer` turns null once the session is destroyed.
    if (!session_) return;
    setImageSize(session_->frameSize());
    // `setRequest` ignores an equal value, so a signal that changes nothing does not restart the
    // pause.
    setRequest(draftRequest(base_, session_->draft()));
}

}  // namespace velnor::app
