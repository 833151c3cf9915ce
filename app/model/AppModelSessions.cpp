#include <QPointer>

#include <cmath>
#include <exception>

#include "app/model/AppModel.hpp"
#include "app/pipeline/PipelineConfiguration.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace velnor::app {

// The starting recipe and its tone, and the black-point tools.

// ---- The starting recipe and the black point ----

Recipe AppModel::startingRecipe(const std::optional<std::string>& camera) {
    const Settings defaults;
    const PipelineConfiguration configuration = PipelineConfiguration::current(defaults, LicenseAcceptances::standard());
    Recipe recipe;
    recipe.stretchMode = StretchMode::ghs;
    recipe.removeGradient = true;
    recipe.starless = configuration.starRemovalToolFound();
    if (configuration.denoiseToolFound()) recipe.denoiseStrength = ParameterDescriptor::denoiseStrength().defaultValue;
    if (const auto sensor = defaults.string("sensor")) recipe.sensor = *sensor;
    if (camera && *camera == LuminanceWeights::seestarS30Pro) recipe.removeGreen = 1.0;
    return recipe;
}

bool AppModel::toneToolsApply() const {
    return phase_.kind == Phase::Kind::ready && recipe_.stretchMode != StretchMode::contrast;
}

Recipe AppModel::measuringRecipe() const {
    Recipe recipe = recipe_;
    if (cropSession_) recipe.crop.reset();
    return recipe;
}

bool AppModel::canMakeBlack() const { return toneToolsApply(); }

void AppModel::autoStretch() {
    if (!toneToolsApply() || !document_) return;
    adoptMeasuredBlackLevel(pipeline_->autoBlackLevel(measuringRecipe()), "Auto stretch failed: ");
}

void AppModel::fitBlackPointToMode() {
    if (!document_ || recipe_.stretchMode == StretchMode::contrast || !(recipe_.blackLevel > 0)) return;
    // Asked by an observer of the edit that changed the mode, before the
    // edit's own run is started: that run would stop the measurement.
    if (recipeBeingSet_ > 0) {
        fitBlackPointAfterEdit_ = true;
        return;
    }
    // The new mode's statistics come with its run: the level is measured once it has landed.
    if (!toneToolsApply() || workUnderWay()) {
        fitBlackPointWhenReady_ = true;
        return;
    }
    // A black point set under another stretch family falls elsewhere on this
    // one's curve: one above the automatic level would clip far more than it
    // did, up to a near-black picture.
    const std::filesystem::path master = document_->master;
    const Recipe asked = recipe_;
    QPointer<AppModel> self(this);
    pipeline_->autoBlackLevel(measuringRecipe()).then(this, [self, master, asked](TaskOutcome<double> outcome) {
        if (!self) return;
        std::optional<double> level;
        bool stopped = false;
        try {
            level = outcome.get();
        } catch (const CancellationError&) {
            stopped = true;
        } catch (...) {
            self->logPipelineFailure("Auto stretch failed: ", std::current_exception());
        }
        // Another master, or an edit made while measuring, wins.
        if (!self->document_ || self->document_->master != master || self->recipe_ != asked) return;
        if (stopped) {
            // A run started meanwhile (the view resized, say): measured again after it.
            if (self->toneToolsApply() && !self->workUnderWay()) self->fitBlackPointToMode();
            else self->fitBlackPointWhenReady_ = true;
            return;
        }
        if (!level || !(self->recipe_.blackLevel > *level)) return;
        Recipe lowered = self->recipe_;
        lowered.blackLevel = *level;
        self->setRecipe(lowered);
    });
}

bool AppModel::workUnderWay() const {
    return pendingWorkTask_.isPending() || viewTask_.isPending() || buildTask_.isPending();
}

void AppModel::makeBlack(QPointF point) {
    if (!canMakeBlack() || !document_) return;
    // The floor of a non-finite coordinate is no pixel.
    if (!std::isfinite(point.x()) || !std::isfinite(point.y())) return;
    const double fx = std::floor(point.x()), fy = std::floor(point.y());
    constexpr double limit = 9.0e15;
    if (std::abs(fx) > limit || std::abs(fy) > limit) return;
    adoptMeasuredBlackLevel(
        pipeline_->blackLevel(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy), measuringRecipe()),
        "Render failed: ");
}

void AppModel::adoptMeasuredBlackLevel(PipelineAnswer<double> measurement, std::string failurePrefix) {
    const std::filesystem::path master = document_->master;
    QPointer<AppModel> self(this);
    std::move(measurement)
        .then(this, [self, master, failurePrefix = std::move(failurePrefix)](TaskOutcome<double> outcome) {
            if (!self) return;
            const std::optional<double> level = self->answerOrLog(outcome, failurePrefix);
            if (!level) return;
            if (!self->document_ || self->document_->master != master) return;
            Recipe toned = self->recipe_;
            toned.blackLevel = *level;
            self->setRecipe(toned);
        });
}

void AppModel::applyStartingAutoTone() {
    if (!toneToolsApply() || !document_) return;
    // Once the user has changed the recipe since the document opened (a value
    // typed after stopping the first run, say), it is no longer the starting
    // point: the tone would put back the sky target and black point they set.
    if (!openedRecipe_ || recipe_ != *openedRecipe_) return;
    const std::filesystem::path master = document_->master;
    const Recipe before = recipe_;
    Recipe start = recipe_;
    start.skyTarget = ParameterDescriptor::skyTarget(start.stretchMode).defaultValue;
    QPointer<AppModel> self(this);
    const std::int64_t session = documentSession_;
    setMeasuringStartingTone(true);
    pipeline_->autoBlackLevel(start).then(this, [self, master, before, start, session](TaskOutcome<double> outcome) {
        if (!self) return;
        if (self->documentSession_ != session) return;
        self->setMeasuringStartingTone(false);
        const std::optional<double> level = self->answerOrLog(outcome, "Auto stretch failed: ");
        if (!level) return;
        // Another master, or an edit made while measuring, wins.
        if (!self->document_ || self->document_->master != master || self->recipe_ != before) return;
        Recipe toned = start;
        toned.blackLevel = *level;
        self->suppressRecipeReaction_ = true;
        self->setRecipe(toned);
        self->suppressRecipeReaction_ = false;
        self->seedProcessDraft(before);
        self->noteRetiredColorRows();
        self->savedRecipe_ = toned;
        self->openedRecipe_ = toned;
        if (self->document_->version) {
            // Never over a recipe another program stored meanwhile: that one is adopted.
            self->saveVersionRecipeLater(
                toned, before, [self](std::optional<Recipe> elsewhere, const std::exception_ptr& error) {
                    if (!self) return;
                    if (error) {
                        self->log("Recipe save failed: " + PipelineController::sentence(error));
                        return;
                    }
                    if (elsewhere) self->adoptOutsideRecipe(*elsewhere);
                });
        }
        self->requestRender();
    });
}

}  // namespace velnor::app
