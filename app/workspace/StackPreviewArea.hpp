#pragma once
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <optional>

#include "app/stacking/KeptAreaOutline.hpp"
#include "app/review/LivePictureView.hpp"

class QLabel;

namespace velnor::app {

class ActivitySpinner;
class CropEditor;
class CropSession;
class KeptAreaDraftOutline;
class KeptAreaOutlineView;
class StackModel;

/// The kept-area request for what the stacking model shows now, or nothing
/// when no outline applies (see `KeptAreaOutline::Request::showing`).
std::optional<KeptAreaOutline::Request> keptAreaRequest(StackModel& model);

/// The picture region of the stacking centre: the live picture while a stack
/// runs; otherwise the chosen frame's preview fitted 16 points inside the
/// region with the stack crop shaded outside and the dashed kept area over
/// it, or the crop editor (with the kept area of the draft) while the stack
/// crop is edited; without a picture a placeholder says why. Everything
/// follows the stacking model's signals.
class StackPreviewArea : public QWidget {
    Q_OBJECT
public:
    /// What fills the region.
    enum class Content { livePicture, framePreview, cropEditor, placeholder };

    /// Space between the region's edges and the fitted preview.
    static constexpr double clearance = 16;

    /// `model` must outlive the area; `liveClock` drives the live picture's animations (tests).
    explicit StackPreviewArea(StackModel& model, QWidget* parent = nullptr,
                              LivePictureView::SecondsClock liveClock = {});
    ~StackPreviewArea() override;

    Content content() const { return content_; }
    /// A live picture or a frame preview is there to show.
    bool showsImage() const;
    /// Where the preview is drawn (empty without one).
    QRectF fit() const;
    /// The crop outline's rectangle in view points, when it is drawn.
    std::optional<QRectF> cropOutlineRect() const;

    LivePictureView* liveView() const { return live_; }
    KeptAreaOutlineView* outlineView() const { return outline_; }
    CropEditor* cropEditor() const { return editor_; }
    KeptAreaDraftOutline* draftOutline() const { return draft_; }
    QLabel* placeholderLabel() const { return placeholderText_; }
    /// Whether the placeholder shows the spinner (else its symbol).
    bool placeholderSpinning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void refreshPlaceholder();
    void syncEditor(bool wanted);
    void dropEditor();
    void layoutChildren();
    void surveyIfDue(bool requestExists);

    StackModel& model_;
    LivePictureView::SecondsClock liveClock_;
    Content content_ = Content::placeholder;
    LivePictureView* live_ = nullptr;
    KeptAreaOutlineView* outline_ = nullptr;
    CropEditor* editor_ = nullptr;
    QPointer<CropSession> editedSession_;
    KeptAreaDraftOutline* draft_ = nullptr;
    QWidget* placeholder_ = nullptr;
    ActivitySpinner* spinner_ = nullptr;
    QLabel* placeholderIcon_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    /// Whether an outline request existed when the survey was last asked for.
    std::optional<bool> surveyedFor_;
};

}  // namespace velnor::app
