#include "app/model/AppModel.hpp"

#include <QUndoStack>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/ground/KeyboardModifiers.hpp"
#include "app/model/RecipeEditCommand.hpp"
#include "app/ground/Strings.hpp"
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
/// A version without a recipe takes the new one. The project folder is
/// opened without following a link at its name, so a folder swapped for a
/// link is refused rather than written through. Throws the package's errors.
std::optional<Recipe> saveUnlessStoredElsewhere(const ProjectPackage& package, std::int64_t number,
                                                const Recipe& recipe, const Recipe& expected) {
    try {
        package.opened().update([&](VelnorProject& project) {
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
    // After a first development that was stopped or failed there is nothing to
    // render the edit on: every edit develops again. (While that development
    // runs or waits to start, it takes the edit into its final view itself.)
    const bool nothingDeveloped =
        !landedChainRecipe_ && tier != Tier::none && !buildTask_.isPending() && !pendingWorkTask_.isPending();
    if (nothingDeveloped || !(looksTheSame && tier < Tier::statistics)) {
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

std::function<AppModel::SaveOutcome()> AppModel::recipeSaveJob(const OpenDocument& document, const Recipe& writing,
                                                               const Recipe& expected) {
    return [document, writing, expected] {
        SaveOutcome outcome;
        try {
            if (document.version) {
                // Never over a recipe another program stored since the last read or write.
                outcome.elsewhere =
                    saveUnlessStoredElsewhere(document.version->package, document.version->number, writing, expected);
                if (!outcome.elsewhere) document.keepVersionSidecarInStep(writing);
            } else {
                document.writeSidecar(writing);
            }
        } catch (...) {
            outcome.error = autosaveFailureSentence(document, std::current_exception());
        }
        return outcome;
    };
}

void AppModel::scheduleAutosave() {
    autosaveTask_.cancel();
    QPointer<AppModel> self(this);
    autosaveTask_ = clock_->callAfter(autosaveDelay, this, [self] {
        if (self) self->startAutosave();
    });
}

void AppModel::startAutosave() {
    if (!document_ || !savedRecipe_ || recipe_ == *savedRecipe_) return;
    if (autosaveFlight_) {
        autosaveAgain_ = true;
        return;
    }
    auto flight = std::make_shared<AutosaveFlight>();
    flight->session = documentSession_;
    flight->writing = recipe_;
    autosaveFlight_ = flight;
    std::function<SaveOutcome()> save = recipeSaveJob(*document_, recipe_, *savedRecipe_);
    projectFiles_.run<bool>(
        [flight, save = std::move(save)] {
            flight->outcome = save();
            return true;
        },
        this, [this, flight](bool) { finishAutosave(flight); });
}

void AppModel::finishAutosave(const std::shared_ptr<AutosaveFlight>& flight) {
    if (flight->applied) return;
    flight->applied = true;
    if (autosaveFlight_ == flight) autosaveFlight_.reset();
    const bool again = std::exchange(autosaveAgain_, false);
    if (flight->session != documentSession_ || !document_ || !savedRecipe_) return;
    (void)applySaveOutcome(flight->writing, flight->outcome);
    if (again) startAutosave();
}

void AppModel::settleAutosave() {
    if (!autosaveFlight_) return;
    const std::shared_ptr<AutosaveFlight> flight = autosaveFlight_;
    // The worker runs jobs in order: once this one ran, so did the save.
    (void)projectFiles_.runAndWait<bool>([] { return true; });
    autosaveAgain_ = false;  // the caller saves what is left
    finishAutosave(flight);
}

std::optional<std::string> AppModel::applySaveOutcome(const Recipe& writing, const SaveOutcome& outcome) {
    if (outcome.error) {
        log("Recipe autosave failed: " + *outcome.error);
        return outcome.error;
    }
    if (outcome.elsewhere) {
        if (*outcome.elsewhere == recipe_) {
            savedRecipe_ = *outcome.elsewhere;
        } else {
            adoptOutsideRecipe(*outcome.elsewhere);
        }
        return std::nullopt;
    }
    savedRecipe_ = writing;
    retireStatusLine("Recipe autosave failed: ");
    savePreview();
    return std::nullopt;
}

std::string AppModel::autosaveFailureSentence(const OpenDocument& document, const std::exception_ptr& error) {
    std::string reason = PipelineController::sentence(error);
    // The file the recipe goes to: the project file of a version, else the sidecar.
    const fs::path file =
        document.version ? document.version->package.projectFileURL() : document.recipeHome();
    // A description that names the file already stands as it is.
    if (reason.find(file.string()) != std::string::npos) {
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        if (!reason.empty() && reason.back() != '.') reason += '.';
        return reason;
    }
    return Strings::Dialog::couldNotWrite(file.string(), reason);
}

std::optional<std::string> AppModel::autosaveIfDirty() {
    settleAutosave();
    if (!document_ || !savedRecipe_ || recipe_ == *savedRecipe_) return std::nullopt;
    const Recipe writing = recipe_;
    return applySaveOutcome(writing, projectFiles_.runAndWait(recipeSaveJob(*document_, writing, *savedRecipe_)));
}

void AppModel::saveVersionRecipeLater(const Recipe& recipe, const Recipe& expected,
                                      std::function<void(std::optional<Recipe>, std::exception_ptr)> done) {
    if (!document_ || !document_->version) return;
    struct Saved {
        std::optional<Recipe> elsewhere;
        std::exception_ptr error;
    };
    const OpenDocument document = *document_;
    const std::int64_t session = documentSession_;
    projectFiles_.run<Saved>(
        [document, recipe, expected] {
            Saved saved;
            try {
                saved.elsewhere =
                    saveUnlessStoredElsewhere(document.version->package, document.version->number, recipe, expected);
                if (!saved.elsewhere) document.keepVersionSidecarInStep(recipe);
            } catch (...) {
                saved.error = std::current_exception();
            }
            return saved;
        },
        this,
        [this, session, done = std::move(done)](Saved saved) {
            if (documentSession_ != session || !document_) return;
            done(std::move(saved.elsewhere), saved.error);
        });
}

void AppModel::writeRecipeLater(const Recipe& value, std::function<void(std::exception_ptr)> done) {
    if (!document_) return;
    const OpenDocument document = *document_;
    const std::int64_t session = documentSession_;
    projectFiles_.run<std::exception_ptr>(
        [document, value]() -> std::exception_ptr {
            try {
                if (!document.version) {
                    document.writeSidecar(value);
                } else {
                    document.version->package.opened().saveRecipe(value, document.version->number);
                    document.keepVersionSidecarInStep(value);
                }
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        },
        this,
        [this, session, done = std::move(done)](std::exception_ptr error) {
            if (documentSession_ != session || !document_) return;
            done(error);
        });
}

// ---- Recipes stored by other programs ----

void AppModel::reloadRecipeFromProjectFile() {
    if (!savedRecipe_ || !document_ || !document_->version) return;
    const std::int64_t session = documentSession_;
    const std::int64_t number = document_->version->number;
    // Read off the GUI thread; a file that cannot be read as a project (not
    // there, not a file, too large, not JSON) is left for the next change.
    projectFiles_.read(ProjectFileWorker::Purpose::outsideChange, document_->version->package, this,
                       [this, session, number](ProjectFileWorker::Outcome outcome) {
                           if (documentSession_ != session || !savedRecipe_ || !outcome.project) return;
                           const std::optional<ProjectVersion> version = outcome.project->versionNumbered(number);
                           if (!version || !version->recipe) return;
                           const Recipe stored = sanitizedRecipe(*version->recipe);
                           // The file holds what this window last read or wrote (its own
                           // autosave comes back this way), or the change touched something else.
                           if (stored == *savedRecipe_) return;
                           if (stored == recipe_) return;
                           adoptOutsideRecipe(stored);
                       });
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
