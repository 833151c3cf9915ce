/*
 * Shows the main picture pane and decides from the model's state what it holds.
 * PreviewArea::refresh() answers the connected model signals, picks the centre, the picture layer
 * and the status layer, and then calls layoutChildren(), which places the overlapping children by
 * hand. User actions go back as calls on AppModel. RenderingSign delays and fades the busy sign so
 * that short renders show nothing, and NavigatorOverlay maps between its thumbnail and the
 * canvas's visible area. The crop and sky editors are created on demand and removed when no longer
 * wanted.
 */
#include "app/canvas/PreviewArea.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>

#include "app/canvas/CropEditor.hpp"
#include "app/document/CropSession.hpp"
#include "app/canvas/ImageLayerView.hpp"
#include "app/canvas/OverlayBars.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/canvas/SkySampleEditor.hpp"
#include "app/canvas/ZoomableCanvas.hpp"
#include "app/kit/Panel.hpp"
#include "app/model/AppModel.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/kit/ActivitySpinner.hpp"
#include "core/project/ProjectPackage.hpp"

namespace velnor::app {

namespace {

// Must match the maximum width bannerChrome() sets on the bars: Qt clamps the geometry to that
// maximum, so a larger value here would place a wide bar off centre.
constexpr int kBannerMaxWidth = 560;
constexpr int kPlacardMaxWidth = 420;
constexpr int kPlacardPadding = 20;
constexpr int kLargeSymbol = 28;

// FailureBar::setFailure() holds the same sentence in its own literal; a change of wording has to
// be made in both.
const char* const kToolMissingSentence = "This step needs the RC-Astro command-line tool, and it was not found.";
/// The web domain of the RC-Astro tools' maker, as the library's own message names it.
const char* const kToolMakerDomain = "rc-astro.com";

void setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    Panel::setTone(label, Panel::Tone::secondary);
    return label;
}

/// Places a floating bar: at most `maxWidth` wide and never wider than the room
/// left by the insets, at its content's height.
void placeBar(QWidget* bar, int x, int y, int room, int maxWidth) {
    // With a hint of 700, a limit of 560 and room for 400 the bar is 400 wide; negative room in a
    // tiny pane gives 0.
    const int width = std::max(0, std::min({bar->sizeHint().width(), maxWidth, room}));
    // A wrapping label gets taller as it gets narrower, so the height is asked for the final
    // width. No layout manages these bars, so nothing else would do it.
    const int height = bar->hasHeightForWidth() ? bar->heightForWidth(width) : bar->sizeHint().height();
    bar->setGeometry(x, y, width, std::max(height, bar->minimumSizeHint().height()));
}

}  // namespace

// RenderingSign -------------------------------------------------------------

RenderingSign::RenderingSign(QWidget* parent) : QWidget(parent) {
    setObjectName("renderingSign");
    // Clicks and drags pass through to the picture below, since even the fully clear sign is a
    // shown widget.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* badge = new OverlayBarFrame(OverlayBarFrame::Style::badge, this);
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    auto* spinner = new ActivitySpinner(badge);
    spinner->setFixedSize(12, 12);
    QPalette light = spinner->palette();
    light.setColor(QPalette::WindowText, Qt::white);
    spinner->setPalette(light);
    auto* text = new QLabel(QStringLiteral("Rendering…"), badge);
    text->setFont(Panel::captionFont());
    setColor(text, Qt::white);
    row->addWidget(spinner);
    row->addWidget(text);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(badge);

    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0);
    setGraphicsEffect(effect_);
    fade_ = new QPropertyAnimation(effect_, "opacity", this);
    // Also arrives at the end of a fade-in, and when a sign was switched on again during its
    // fade-out, so shown_ decides whether to hide.
    connect(fade_, &QPropertyAnimation::finished, this, [this] {
        if (!shown_) hide();
    });
    delay_.setSingleShot(true);
    delay_.setInterval(delayMs);
    connect(&delay_, &QTimer::timeout, this, [this] {
        fade_->setEasingCurve(QEasingCurve::InQuad);
        fadeTo(1, fadeInMs);
    });
    hide();
}

void RenderingSign::setShown(bool shown) {
    // refresh() may pass the same value many times; the early return keeps those calls from
    // restarting the delay or the fade.
    if (shown == shown_) return;
    shown_ = shown;
    if (shown) {
        // Visible but clear while the delay runs; a render that ends first never shows it.
        show();
        delay_.start();
    } else {
        // Stopping the delay cancels a fade-in that has not begun; a sign still at opacity 0 is
        // then hidden at once by fadeTo().
        delay_.stop();
        fade_->setEasingCurve(QEasingCurve::OutQuad);
        fadeTo(0, fadeOutMs);
    }
}

double RenderingSign::opacity() const { return effect_->opacity(); }

void RenderingSign::fadeTo(double target, int milliseconds) {
    // The running fade is stopped first so that two do not compete, and the new one begins at the
    // current opacity: switched off at 0.4, the sign fades from 0.4 to 0 without a jump.
    fade_->stop();
    // No animation runs in this case, so the finished signal does not come and the hiding has to
    // happen here.
    if (effect_->opacity() == target) {
        if (!shown_) hide();
        return;
    }
    fade_->setDuration(milliseconds);
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(target);
    fade_->start();
}

// NavigatorOverlay ----------------------------------------------------------

NavigatorOverlay::NavigatorOverlay(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("navigator");
    setToolTip(QStringLiteral("Drag to move the view"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.33));
    setGraphicsEffect(shadow);
}

double NavigatorOverlay::thumbnailHeight(std::int64_t imageWidth, std::int64_t imageHeight) {
    if (imageWidth < 1) return 0;
    // A 6000 by 4000 image gives two thirds of thumbnailWidth.
    return thumbnailWidth * static_cast<double>(imageHeight) / static_cast<double>(imageWidth);
}

// Turns the visible part, given as fractions of the image, into thumbnail pixels. The frame is at
// least 6 pixels on a side where the thumbnail allows it and keeps a margin of 1. With height 100,
// a visible height of 0.02 at top 0.98 gives a frame 6 high, moved up from 98 to 93.
QRectF NavigatorOverlay::frameRect(const QRectF& visible, double height) {
    const double fw = std::min(std::max(visible.width() * thumbnailWidth, 6.0), thumbnailWidth - 2);
    // The outer min wins in a very flat thumbnail: at height 5 the frame is 3 high and y is 1.
    // std::clamp would be undefined there, as its lower bound would exceed the upper.
    const double fh = std::min(std::max(visible.height() * height, 6.0), height - 2);
    const double x = std::min(std::max(visible.left() * thumbnailWidth, 1.0), thumbnailWidth - 1 - fw);
    const double y = std::min(std::max(visible.top() * height, 1.0), height - 1 - fh);
    return {x, y, fw, fh};
}

// True while the image is not wholly in view and there is something to draw. visibleFrame()
// dereferences visibleUnit() on the strength of this check, so the condition on it must stay.
bool NavigatorOverlay::applies() const {
    const CanvasState& state = model_.canvas();
    return !state.wholeImageVisible() && state.visibleUnit() && !model_.fitImage().isNull() &&
           model_.imageWidth() >= 1;
}

QRectF NavigatorOverlay::visibleFrame() const {
    if (!applies()) return {};
    return frameRect(*model_.canvas().visibleUnit(), thumbnailHeight(model_.imageWidth(), model_.imageHeight()));
}

void NavigatorOverlay::refresh() {
    const bool drawn = applies();
    if (drawn) {
        const double height = thumbnailHeight(model_.imageWidth(), model_.imageHeight());
        const QSize size(static_cast<int>(thumbnailWidth), static_cast<int>(std::ceil(height)));
        if (this->size() != size) resize(size);
    }
    // This looks at the model alone; PreviewArea::refresh() narrows it further to the times when
    // the canvas is on show.
    setVisible(drawn);
    update();
}

void NavigatorOverlay::paintEvent(QPaintEvent*) {
    if (!applies()) return;
    const double height = thumbnailHeight(model_.imageWidth(), model_.imageHeight());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, thumbnailWidth, height), 4, 4);
    painter.save();
    painter.setClipPath(shape);
    painter.drawImage(QRectF(0, 0, thumbnailWidth, height), model_.fitImage());
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(visibleFrame().adjusted(0.5, 0.5, -0.5, -0.5));
    // The clip follows the same path as the outline and would cut off the outer half of the line
    // at the corners, so it is lifted first.
    painter.restore();
    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.5), 1));
    painter.drawPath(shape);
}

// Inverse of the drawing: a point in thumbnail pixels becomes fractions of the image, so the
// middle gives (0.5, 0.5). A drag that leaves the thumbnail yields values below 0 or above 1,
// which are passed on as they are.
void NavigatorOverlay::scrollTo(QPointF at) {
    const double height = thumbnailHeight(model_.imageWidth(), model_.imageHeight());
    if (!(height > 0)) return;
    if (const auto& scroll = model_.canvas().scrollToUnitPoint) scroll(QPointF(at.x() / thumbnailWidth, at.y() / height));
}

void NavigatorOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    scrollTo(event->position());
    event->accept();
}

void NavigatorOverlay::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    scrollTo(event->position());
    event->accept();
}

// PreviewArea ---------------------------------------------------------------

int PreviewArea::pixelLongEdge(QSizeF size, double scale) {
    const double edge = std::max(size.width(), size.height()) * scale;
    if (!std::isfinite(edge) || edge <= 0) return 0;
    // The cap keeps the value inside the range of int before the cast.
    return static_cast<int>(std::min(edge, 1.0e9));
}

std::optional<std::filesystem::path> PreviewArea::droppedDocument(const QMimeData& data) {
    if (!data.hasUrls()) return std::nullopt;
    // Just the first of several dropped files counts; a remote address in that place rejects the
    // drop even if a local file follows.
    const auto urls = data.urls();
    if (urls.isEmpty()) return std::nullopt;
    const QUrl& first = urls.front();
    if (!first.isLocalFile()) return std::nullopt;
    const QString local = first.toLocalFile();
    if (local.isEmpty()) return std::nullopt;
    std::filesystem::path path(local.toStdString());
    while (!path.empty() && !path.has_filename()) path = path.parent_path();  // "M31.velnor/" names the package
    // Lower case makes the match ignore case, so "Master.TIFF" is taken. The contents are not
    // looked at here.
    const QString extension = QString::fromStdString(path.extension().string()).toLower();
    if (extension == QStringLiteral(".tif") || extension == QStringLiteral(".tiff") ||
        extension == QStringLiteral(".") + QString::fromUtf8(ProjectPackage::pathExtension.data(),
                                                             static_cast<int>(ProjectPackage::pathExtension.size())))
        return path;
    return std::nullopt;
}

PreviewArea::PreviewArea(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("previewArea");
    setAcceptDrops(true);

    // The empty placard.
    emptyPlacard_ = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(emptyPlacard_);
    emptyColumn->setSpacing(12);
    emptyColumn->addStretch(1);
    placardText_ = secondaryText(QStringLiteral("Open a stacked master TIFF to begin tuning."), emptyPlacard_);
    open_ = new QPushButton(QStringLiteral("Open…"), emptyPlacard_);
    emptyColumn->addWidget(placardText_, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(open_, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    connect(open_, &QPushButton::clicked, this, [this] { model_.presentOpenPanel(); });

    // Reading the master.
    loading_ = new QWidget(this);
    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->setSpacing(8);
    loadingColumn->addStretch(1);
    loadingSpinner_ = new ActivitySpinner(loading_);
    loadingSpinner_->setAccessibleName(QStringLiteral("Reading master…"));
    loadingText_ = new QLabel(QStringLiteral("Reading master…"), loading_);
    loadingColumn->addWidget(loadingSpinner_, 0, Qt::AlignHCenter);
    loadingColumn->addWidget(loadingText_, 0, Qt::AlignHCenter);
    loadingColumn->addStretch(1);

    // A failure before any picture exists.
    failurePlacard_ = new QWidget(this);
    auto* failureColumn = new QVBoxLayout(failurePlacard_);
    failureColumn->setContentsMargins(kPlacardPadding, kPlacardPadding, kPlacardPadding, kPlacardPadding);
    failureColumn->setSpacing(12);
    failureColumn->addStretch(1);
    auto* triangle = new QLabel(failurePlacard_);
    Panel::followPalette(triangle, [triangle] {
        triangle->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), kLargeSymbol,
                                         Panel::secondary(triangle->palette()), triangle->devicePixelRatioF()));
    });
    failureText_ = secondaryText(QString(), failurePlacard_);
    failureText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    locate_ = new QPushButton(QStringLiteral("Locate rc-astro…"), failurePlacard_);
    locateCaption_ = new QLabel(QStringLiteral("Install the standalone RC-Astro tools from %1, or point Velnor at "
                                               "your copy.")
                                    .arg(QString::fromUtf8(kToolMakerDomain)),
                                failurePlacard_);
    locateCaption_->setFont(Panel::captionFont());
    locateCaption_->setWordWrap(true);
    locateCaption_->setAlignment(Qt::AlignCenter);
    Panel::setTone(locateCaption_, Panel::Tone::tertiary);
    failureColumn->addWidget(triangle, 0, Qt::AlignHCenter);
    failureColumn->addWidget(failureText_);
    failureColumn->addWidget(locate_, 0, Qt::AlignHCenter);
    // A development that failed or was stopped with no picture to show yet is developed again from here.
    placardRetry_ = new QPushButton(QStringLiteral("Try Again"), failurePlacard_);
    failureColumn->addWidget(placardRetry_, 0, Qt::AlignHCenter);
    connect(placardRetry_, &QPushButton::clicked, this, [this] { model_.retryChain(); });
    failureColumn->addWidget(locateCaption_);
    failureColumn->addStretch(1);
    connect(locate_, &QPushButton::clicked, this, [this] { model_.presentStarlessToolPanel(); });

    // The picture surface.
    canvas_ = new ZoomableCanvas(model_, QSize(), this);
    plain_ = new ImageLayerView(this);
    navigator_ = new NavigatorOverlay(model_, this);
    progress_ = new ChainProgressBar(this);
    // One bar serves both the chain and a process request, and its stop goes to cancelChain() in
    // either case.
    progress_->setCancel([this] { model_.cancelChain(); });
    sign_ = new RenderingSign(this);
    failureBar_ = new FailureBar(this);
    failureBar_->setRetry([this] { model_.retryChain(); });
    failureBar_->setLocateTool([this] { model_.presentStarlessToolPanel(); });
    exclusion_ = new ExclusionBar(this);
    // The review of the master the banner is about, whatever the stacking workspace holds.
    exclusion_->setReview([this] {
        // The banner may be gone by the time of the click, in which case the review is requested
        // without a particular master.
        const auto& banner = model_.exclusionBanner();
        model_.reviewExclusions(banner ? std::optional(banner->master) : std::nullopt);
    });
    exclusion_->setDismiss([this] { model_.setExclusionBanner(std::nullopt); });
    for (QWidget* layer : {static_cast<QWidget*>(canvas_), static_cast<QWidget*>(plain_),
                           static_cast<QWidget*>(navigator_), static_cast<QWidget*>(progress_),
                           static_cast<QWidget*>(failureBar_), static_cast<QWidget*>(exclusion_)})
        layer->hide();

    // Despite the name, refresh() is not queued: with both objects in one thread it runs directly
    // inside the signal, possibly while an editor's own handler is on the stack. It also has to
    // cope with being called when nothing it shows has changed.
    const auto refreshLater = [this] { refresh(); };
    for (auto signal : {&AppModel::phaseChanged, &AppModel::fitImageChanged, &AppModel::cropSessionChanged,
                        &AppModel::skyMaskSessionChanged, &AppModel::imageWidthChanged, &AppModel::imageHeightChanged,
                        &AppModel::tileImageChanged, &AppModel::tileRectChanged, &AppModel::exclusionBannerChanged,
                        &AppModel::documentChanged, &AppModel::processRequestChanged, &AppModel::isRenderingChanged,
                        &AppModel::chainProgressChanged, &AppModel::loadedMasterSizeChanged,
                        &AppModel::recipeChanged, &AppModel::skySampleReportChanged})
        connect(&model_, signal, this, refreshLater);
    // The navigator comes and goes with the canvas's viewport.
    connect(&model_.canvas(), &CanvasState::wholeImageVisibleChanged, this, refreshLater);
    connect(&model_.canvas(), &CanvasState::visibleUnitChanged, this, refreshLater);
    refresh();
}

PreviewArea::~PreviewArea() = default;

void PreviewArea::refresh() {
    const AppModel::Phase& phase = model_.phase();
    const bool hasPicture = !model_.fitImage().isNull();
    switch (phase.kind) {
        case AppModel::Phase::Kind::empty: centre_ = Centre::emptyPlacard; break;
        case AppModel::Phase::Kind::loading: centre_ = Centre::loading; break;
        // A failure with a picture keeps the picture and is reported in the failure bar; without
        // one the placard takes the centre.
        case AppModel::Phase::Kind::failed: centre_ = hasPicture ? Centre::surface : Centre::failurePlacard; break;
        case AppModel::Phase::Kind::running:
        case AppModel::Phase::Kind::ready: centre_ = Centre::surface; break;
    }
    const bool surface = centre_ == Centre::surface;
    emptyPlacard_->setVisible(centre_ == Centre::emptyPlacard);
    loading_->setVisible(centre_ == Centre::loading);
    failurePlacard_->setVisible(centre_ == Centre::failurePlacard);
    if (centre_ == Centre::failurePlacard) {
        failureText_->setText(phase.toolMissing ? QString::fromUtf8(kToolMissingSentence)
                                                : QString::fromStdString(phase.text));
        locate_->setVisible(phase.toolMissing);
        locateCaption_->setVisible(phase.toolMissing);
        // Trying again does not bring a missing tool, so the "Locate" and "Try Again" buttons are
        // never offered together.
        placardRetry_->setVisible(!phase.toolMissing && model_.isDocumentOpen());
    }

    // The picture layer, first match wins.
    if (model_.cropSession() && hasPicture) picture_ = Picture::cropEditor;
    else if (model_.skyMaskSession()) picture_ = Picture::skySampleEditor;
    else if (hasPicture && model_.imageWidth() != 0) picture_ = Picture::canvas;
    else if (hasPicture) picture_ = Picture::plainPicture;
    else picture_ = Picture::clear;

    // Both sync calls run on each refresh, also with false, because that is what removes an editor
    // that is no longer wanted.
    syncCropEditor(surface && picture_ == Picture::cropEditor);
    syncSkyEditor(surface && picture_ == Picture::skySampleEditor);
    const bool showsCanvas = surface && picture_ == Picture::canvas;
    if (showsCanvas) {
        canvas_->setImageSize(QSize(static_cast<int>(model_.imageWidth()), static_cast<int>(model_.imageHeight())));
        canvas_->setUnderlay(model_.fitImage());
        canvas_->setTile(model_.tileImage(), model_.tileRect());
    }
    canvas_->setVisible(showsCanvas);
    // Sets the size that layoutChildren() needs to put the navigator in the corner, so it has to
    // run before that call. The next line then hides it whenever the canvas is not on show.
    navigator_->refresh();
    navigator_->setVisible(showsCanvas && navigator_->applies());
    const bool showsPlain = surface && picture_ == Picture::plainPicture;
    plain_->setImage(showsPlain ? model_.fitImage() : QImage());
    plain_->setVisible(showsPlain);

    // The status layer, first match wins.
    if (phase.kind == AppModel::Phase::Kind::running) status_ = Status::chainProgress;
    else if (model_.processRequest()) status_ = Status::processProgress;
    else status_ = Status::renderingSign;
    if (surface && status_ == Status::chainProgress) {
        progress_->setStage(QString::fromStdString(phase.text));
        progress_->setProgress(model_.chainProgress());
        progress_->setStartedAt(std::nullopt);
    } else if (surface && status_ == Status::processProgress) {
        progress_->setStage(QString::fromStdString(model_.processRequest()->stage));
        progress_->setProgress(model_.processRequest()->progress);
        progress_->setStartedAt(std::nullopt);
    }
    // An open editor's Cancel owns Escape; the stop button stays clickable.
    progress_->setEscapeEnabled(!model_.cropSession() && !model_.skyMaskSession());
    // An export runs to its end: its progress offers no stop.
    progress_->setStoppable(model_.chainStoppable());
    progress_->setVisible(surface && status_ != Status::renderingSign);
    // The sign and the progress bar share the top left corner; the status choice makes sure that
    // at most one of them is switched on.
    if (surface && status_ == Status::renderingSign) sign_->setShown(model_.isRendering());
    else sign_->setShown(false);

    // The top centre: the failure bar over a kept picture, else the exclusion banner.
    const bool failedOverPicture = surface && phase.kind == AppModel::Phase::Kind::failed;
    if (failedOverPicture) failureBar_->setFailure(QString::fromStdString(phase.text), phase.toolMissing);
    failureBar_->setVisible(failedOverPicture);
    const auto banner = model_.visibleExclusionBanner();
    // A failure takes precedence over the exclusion banner, so the two never compete for the top
    // centre, and sky editing hides the banner.
    const bool showsBanner = surface && !failedOverPicture && banner && !model_.skyMaskSession();
    if (showsBanner) exclusion_->setText(*banner);
    exclusion_->setVisible(showsBanner);

    // Placement reads which children are hidden and how large their texts make them, so it follows
    // all the changes above.
    layoutChildren();
    update();
}

// Brings the editor in line with the model: retires it when it is unwanted or the session was
// replaced, then creates or updates one. The editor is given a raw session pointer, and
// editedCrop_ is the shared owner that keeps it valid.
void PreviewArea::syncCropEditor(bool wanted) {
    const std::shared_ptr<CropSession>& session = model_.cropSession();
    if (cropEditor_ && (!wanted || session != editedCrop_)) {
        // The editor may be inside its own Done or Cancel handler: hide it now
        // and delete it once control is back in the event loop, keeping its
        // session alive until then.
        cropEditor_->hide();
        // The captured pointer is released when the connection goes. QObject emits destroyed from
        // its base destructor, after CropEditor's own has run, so the session outlives the
        // editor's cleanup.
        QObject::connect(cropEditor_, &QObject::destroyed, this, [held = editedCrop_] { (void)held; });
        cropEditor_->deleteLater();
        cropEditor_ = nullptr;
        editedCrop_.reset();
    }
    if (!wanted) return;
    const QSizeF renderSize(static_cast<double>(model_.imageWidth()), static_cast<double>(model_.imageHeight()));
    if (cropEditor_) {
        // The same editor stays for the same session and just gets new picture data, so a refresh
        // in the middle of an edit does not rebuild it.
        cropEditor_->setImage(model_.fitImage(), renderSize, model_.showsWholeFrame());
        return;
    }
    editedCrop_ = session;
    cropEditor_ = new CropEditor(model_.fitImage(), renderSize, model_.showsWholeFrame(), session.get(), true, this);
    cropEditor_->setObjectName("cropEditor");
    connect(cropEditor_, &CropEditor::cancelled, this, [this] { model_.cancelCropEditing(); });
    connect(cropEditor_, &CropEditor::done, this, [this] { model_.finishCropEditing(); });
    cropEditor_->show();
}

void PreviewArea::syncSkyEditor(bool wanted) {
    // Unlike the crop editor, this one is not compared with a session: it is reused until it is
    // unwanted, and the refresh() at the end brings it up to date.
    if (skyEditor_ && !wanted) {
        skyEditor_->hide();
        skyEditor_->deleteLater();
        skyEditor_ = nullptr;
    }
    if (!wanted) return;
    if (!skyEditor_) {
        skyEditor_ = new SkySampleEditor(model_.skySampleHost(), Settings(), this);
        skyEditor_->setObjectName("skySampleEditor");
        skyEditor_->show();
    }
    skyEditor_->refresh();
}

// Runs after each refresh and each resize. The order matters: the editors first, then the progress
// bar, then the banners that must avoid it, and last the room left for the crop editor's picture.
void PreviewArea::layoutChildren() {
    const QRect area = rect();
    emptyPlacard_->setGeometry(area);
    loading_->setGeometry(area);
    const int placardWidth = std::min(area.width(), kPlacardMaxWidth);
    failurePlacard_->setGeometry((area.width() - placardWidth) / 2, 0, placardWidth, area.height());

    canvas_->setGeometry(area);
    plain_->setGeometry(area);
    if (cropEditor_) cropEditor_->setGeometry(area);
    if (skyEditor_) skyEditor_->setGeometry(area);

    if (!navigator_->isHidden()) {
        navigator_->move(area.width() - inset - navigator_->width(), area.height() - inset - navigator_->height());
        navigator_->raise();
    }

    // While the crop editor shows, bars that would cover its bar sit below it.
    const bool editing = cropEditor_ && !cropEditor_->isHidden();
    // The editor was just given the whole area, so coordinates inside it equal those of this
    // widget.
    const QRect editorBar = editing ? cropEditor_->barGeometry() : QRect();
    // QRect::bottom() is the last row inside, hence the + 1: a bar at y 10 with height 40 has
    // bottom 49, and the next free row is 50.
    const int belowBar = editing ? std::max(inset + editorBarClearance, editorBar.bottom() + 1 + barGap) : inset;
    // Applies while a crop session exists, even when its editor is not on show; belowBar is then
    // just inset and the fixed clearance decides.
    const int lowered = model_.cropSession() ? std::max(inset + editorBarClearance, belowBar) : inset;
    const int room = area.width() - 2 * inset;
    QRect status;  // the progress bar with its stop button, which nothing may cover
    if (!progress_->isHidden()) {
        // Process progress starts below the editor's bar; chain progress tries the top first and
        // moves down in the next step if it would touch that bar.
        placeBar(progress_, inset, status_ == Status::processProgress ? lowered : inset, room, room);
        if (editing && progress_->geometry().intersects(editorBar)) progress_->move(inset, belowBar);
        progress_->raise();
        status = progress_->geometry();
    }
    if (!sign_->isHidden()) {
        sign_->adjustSize();
        sign_->move(inset, inset);
        if (editing && sign_->geometry().intersects(editorBar)) sign_->move(inset, belowBar);
        sign_->raise();
    }
    // The first free row under the progress bar and the banners, or 0 when none of them shows.
    int lowest = status.isNull() ? 0 : status.bottom() + 1;
    for (QWidget* bar : {static_cast<QWidget*>(failureBar_), static_cast<QWidget*>(exclusion_)}) {
        if (bar->isHidden()) continue;
        // Repeats the width rule of placeBar(), because x is needed before the bar is placed; the
        // two must stay the same or the bar is off centre. A bar of 400 in an area of 1000 starts
        // at 300.
        const int width = std::min({bar->sizeHint().width(), kBannerMaxWidth, std::max(0, room)});
        const int x = (area.width() - width) / 2;
        placeBar(bar, x, bar == exclusion_ ? lowered : (editing ? belowBar : inset), room, kBannerMaxWidth);
        // In a narrow pane the centred banner would lie over the progress bar: it goes below.
        if (!status.isNull() && bar->geometry().intersects(status)) bar->move(x, status.bottom() + 1 + barGap);
        bar->raise();
        lowest = std::max(lowest, bar->geometry().bottom() + 1);
    }
    // The picture moves down so the bars leave its top edge and handles free.
    if (editing) cropEditor_->setBannerRoom(CropEditor::bannerRoomBelow(lowest));
}

void PreviewArea::reportLongEdge() {
    // Stored without notifying: the next build or view run reads it.
    model_.canvas().pixelLongEdge = pixelLongEdge(QSizeF(size()), devicePixelRatioF());
}

void PreviewArea::paintEvent(QPaintEvent*) {
    if (centre_ != Centre::surface) return;
    QPainter painter(this);
    painter.fillRect(rect(), Panel::imageSurround());
}

void PreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reportLongEdge();
    layoutChildren();
}

// Enter, move and drop use the same test, so what the cursor promises matches what dropEvent()
// takes.
void PreviewArea::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() && droppedDocument(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

void PreviewArea::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() && droppedDocument(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

void PreviewArea::dropEvent(QDropEvent* event) {
    const auto document = event->mimeData() ? droppedDocument(*event->mimeData()) : std::nullopt;
    if (!document) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    model_.open(*document);
}

}  // namespace velnor::app
