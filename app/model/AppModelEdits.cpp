#include "app/model/AppModel.hpp"

#include <QUndoStack>

#include <algorithm>
#include <exception>
#include <system_error>

#include "app/canvas/CropSession.hpp"
#include "app/canvas/SkyMaskSession.hpp"
#include "app/inspector/KeyboardModifiers.hpp"
#include "app/model/RecipeEditCommand.hpp"
#include "core/develop/ParameterDescriptor.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

// Recipe edits, undo steps, autosave and recipes stored by other programs.

namespace {

/// Raised inside the locked read-change-write of the project file when the
/// version's recipe is no longer the one last read or written: the file is
/// left as it is.
struct StoredElsewhere {
    Recipe recipe;
};

/// Writes `recipe` as the version's recipe unless the file holds another
/// recipe than `expected` for it; that recipe (sanitised) is returned instead.
/// A version without a recipe takes the new one. Throws the package's errors.
std::optional<Recipe> saveUnlessStoredElsewhere(const ProjectPackage& package, std::int64_t number,
                                                const Recipe& recipe, const Recipe& expected) {
    try {
        package.update([&](VelnorProject& project) {
            project.changeVersions([&](std::vector<ProjectVersion>& list) {
                const auto it =
                    std::find_if(list.begin(), list.end(), [&](const ProjectVersion& v) { return v.number == number; });
                if (it == list.end()) throw ProjectPackageError::missingVersion(number);
                if (it->recipe) {
                    Recipe stored = sanitizedRecipe(*it->recipe);
                    if (stored != expected) throw StoredElsewhere{std::move(stored)};
                }
                it->recipe = recipe;
            });
        });
    } catch (StoredElsewhere& elsewhere) {
        return std::move(elsewhere.recipe);
    }
    return std::nullopt;
}

/// A project file that could be read as one: a regular file (after links)
/// of a sane size. Anything else is left for the next change.
bool projectFileReadable(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error || !fs::is_regular_file(status)) return false;
    const std::uintmax_t size = fs::file_size(file, error);
    return !error && size <= ProjectPackage::projectFileByteLimit;
}

}  // namespace

// ---- The reaction to an edit ----

void AppModel::recipeDidChange(const Recipe& previous) {
    if (suppressRecipeReaction_) return;
    if (!isDocumentOpen() || documentLoading_) return;

    if (showingBefore_ && !beforeLook()) setShowingBefore(false);
    if (skyMaskSession_ && (recipe_.skySamples != previous.skySamples || recipe_.crop != previous.crop ||
                            recipe_.rotation != previous.rotation || !recipe_.removeGradient))
        setSkyMaskSession(nullptr);
    if (cropSession_ && (recipe_.crop != previous.crop || recipe_.rotation != previous.rotation))
        setCropSession(nullptr);

    const RecipeUndoNaming::Change change = RecipeUndoNaming::change(previous, recipe_);
    registerRecipeUndo(previous, change);
    seedProcessDraft(previous);
    noteRetiredColorRows();
    startEditWork(previous, change);
    scheduleAutosave();
}

void AppModel::startEditWork(const Recipe& previous, const RecipeUndoNaming::Change& change) {
    using Tier = InvalidationTier;
    const Tier tier = recipe_.invalidationTier(previous);
    const bool looksTheSame = recipe_.stretchMode == previous.stretchMode && recipe_.sensor == previous.sensor;
    if (!(looksTheSame && tier < Tier::statistics)) {
        bool build = tier >= Tier::layers;
        if (tier == Tier::crop) build = !cropIsACut(recipe_.crop);
        startWork(build, tier < Tier::crop, change.coalescible);
    }
    if (tier != Tier::none) requestRender();
}

// ---- Undo ----

void AppModel::replayRecipe(const Recipe& value) {
    const bool outer = replayingUndo_;
    replayingUndo_ = true;
    try {
        setRecipe(value);
    } catch (...) {
        replayingUndo_ = outer;
        throw;
    }
    replayingUndo_ = outer;
}

void AppModel::registerRecipeUndo(const Recipe& previous, const RecipeUndoNaming::Change& change) {
    if (!undoStack) return;
    if (replayingUndo_) {
        // The step being undone or redone carries both recipes already.
        editBurst_.reset();
        return;
    }
    const Clock::TimePoint now = clock_->now();
    if (change.coalescible && editBurst_ && editBurst_->first == change.name && now - editBurst_->second < editBurstWindow) {
        const int count = undoStack->count();
        const auto* top = count > 0 && undoStack->index() == count
                              ? dynamic_cast<const RecipeEditCommand*>(undoStack->command(count - 1))
                              : nullptr;
        if (top) {
            // One undo goes back to the recipe from before the whole burst.
            const_cast<RecipeEditCommand*>(top)->setAfter(recipe_);
            editBurst_ = std::pair(change.name, now);
            return;
        }
    }
    editBurst_ = std::pair(change.name, now);
    undoStack->push(new RecipeEditCommand(this, previous, recipe_, change.name));
}

// ---- Saving ----

void AppModel::scheduleAutosave() {
    autosaveTask_.cancel();
    QPointer<AppModel> self(this);
    autosaveTask_ = clock_->callAfter(autosaveDelay, this, [self] {
        if (self) (void)self->autosaveIfDirty();
    });
}

std::optional<std::string> AppModel::autosaveIfDirty() {
    if (!document_ || !savedRecipe_ || recipe_ == *savedRecipe_) return std::nullopt;
    const Recipe writing = recipe_;
    try {
        if (document_->version) {
            // Never over a recipe another program stored since the last read or write.
            if (auto elsewhere = saveVersionRecipeUnlessStoredElsewhere(writing, *savedRecipe_)) {
                if (*elsewhere == recipe_) {
                    savedRecipe_ = *elsewhere;
                } else {
                    adoptOutsideRecipe(*elsewhere);
                }
                return std::nullopt;
            }
        } else {
            writeRecipe(writing);
        }
    } catch (...) {
        const std::string description = PipelineController::sentence(std::current_exception());
        log("Recipe autosave failed: " + description);
        return description;
    }
    savedRecipe_ = writing;
    savePreview();
    return std::nullopt;
}

std::optional<Recipe> AppModel::saveVersionRecipeUnlessStoredElsewhere(const Recipe& recipe,
                                                                      const Recipe& expected) {
    if (!document_ || !document_->version) return std::nullopt;
    return saveUnlessStoredElsewhere(document_->version->package, document_->version->number, recipe, expected);
}

void AppModel::writeRecipe(const Recipe& value) {
    if (!document_) return;
    if (!document_->version) {
        document_->writeSidecar(value);
        return;
    }
    document_->version->package.saveRecipe(value, document_->version->number);
}

// ---- Recipes stored by other programs ----

void AppModel::reloadRecipeFromProjectFile() {
    if (!savedRecipe_ || !document_ || !document_->version) return;
    if (!projectFileReadable(document_->version->package.projectFileURL())) return;
    const std::optional<Recipe> stored = document_->storedVersionRecipe();
    if (!stored) return;
    // The file holds what this window last read or wrote (its own autosave
    // comes back this way), or the change touched something else.
    if (*stored == *savedRecipe_) return;
    if (*stored == recipe_) return;
    adoptOutsideRecipe(*stored);
}

void AppModel::adoptOutsideRecipe(const Recipe& stored) {
    // Never merged into a running burst: the edit it replaces stays one undo away.
    editBurst_.reset();
    setRecipe(stored);
    savedRecipe_ = stored;
    if (document_ && document_->version) previewNeedsSaving = true;
}

// ---- Sensor, slider drags, sky target ----

std::string AppModel::sensor() const { return document_ ? recipe_.sensor : nextSensor_; }

void AppModel::setSensor(const std::string& value) {
    setNextSensor(value);
    settings_.set("sensor", value);
    if (!isDocumentOpen() || recipe_.sensor == value) return;
    Recipe edited = recipe_;
    edited.sensor = value;
    setRecipe(edited);
}

void AppModel::sliderGestureChanged(bool active, const std::optional<std::string>& key) {
    const bool painting =
        active && key && *key == ParameterDescriptor::blackLevel().key && ModifierKeys::shared().gestureOptionHeld();
    const bool paintingChanged = painting != paintingClipping_;
    paintingClipping_ = painting;
    if (sliderDragging_ != active) {
        sliderDragging_ = active;
        if (paintingChanged || !active) requestRender();
    } else if (paintingChanged) {
        requestRender();
    }
}

void AppModel::clampSkyTargetToMode() {
    const ClosedRange range = ParameterDescriptor::skyTarget(recipe_.stretchMode).range;
    if (recipe_.skyTarget < range.lowerBound) {
        Recipe edited = recipe_;
        edited.skyTarget = range.lowerBound;
        setRecipe(edited);
    }
    if (recipe_.skyTarget > range.upperBound) {
        Recipe edited = recipe_;
        edited.skyTarget = range.upperBound;
        setRecipe(edited);
    }
}

}  // namespace velnor::app
