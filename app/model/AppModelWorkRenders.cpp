#include <QMetaObject>

#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/model/AppModel.hpp"

namespace velnor::app {

// Renders of the picture: the newest-only render stream, fit renders, tiles
// and the before view.

namespace {

/// Takes one render off the in-flight count on every way out.
class RenderCount {
public:
    explicit RenderCount(std::function<void()> done) : done_(std::move(done)) {}
    RenderCount(const RenderCount&) = delete;
    RenderCount& operator=(const RenderCount&) = delete;
    ~RenderCount() { done_(); }

private:
    std::function<void()> done_;
};

/// Whether the error is one a render drops without a word.

}  // namespace

Recipe AppModel::renderRecipe() const {
    if (showingBefore_) {
        if (auto before = beforeLook()) return *before;
    }
    return viewRecipe();
}

std::optional<Recipe> AppModel::beforeLook() const {
    if (!openedRecipe_ || !document_ || documentLoading_ || cropSession_ || skyMaskSession_) return std::nullopt;
    // A look that would need other layers (crop, turn, sky, outside tools) is never offered.
    if (recipe_.invalidationTier(*openedRecipe_) >= InvalidationTier::crop) return std::nullopt;
    return openedRecipe_;
}

void AppModel::showBefore(bool on) {
    const bool wanted = on && beforeLook().has_value();
    if (wanted == showingBefore_) return;
    setShowingBefore(wanted);
    dropTile();
    requestRender();
}

void AppModel::dropTile() {
    tileTask_.cancel();
    setTileImage(QImage());
    setTileRect(std::nullopt);
    tileRecipe_.reset();
}

std::optional<PixelRect> AppModel::requestableTile() const {
    if (!visibleTile) return std::nullopt;
    const PixelRect& tile = *visibleTile;
    // The canvas's rectangle is taken only when it lies inside the published picture.
    if (tile.x < 0 || tile.y < 0 || tile.width <= 0 || tile.height <= 0) return std::nullopt;
    if (tile.x > imageWidth_ || tile.y > imageHeight_) return std::nullopt;
    if (imageWidth_ - tile.x < tile.width || imageHeight_ - tile.y < tile.height) return std::nullopt;
    if (tile.width > maxTilePixels / tile.height) return std::nullopt;
    return tile;
}

void AppModel::requestRender() {
    const bool ready = phase_.kind == Phase::Kind::ready;
    const bool live = phase_.kind == Phase::Kind::running && previewLiveDuringChain();
    if (!ready && !live) return;
    RenderRequest request;
    request.recipe = renderRecipe();
    request.paintingClipping = paintingClipping_;
    request.tile = paintingClipping_ ? std::nullopt : requestableTile();
    request.exactStatistics = showingBefore_ && beforeLook().has_value();
    // Only the newest request waits.
    waitingRender_ = std::move(request);
    if (rendering_ || renderDrainPosted_) return;
    renderDrainPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            renderDrainPosted_ = false;
            drainRenders();
        },
        Qt::QueuedConnection);
}

void AppModel::drainRenders() {
    if (rendering_ || !waitingRender_) return;
    RenderRequest request = std::move(*waitingRender_);
    waitingRender_.reset();
    performRender(request);
}

void AppModel::performRender(const RenderRequest& request) {
    rendering_ = true;
    ++rendersInFlight_;
    setIsRendering(true);
    tileTask_.cancel();
    if (!request.tile) dropTile();
    const std::int64_t session = documentSession_;

    pipeline_->renderFit(request.recipe, request.paintingClipping, request.exactStatistics)
        .then(this, [this, request, session](TaskOutcome<PipelineService::FitRender> outcome) {
            RenderCount count([this] {
                --rendersInFlight_;
                setIsRendering(rendersInFlight_ > 0);
                rendering_ = false;
                drainRenders();
            });
            const std::optional<PipelineService::FitRender> fit = answerOrLog(outcome, "Render failed: ");
            if (!fit) return;
            // A render of another document or of another picture size is dropped.
            if (documentSession_ != session || fit->layerWidth != imageWidth_ || fit->layerHeight != imageHeight_)
                return;
            publish(*fit);
            if (fit->proxyFactor > 1) scheduleClipCount(request, fit->snapshot);
            if (tileRecipe_ != request.recipe) dropTile();
            if (request.tile) scheduleTile(request, fit->snapshot);
            // The version's preview is stored only from a picture of the recipe itself.
            const bool showsRecipe = request.recipe == recipe_ && !request.exactStatistics &&
                                     !request.paintingClipping && !cropSession_ && !skyMaskSession_;
            if (previewNeedsSaving && showsRecipe) {
                previewNeedsSaving = false;
                savePreview();
            }
        });
}

void AppModel::scheduleTile(const RenderRequest& request, std::int64_t snapshot) {
    tileTask_.cancel();
    if (sliderDragging_) return;
    auto task = std::make_shared<PendingCall::State>();
    tileTask_ = PendingCall(task);
    clock_->callAfter(tileDelay, this, [this, task, request, snapshot] {
        if (!task->pending) return;
        renderTile(request, snapshot, task);
    });
}

void AppModel::scheduleClipCount(const RenderRequest& request, std::int64_t snapshot, bool waitedForTone) {
    clipTask_.cancel();
    if (sliderDragging_) return;
    auto task = std::make_shared<PendingCall::State>();
    clipTask_ = PendingCall(task);
    const std::int64_t session = documentSession_;
    clock_->callAfter(tileDelay, this, [this, task, request, snapshot, session, waitedForTone] {
        if (!task->pending) return;
        // While the starting tone is measured the count waits: the tone is
        // about to move the black point, and the count would take cores from
        // the measurement. A tone that is not applied leaves it to go on; one
        // that is applied has its own picture rendered, which counts anew.
        if (measuringStartingTone_) {
            scheduleClipCount(request, snapshot, true);
            return;
        }
        if (waitedForTone && renderRecipe() != request.recipe) return;
        pipeline_->clippedBlack(request.recipe, snapshot, request.exactStatistics)
            .then(this, [this, task, session](TaskOutcome<std::optional<double>> outcome) {
                const std::optional<std::optional<double>> share = answerOrLog(outcome, "Render failed: ");
                if (!share || !*share || !task->pending || documentSession_ != session) return;
                setClippedBlack(**share);
            });
    });
}

void AppModel::renderTile(const RenderRequest& request, std::int64_t snapshot,
                          const std::shared_ptr<PendingCall::State>& task) {
    if (!request.tile) return;
    ++rendersInFlight_;
    setIsRendering(true);
    pipeline_->renderTile(request.recipe, *request.tile, snapshot, request.exactStatistics)
        .then(this, [this, request, task](TaskOutcome<QImage> outcome) {
            RenderCount count([this] {
                --rendersInFlight_;
                setIsRendering(rendersInFlight_ > 0);
            });
            const std::optional<QImage> answer = answerOrLog(outcome, "Render failed: ");
            if (!answer) return;
            const QImage& image = *answer;
            if (!task->pending || image.isNull()) return;
            if (!visibleTile || *visibleTile != *request.tile || renderRecipe() != request.recipe) return;
            tileRecipe_ = request.recipe;
            setTileImage(image);
            setTileRect(request.tile);
        });
}

void AppModel::logPipelineFailure(const std::string& failurePrefix, const std::exception_ptr& failure) {
    if (!isQuietPipelineError(failure)) log(failurePrefix + PipelineController::sentence(failure));
}

bool AppModel::isQuietPipelineError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PipelineNotReady&) {
        return true;
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace velnor::app
