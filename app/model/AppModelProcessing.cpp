#include "app/model/AppModel.hpp"

#include "core/tools/LicenseAcceptances.hpp"

namespace velnor::app {

// The processing draft: outside-tool choices applied as one build after a pause.

namespace {

/// The recipe with its five processing fields taken from `settings`.
Recipe applying(const ProcessSettings& settings, Recipe recipe) {
    recipe.removeGradient = settings.removeGradient;
    recipe.starless = settings.starless;
    recipe.starDefinition = settings.starDefinition;
    recipe.denoiseStrength = settings.denoiseStrength;
    recipe.sharpenAmount = settings.sharpenAmount;
    return recipe;
}

}  // namespace

void AppModel::seedProcessDraft(const Recipe& previous) {
    const ProcessSettings after = processSettings(recipe_);
    if (processSettings(previous) == after) return;
    setProcessDraft(after);
}

bool AppModel::isProcessPending() const { return processDraft_ != processSettings(recipe_); }

void AppModel::scheduleProcessing() {
    processChoiceTask_.cancel();
    if (!isDocumentOpen()) return;
    if (!processRequest_) {
        if (!isProcessPending()) return;
    } else if (processRequest_->settings == processDraft_) {
        return;
    }
    QPointer<AppModel> self(this);
    processChoiceTask_ = clock_->callAfter(processChoicePause, this, [self] {
        if (self) self->applyProcessing();
    });
}

void AppModel::applyProcessing() {
    if (!isDocumentOpen()) return;
    if (processRequest_ && processRequest_->settings == processDraft_) return;
    // A draft back at the recipe's own settings still replaces a running request with other settings.
    if (!isProcessPending() && !processRequest_) return;
    setProcessFailure(std::nullopt);
    startBuild(processDraft_);
}

void AppModel::commitProcessing(const ProcessSettings& settings) {
    const Recipe previous = recipe_;
    // A recipe that already stands for these settings stays as it is (a star
    // definition kept beside sharpening is not an edit).
    if (processSettings(previous) == settings) return;
    const Recipe updated = applying(settings, previous);
    if (updated == previous) return;
    // A draft changed while this request ran is the user's newer choice
    // (gradient removal turned back on, say): it stays, and runs after the
    // pause, rather than being set back to what just landed.
    const bool newerChoice = processDraft_ != settings;
    suppressRecipeReaction_ = true;
    setRecipe(updated);
    suppressRecipeReaction_ = false;
    if (!newerChoice) {
        seedProcessDraft(previous);
    } else if (!processChoiceTask_.isPending()) {
        scheduleProcessing();
    }
    noteRetiredColorRows();
    registerRecipeUndo(previous, RecipeUndoNaming::Change{"Processing Change", false});
    scheduleAutosave();
}

void AppModel::toolSettingsChanged() {
    setEngines(PipelineConfiguration::current(settings_, LicenseAcceptances::standard()).tools);
    processTools_->refresh();
    if (!isDocumentOpen()) return;
    // A draft that only sharpens or removes the gradient needs no outside engine.
    if (!processDraft_.starless && !processDraft_.denoiseStrength) return;
    setProcessFailure(std::nullopt);
    startBuild(processDraft_);
}

void AppModel::starlessToolChosen(const std::filesystem::path& url) {
    settings_.set("starlessToolPath", url.string());
    log("RC-Astro tool: " + url.string());
    if (!isDocumentOpen()) return;
    startBuild(processDraft_);
}

}  // namespace velnor::app
