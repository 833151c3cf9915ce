#pragma once
#include <QMetaObject>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <optional>

#include "app/stacking/KeptAreaOutline.hpp"

namespace velnor::app {

class CropSession;

/// Draws the kept-area outline of the frame on screen as a dashed line (white
/// at 90 %, 1 point, 4 on and 3 off), clipped to the picture's rectangle, and
/// keeps it current: once the request has stayed the same for 0.15 s it runs
/// `KeptAreaOutline::update` with it. A change of request, or the view leaving
/// the screen, cancels the update it started. Corners that belong to another
/// frame than the request's are never drawn. Takes no pointer input.
class KeptAreaOutlineView : public QWidget {
    Q_OBJECT
public:
    /// How long a request must stay the same before the outline is updated, ms.
    static constexpr int updatePauseMs = 150;

    /// `outline` must outlive the view.
    explicit KeptAreaOutlineView(KeptAreaOutline& outline, QWidget* parent = nullptr);
    ~KeptAreaOutlineView() override;

    /// What the outline should describe now; nothing when no outline applies.
    /// A different value restarts the pause (and cancels the running update).
    void setRequest(const std::optional<KeptAreaOutline::Request>& request);
    /// The full size in pixels of the frame on screen.
    void setImageSize(QSizeF size);
    /// Where that frame is drawn, in the view's coordinates.
    void setFit(const QRectF& fit);

    const std::optional<KeptAreaOutline::Request>& request() const { return request_; }
    QSizeF imageSize() const { return imageSize_; }
    QRectF fit() const { return fit_; }
    /// Whether an update waits for the pause to end.
    bool updatePending() const { return pause_.isActive(); }

    /// The closed outline in view points, or an empty path when no outline
    /// applies to the frame on screen.
    static QPainterPath path(const std::optional<KeptAreaOutline::Shown>& shown,
                             const std::optional<KeptAreaOutline::Request>& request, QSizeF imageSize,
                             const QRectF& fit);
    /// The path this view draws now.
    QPainterPath path() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void restart();
    void stop();
    void runUpdate();

    KeptAreaOutline& outline_;
    std::optional<KeptAreaOutline::Request> request_;
    QSizeF imageSize_;
    QRectF fit_;
    QTimer pause_;
    /// An update this view started is still running.
    bool updating_ = false;
};

/// The kept-area outline while the stack crop is being edited: the request
/// with the session's draft as its crop (whether or not the crop was on
/// before), over the crop editor's picture. It follows the draft by itself;
/// the owner places it and sets the fit rectangle of the editor.
class KeptAreaDraftOutline : public KeptAreaOutlineView {
    Q_OBJECT
public:
    /// `session` and `outline` must outlive the view.
    KeptAreaDraftOutline(CropSession& session, KeptAreaOutline& outline, QWidget* parent = nullptr);

    /// The stacking model's request, holding the stack crop of before the edit.
    void setBaseRequest(const std::optional<KeptAreaOutline::Request>& request);

    /// `request` with `draft` as its crop; nothing without a request.
    static std::optional<KeptAreaOutline::Request> draftRequest(
        const std::optional<KeptAreaOutline::Request>& request, const CropRect& draft);

private:
    void follow();

    QPointer<CropSession> session_;
    std::optional<KeptAreaOutline::Request> base_;
};

}  // namespace velnor::app
