#include <cstdint>
#include <memory>

#include "app/ground/CropMath.hpp"
#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/model/AppModel.hpp"

namespace velnor::app {

// The crop editor and the object-box editor: opening and closing their
// sessions, writing their results into the recipe, and the gradient-sampling
// choice of the inspector.

// ---- Crop and turn ----

std::optional<PixelSize> AppModel::turnedMasterSize(QuarterTurn turn) const {
    if (!loadedMasterSize_) return std::nullopt;
    return QuarterTurns::size(turn, loadedMasterSize_->first, loadedMasterSize_->second);
}

bool AppModel::showsWholeFrame() const {
    const auto size = turnedMasterSize(recipe_.rotation);
    return size && imageWidth_ == size->width && imageHeight_ == size->height;
}

void AppModel::beginCropEditing() {
    const auto size = turnedMasterSize(recipe_.rotation);
    if (!size) return;
    const QSizeF frame(static_cast<double>(size->width), static_cast<double>(size->height));
    std::shared_ptr<CropSession> session =
        CropSession::create(recipe_.crop.value_or(fullFrameCrop(frame)), frame);
    if (!session) return;  // a master without pixels cannot be cropped
    visibleTile.reset();
    dropTile();
    setSkyMaskSession(nullptr);
    setCropSession(std::move(session));
    // View runs leave the crop out while the editor is open: this one publishes the whole frame.
    if (recipe_.crop) startWork(false, false, false);
}

void AppModel::finishCropEditing() {
    if (!cropSession_) return;
    const std::shared_ptr<CropSession> session = cropSession_;
    setCropSession(nullptr);
    canvas_->savedScrollOrigin.reset();
    canvas_->savedZoom.reset();
    const std::optional<CropRect> finished = session->finishedCrop();
    showFitImage(finished, session->turn(), session->frameSize());
    const Recipe next = session->applied(recipe_);
    if (next == recipe_) {
        // The editor showed the whole frame: publish the cropped picture again.
        if (finished) startWork(false, false, false);
        return;
    }
    setRecipe(next);
}

void AppModel::cancelCropEditing() {
    if (!cropSession_) return;
    const std::shared_ptr<CropSession> session = cropSession_;
    setCropSession(nullptr);
    if (!recipe_.crop) return;  // the whole frame already shows
    showFitImage(recipe_.crop, QuarterTurn::upright, session->startFrame());
    startWork(false, false, false);
}

void AppModel::clearCrop() {
    setCropSession(nullptr);
    if (!recipe_.crop) return;
    Recipe next = recipe_;
    next.crop.reset();
    setRecipe(next);
}

void AppModel::showFitImage(const std::optional<CropRect>& cutTo, QuarterTurn turn, QSizeF frame) {
    if (!showsWholeFrame() || fitImage_.isNull()) return;
    const QImage picture = turned(fitImage_, turn);
    if (picture.isNull() || !(frame.width() >= 1) || !(frame.height() >= 1)) return;
    const auto frameWidth = static_cast<std::int64_t>(frame.width());
    const auto frameHeight = static_cast<std::int64_t>(frame.height());
    const CropRect rect = cutTo.value_or(CropRect{0, 0, frameWidth, frameHeight});
    // Copying a rectangle that reaches outside the picture would not fail but
    // pad it: cut only what lies inside the frame.
    if (!rect.fits(frameWidth, frameHeight)) return;
    const double scale = picture.width() / frame.width();
    const QRectF scaled(static_cast<double>(rect.x) * scale, static_cast<double>(rect.y) * scale,
                        static_cast<double>(rect.width) * scale, static_cast<double>(rect.height) * scale);
    const QRect cut = scaled.toAlignedRect().intersected(picture.rect());
    if (cut.isEmpty()) return;
    const QImage shown = picture.copy(cut);
    if (shown.isNull()) return;
    setFitImage(shown);
    setImageWidth(rect.width);
    setImageHeight(rect.height);
}

// ---- Object boxes ----

void AppModel::beginSkySamplesEditing() {
    if (!recipe_.removeGradient || !skySampleReport_ || skyMaskSession_) return;
    if (cropSession_) {
        finishCropEditing();
        // Applying the crop may have ended what the editor works on.
        if (!recipe_.removeGradient || !skySampleReport_ || skyMaskSession_) return;
    }
    visibleTile.reset();
    dropTile();
    setSkyMaskSession(std::make_shared<SkyMaskSession>(recipe_, *skySampleReport_));
}

void AppModel::finishSkySamplesEditing() {
    if (!skyMaskSession_) return;
    const std::shared_ptr<SkyMaskSession> session = skyMaskSession_;
    setSkyMaskSession(nullptr);
    Recipe next = recipe_;
    next.skyMaskByHand = session->byHand();
    next.skySamples = session->byHand() ? session->samples() : std::vector<SkySample>{};
    if (next != recipe_) setRecipe(next);
}

bool AppModel::skyMaskByHand() const { return skyMaskSession_ ? skyMaskSession_->byHand() : recipe_.skyMaskByHand; }

void AppModel::setSkyMaskModeByHand(bool byHand) {
    if (byHand) {
        if (!skyMaskSession_) beginSkySamplesEditing();
        if (skyMaskSession_ && !skyMaskSession_->byHand()) skyMaskSession_->setByHand(true);
        return;
    }
    if (skyMaskSession_) setSkyMaskSession(nullptr);
    if (recipe_.skyMaskByHand || !recipe_.skySamples.empty()) {
        Recipe next = recipe_;
        next.skySamples.clear();
        next.skyMaskByHand = false;
        setRecipe(next);
    }
}

AppModel::SkyGradientChoice AppModel::skyGradientChoice() const {
    if (!processDraft_.removeGradient) return SkyGradientChoice::off;
    return skyMaskByHand() ? SkyGradientChoice::byHand : SkyGradientChoice::automatic;
}

void AppModel::setSkyGradientChoice(SkyGradientChoice choice) {
    ProcessSettings draft = processDraft_;
    switch (choice) {
        case SkyGradientChoice::off:
            if (skyMaskSession_) setSkyMaskSession(nullptr);
            openEditorWhenReportLands_.reset();
            draft.removeGradient = false;
            setProcessDraft(draft);
            return;
        case SkyGradientChoice::automatic:
            openEditorWhenReportLands_.reset();
            setSkyMaskModeByHand(false);
            draft = processDraft_;
            draft.removeGradient = true;
            setProcessDraft(draft);
            return;
        case SkyGradientChoice::byHand:
            if (skySampleReport_ && processDraft_.removeGradient) {
                setSkyMaskModeByHand(true);
                if (skyMaskSession_) return;
                // The editor cannot open yet (the run that turns removal on
                // into the recipe is still under way): it opens when it lands.
            }
            // The editor opens when this document's next run lands with a report.
            draft.removeGradient = true;
            setProcessDraft(draft);
            openEditorWhenReportLands_ = documentSession_;
            return;
    }
}

void AppModel::fillSkyMaskFromAutomatic() {
    if (!skyMaskSession_) return;
    skyMaskSession_->fill(skySampleReport_.value_or(GradientRemover::SampleReport::empty));
}

GradientRemover::SampleStatus AppModel::skySampleStatus(const GradientRemover::SampleBox& box) const {
    return velnor::app::skySampleStatus(box, skyMaskSession_.get());
}

void AppModel::beginSkyMaskStroke(QPointF master, SkyMaskBrush brush) {
    if (!skySampleReport_) return;
    const auto box = boxAt(*skySampleReport_, master);
    if (!box || !skyMaskSession_) return;
    skyMaskSession_->beginStroke(*box, brush);
}

void AppModel::continueSkyMaskStroke(QPointF master, SkyMaskBrush brush) {
    if (!skySampleReport_) return;
    const auto box = boxAt(*skySampleReport_, master);
    if (!box || !skyMaskSession_) return;
    skyMaskSession_->continueStroke(*box, brush);
}

}  // namespace velnor::app
