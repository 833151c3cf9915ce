/*
 * Shows one of four contents in the picture region and keeps it in step with the stacking model.
 * Model signals lead to refresh(), which picks the content, creates or drops the live view and the
 * crop editor, updates the outline and placeholder, and lays the children out. The framed preview
 * and its crop outline are painted by the area itself; the rest is drawn by child widgets. While
 * the area is visible, refresh() also requests a kept-area survey when the presence of an outline
 * request has changed.
 */
#include "app/workspace/StackPreviewArea.hpp"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/canvas/CanvasModeBar.hpp"
#include "app/canvas/CropEditor.hpp"
#include "app/ground/CropMath.hpp"
#include "app/canvas/CropOverlay.hpp"
#include "app/document/CropSession.hpp"
#include "app/canvas/KeptAreaOutlineView.hpp"
#include "app/kit/ActivitySpinner.hpp"
#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackInspectorView.hpp"

namespace velnor::app {

namespace {

constexpr int kLargeSymbol = 32;

// Taken from the preview's recorded width and height, not from its image's own size. The crop is
// mapped to the view with this size, so both must use the same units.
QSizeF fullFrameSize(const StackPreview& preview) {
    return QSizeF(static_cast<double>(preview.width), static_cast<double>(preview.height));
}

}  // namespace

// Without a shown preview the request gets no URL and a size of 0 by 0; a crop is passed only
// while cropping is enabled.
std::optional<KeptAreaOutline::Request> keptAreaRequest(StackModel& model) {
    const auto& shown = model.previews().shown();
    return KeptAreaOutline::Request::showing(
        model.autoCrop(), model.phase().isRunning(), model.mosaic().has_value(), model.previewIsCroppable(),
        shown ? std::optional(shown->url) : std::nullopt, shown ? shown->width : 0, shown ? shown->height : 0,
        model.frames(), model.cropEnabled() ? std::optional(model.crop()) : std::nullopt, model.autoCropCoverage());
}

StackPreviewArea::StackPreviewArea(StackModel& model, QWidget* parent, LivePictureView::SecondsClock liveClock)
    : QWidget(parent), model_(model), liveClock_(std::move(liveClock)) {
    setObjectName("stackPreviewArea");

    outline_ = new KeptAreaOutlineView(model_.keptArea(), this);
    outline_->hide();

    placeholder_ = new QWidget(this);
    auto* column = new QVBoxLayout(placeholder_);
    column->setSpacing(8);
    column->addStretch(1);
    spinner_ = new ActivitySpinner(placeholder_);
    spinner_->setAccessibleName(QStringLiteral("Loading the preview"));
    placeholderIcon_ = new QLabel(placeholder_);
    // A pixmap has fixed colours, so the symbol is drawn in a callback that reads the label's
    // palette and pixel ratio each time it runs.
    Panel::followPalette(placeholderIcon_, [icon = placeholderIcon_] {
        icon->setPixmap(
            symbolPixmap(QStringLiteral("photo"), kLargeSymbol, Panel::tertiary(icon->palette()), icon->devicePixelRatioF()));
    });
    placeholderText_ = new QLabel(placeholder_);
    placeholderText_->setFont(Panel::captionFont());
    // The text may contain a file name; plain text keeps a name such as "<b>1" from being read as
    // markup.
    placeholderText_->setTextFormat(Qt::PlainText);
    placeholderText_->setWordWrap(true);
    placeholderText_->setAlignment(Qt::AlignCenter);
    Panel::setTone(placeholderText_, Panel::Tone::secondary);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    column->addWidget(placeholderIcon_, 0, Qt::AlignHCenter);
    column->addWidget(placeholderText_);
    column->addStretch(1);

    // One change in the model may emit several of these signals, so refresh() must give the same
    // result when it runs repeatedly.
    const auto refreshLater = [this] { refresh(); };
    for (auto signal : {&StackModel::livePictureChanged, &StackModel::framesChanged, &StackModel::previewURLChanged,
                        &StackModel::cropSessionChanged, &StackModel::cropEnabledChanged, &StackModel::cropChanged,
                        &StackModel::phaseChanged, &StackModel::autoCropChanged, &StackModel::autoCropCoverageChanged,
                        &StackModel::mosaicChanged})
        connect(&model_, signal, this, refreshLater);
    // An emptied workspace forgot its survey: the next request asks for a new one,
    // even when the workspace before it also had an outline.
    connect(&model_, &StackModel::workspaceReset, this, [this] {
        surveyedFor_.reset();
        refresh();
    });
    connect(&model_.previews(), &FramePreviews::shownChanged, this, refreshLater);
    connect(&model_.previews(), &FramePreviews::isLoadingChanged, this, refreshLater);
    refresh();
}

StackPreviewArea::~StackPreviewArea() = default;

bool StackPreviewArea::showsImage() const {
    return model_.livePicture().has_value() || model_.previews().shown().has_value();
}

QRectF StackPreviewArea::fit() const {
    const auto& shown = model_.previews().shown();
    if (!shown) return {};
    // The clearance applies on each side: a region of 832 by 632 leaves 800 by 600 for the
    // picture.
    return CropMath::fitRect(fullFrameSize(*shown), QSizeF(size()), clearance);
}

std::optional<QRectF> StackPreviewArea::cropOutlineRect() const {
    // This test also guards the dereference below: refresh() chooses framePreview only when a
    // preview is shown.
    if (content_ != Content::framePreview) return std::nullopt;
    if (!model_.previewIsCroppable() || !model_.cropEnabled() || model_.phase().isRunning()) return std::nullopt;
    return CropMath::viewRect(model_.crop(), fullFrameSize(*model_.previews().shown()), fit());
}

// isHidden() reports the spinner's own flag, so the answer holds even while the placeholder or the
// window is not on screen; isVisible() would then be false.
bool StackPreviewArea::placeholderSpinning() const { return !spinner_->isHidden(); }

void StackPreviewArea::refresh() {
    const auto& live = model_.livePicture();
    const auto& shown = model_.previews().shown();
    const auto request = keptAreaRequest(model_);

    // A live picture wins over everything. If a crop session exists while one is present, the
    // content is still livePicture and syncEditor(false) below drops the editor.
    if (live) content_ = Content::livePicture;
    else if (shown) content_ = model_.cropSession() ? Content::cropEditor : Content::framePreview;
    else content_ = Content::placeholder;

    // A new run starts on a fresh live view, so its first picture does not
    // cross-fade from the last picture of the run before.
    if (live) {
        if (!live_) {
            live_ = new LivePictureView(this, liveClock_);
            live_->setObjectName("livePicture");
            // LivePictureView has its own show() taking a picture, which hides the inherited one,
            // hence the qualified call. A child made after its parent is on screen stays hidden
            // until shown.
            live_->QWidget::show();
        }
        live_->show(*live);
    } else if (live_) {
        delete live_;
        live_ = nullptr;
    }

    // Must run before the base request is set, because it may create or clear draft_.
    syncEditor(content_ == Content::cropEditor);
    if (draft_) draft_->setBaseRequest(request);

    outline_->setRequest(request);
    outline_->setImageSize(shown ? fullFrameSize(*shown) : QSizeF());
    // Hidden in the crop editor, where draft_ draws the kept area instead.
    outline_->setVisible(content_ == Content::framePreview);

    placeholder_->setVisible(content_ == Content::placeholder);
    if (content_ == Content::placeholder) refreshPlaceholder();

    // Comes after the views were created or dropped, so a new one gets its geometry in the same
    // pass.
    layoutChildren();
    if (isVisible()) surveyIfDue(request.has_value());
    update();
}

// The cases go from specific to general: still loading, a chosen frame without a preview, no light
// frames at all, and finally light frames of which none is chosen.
void StackPreviewArea::refreshPlaceholder() {
    const bool loading = model_.previews().isLoading();
    spinner_->setVisible(loading);
    placeholderIcon_->setVisible(!loading);
    QString text;
    if (loading) {
        text = QStringLiteral("Loading the preview");
    } else if (const auto frame = model_.previewFrame()) {
        text = QString::fromStdString(Strings::Stack::noPreviewFor(frame->url.filename().string()));
    } else if (model_.frames(FrameKind::light).empty()) {
        text = QStringLiteral("Add light frames to see a preview");
    } else {
        text = QStringLiteral("No light frame to preview. Check a light frame in the list to see it here.");
    }
    placeholderText_->setText(text);
}

void StackPreviewArea::syncEditor(bool wanted) {
    CropSession* session = model_.cropSession();
    // editedSession_ becomes null when its session is destroyed, so a new session never matches
    // it, even at the same address. The old editor goes before another is built.
    if (!wanted || !session || session != editedSession_) dropEditor();
    if (!wanted || !session) return;
    const StackPreview& shown = *model_.previews().shown();
    if (editor_) {
        // The same session keeps its editor and only the picture is replaced, so a preview that
        // changes does not restart the editing.
        editor_->setImage(shown.image, fullFrameSize(shown), model_.previewIsCroppable());
        return;
    }
    editedSession_ = session;
    editor_ = new CropEditor(shown.image, fullFrameSize(shown), model_.previewIsCroppable(), session, false, this);
    editor_->setObjectName("stackCropEditor");
    connect(editor_, &CropEditor::cancelled, this, [this] { model_.cancelCropEditing(); });
    connect(editor_, &CropEditor::done, this, [this] { model_.finishCropEditing(); });
    // The draft is a child of the editor and is deleted with it. It lies under the mode bar so
    // that the bar stays uncovered.
    draft_ = new KeptAreaDraftOutline(*session, model_.keptArea(), editor_);
    draft_->stackUnder(editor_->bar());
    // The pointers are tested because dropEditor() clears them at once, while the old editor and
    // draft live on until the event loop deletes them.
    connect(editor_, &CropEditor::fitChanged, draft_, [this] {
        if (editor_ && draft_) draft_->setFit(editor_->fit());
    });
    editor_->show();
    draft_->show();
}

void StackPreviewArea::dropEditor() {
    if (!editor_) return;
    // The editor may be inside its own Done or Cancel handler, and its session
    // may be gone already: hide it now, so it never draws again, and delete it
    // once control is back in the event loop.
    editor_->hide();
    editor_->deleteLater();
    editor_ = nullptr;
    draft_ = nullptr;
    editedSession_ = nullptr;
}

void StackPreviewArea::layoutChildren() {
    const QRect area = rect();
    if (live_) {
        live_->setGeometry(area);
        live_->raise();
    }
    outline_->setGeometry(area);
    outline_->setFit(fit());
    placeholder_->setGeometry(area);
    if (editor_) {
        editor_->setGeometry(area);
        // The draft's parent is the editor, so it takes the editor's own rect, which starts at
        // 0,0, not the area's coordinates.
        draft_->setGeometry(editor_->rect());
        draft_->setFit(editor_->fit());
    }
}

void StackPreviewArea::surveyIfDue(bool requestExists) {
    // An empty surveyedFor_ equals neither true nor false, so the first call always asks. After
    // that, false then true asks again, while true then true does not.
    if (surveyedFor_ == requestExists) return;
    surveyedFor_ = requestExists;
    // Asked for after this round of signals, never from inside one.
    QMetaObject::invokeMethod(this, [this] { model_.surveyForKeptArea(); }, Qt::QueuedConnection);
}

void StackPreviewArea::paintEvent(QPaintEvent*) {
    if (!showsImage()) return;
    QPainter painter(this);
    painter.fillRect(rect(), Panel::imageSurround());
    // For the live picture and the crop editor only the surround is filled here; their widgets
    // draw above it.
    if (content_ != Content::framePreview) return;
    const StackPreview& shown = *model_.previews().shown();
    const QRectF f = fit();
    // The fit can be empty when the region is too small to hold a picture inside its clearance.
    if (f.isEmpty()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(f, shown.image);
    if (const auto crop = cropOutlineRect()) CropOutline::paint(painter, *crop, f);
}

void StackPreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

void StackPreviewArea::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // refresh() skips the survey while the area is hidden, so a request that appeared meanwhile is
    // handled here.
    surveyIfDue(keptAreaRequest(model_).has_value());
}

void StackPreviewArea::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Forgetting the last state makes the next showEvent() ask for a survey again, even if the
    // request has not changed.
    surveyedFor_.reset();
}

}  // namespace velnor::app
