#include "app/model/AppModel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/ground/CropMath.hpp"
#include "app/document/CropSession.hpp"
#include "app/model/SkyMaskSession.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/stacking/FrameSetAnalysis.hpp"
#include "core/Error.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/ImageLoadError.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/project/JSONFile.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

constexpr const char* projectFileSentence = "The project file cannot be read. It may need a newer version of Velnor.";

/// Why a package's project file could not be read, as one sentence.
std::string projectFileProblem(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::file_too_large) return "The project file is too large to be read.";
    } catch (const JSONFile::TooManyValuesError&) {
        return "The project file holds too many values to be read.";
    } catch (const JSONFile::TextTooLongError&) {
        return "The project file holds a text too long to be read.";
    } catch (const JSONFile::TooLargeError&) {
        return "The project file is too large to be read.";
    } catch (const JSONFile::NestedTooDeeplyError&) {
        return "The project file is nested too deeply to be read.";
    } catch (...) {
    }
    return projectFileSentence;
}

/// Whether every master the package's "masters" folder holds under a version's
/// name is one the project lists; a folder that cannot be listed lists none.
bool listsEveryMaster(const ProjectPackage& package, const VelnorProject& project) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(package.mastersURL(), error))) return true;
    for (fs::directory_iterator it(package.mastersURL(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto number = ProjectPackage::versionNumber(name);
        if (number && package.masterURL(*number).filename() == name && !project.versionNumbered(*number))
            return false;
    }
    return true;
}

/// The text as one sentence: its first letter a capital, a full stop at its end.
std::string asSentence(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return "An unexpected error occurred.";
    if (text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
    if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

/// Why a file that the loader could not open as an image is unreadable, told
/// from the file itself.
std::string unreadableFileReason(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (status.type() == fs::file_type::not_found) return "The file does not exist.";
    if (error) return asSentence(error.message());
    if (fs::is_directory(status)) return "It is a folder, not an image.";
    if (!fs::is_regular_file(status)) return "It is not a regular file.";
    if (::access(file.c_str(), R_OK) != 0) return "Velnor is not allowed to read it.";
    return "It is not an image that Velnor can read.";
}

/// Why a master could not be opened, as one sentence that does not name the
/// file (the message names it first).
std::string openFailureReason(const fs::path& master, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ImageLoadError& e) {
        switch (e.kind()) {
            case ImageLoadError::Kind::cannotOpen:
                // What the reader knows (a file cut short, a picture too large) beats a guess from outside.
                return e.reason().empty() ? unreadableFileReason(master) : asSentence(e.reason());
            case ImageLoadError::Kind::renderFailed: return "Its picture is empty.";
            case ImageLoadError::Kind::rgbCalibrationOnFITS: break;
        }
    } catch (const FITSReadError& e) {
        switch (e.kind()) {
            case FITSReadError::Kind::cannotOpen: return unreadableFileReason(master);
            case FITSReadError::Kind::notFITS: return "It is not a FITS file.";
            case FITSReadError::Kind::truncated: return "It holds less data than its header promises.";
            case FITSReadError::Kind::unsupported:
                return "It is a FITS file of a kind Velnor does not read (" + e.detail() + ").";
        }
    } catch (...) {
    }
    return asSentence(PipelineController::sentence(error, "open this master"));
}

std::optional<StackRecord> readRecordSidecar(const fs::path& master) {
    try {
        return StackRecord::read(StackRecord::sidecarURL(master));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

AppModel::AppModel(QObject* parent) : AppModel(Services{}, parent) {}

AppModel::AppModel(Services services, QObject* parent)
    : QObject(parent),
      settings_(services.settings ? *services.settings : Settings()),
      recents_(settings_) {
    clock_ = services.clock ? services.clock : &Clock::system();
    stack_ = services.stack ? services.stack : new StackModel(this);
    if (!stack_->parent()) stack_->setParent(this);
    recipe_ = Recipe();
    phase_ = Phase::empty();
    histogram_ = PipelineController::Histogram::empty();
    processDraft_ = processSettings(Recipe());
    engines_ = PipelineConfiguration::current(settings_, LicenseAcceptances::standard()).tools;
    processTools_ = services.processTools ? services.processTools : new ProcessTools();
    if (!processTools_->parent()) processTools_->setParent(this);
    canvas_ = new CanvasState(settings_, this);
    pipeline_ = services.pipeline ? services.pipeline
                                  : std::make_shared<ControllerPipelineService>(std::make_shared<ComputeScheduler>());
    nextSensor_ = settings_.string("sensor").value_or(Recipe().sensor);
    wireStack();
}

AppModel::~AppModel() = default;

void AppModel::wireStack() {
    QPointer<AppModel> self(this);
    stack_->onMasterWritten = [self](const fs::path& master) {
        if (self) self->stackFinished(master);
    };
    stack_->onCameraSensor = [self](const std::string& sensor) {
        if (!self) return;
        self->setNextSensor(sensor);
        self->settings_.set("sensor", sensor);
    };
    stack_->onJobStarted = [self] {
        if (!self) return;
        self->masterAtJobStart_ = self->document_ ? std::optional<fs::path>(self->document_->master) : std::nullopt;
        self->setAppMode(AppMode::stack);
    };
    stack_->openMaster = [self](const fs::path& master) {
        if (!self) return;
        self->stack_->setPendingMaster(std::nullopt);
        self->open(master);
    };
    connect(stack_, &StackModel::phaseChanged, this, &AppModel::derivedChanged);
    connect(stack_, &StackModel::isProjectChanged, this, &AppModel::derivedChanged);

    stackWorkspace_.load = [this](const StackRecord& record, const fs::path& master,
                                  const std::optional<ProjectPackage>& package,
                                  std::optional<std::vector<ProjectVersion>> versions) {
        stack_->load(record, master, package, std::move(versions));
    };
    stackWorkspace_.resetForOpenedMaster = [this] { stack_->resetForOpenedMaster(); };
    stackWorkspace_.newProject = [this] { stack_->newProject(); };
    // The starting recipe waits for the frames' capture data, then takes the
    // lights' most common known camera.
    stackWorkspace_.whenMetadataRead = [this](std::function<void()> then) {
        if (stack_->headersPending()) stack_->afterHeaderReads(std::move(then));
        else then();
    };
    stackWorkspace_.lightCamera = [this] { return FrameSetAnalysis::camera(stack_->frames(FrameKind::light)); };
}

// ---- Setters ----

void AppModel::setAppMode(AppMode value) { assign(appMode_, value, &AppModel::appModeChanged); }

void AppModel::setRecipe(const Recipe& value) {
    const Recipe previous = recipe_;
    ++recipeBeingSet_;
    assign(recipe_, value, &AppModel::recipeChanged, true);
    --recipeBeingSet_;
    if (!suppressRecipeReaction_) recipeDidChange(previous);
    if (recipeBeingSet_ == 0 && fitBlackPointAfterEdit_) {
        fitBlackPointAfterEdit_ = false;
        fitBlackPointToMode();
    }
}

void AppModel::setMeasuringStartingTone(bool measuring) {
    assign(measuringStartingTone_, measuring, &AppModel::measuringStartingToneChanged);
}

void AppModel::setPhase(const Phase& value) {
    exportPhase_ = false;
    assign(phase_, value, &AppModel::phaseChanged, true);
}
void AppModel::setExportPhase(std::string text) {
    // Set before the phase, so that views redrawn for it see an export's stage.
    exportPhase_ = true;
    assign(phase_, Phase::running(std::move(text)), &AppModel::phaseChanged, true);
}
void AppModel::setFitImage(const QImage& value) { assignImage(fitImage_, value, &AppModel::fitImageChanged); }
void AppModel::setLoadedMasterSize(const std::optional<std::pair<std::int64_t, std::int64_t>>& value) {
    assign(loadedMasterSize_, value, &AppModel::loadedMasterSizeChanged);
}
void AppModel::setCropSession(std::shared_ptr<CropSession> value) {
    cropSession_ = std::move(value);
    Q_EMIT cropSessionChanged();
    Q_EMIT derivedChanged();
}
void AppModel::setSkyMaskSession(std::shared_ptr<SkyMaskSession> value) {
    skyMaskSession_ = std::move(value);
    Q_EMIT skyMaskSessionChanged();
    Q_EMIT derivedChanged();
}
void AppModel::setSkySampleReport(const std::optional<GradientRemover::SampleReport>& value) {
    assign(skySampleReport_, value, &AppModel::skySampleReportChanged);
}
void AppModel::setTileImage(const QImage& value) { assignImage(tileImage_, value, &AppModel::tileImageChanged); }
void AppModel::setTileRect(const std::optional<PixelRect>& value) { assign(tileRect_, value, &AppModel::tileRectChanged); }
void AppModel::setImageWidth(std::int64_t value) { assign(imageWidth_, value, &AppModel::imageWidthChanged, true); }
void AppModel::setImageHeight(std::int64_t value) { assign(imageHeight_, value, &AppModel::imageHeightChanged, true); }
void AppModel::setProxyFactor(std::int64_t value) { assign(proxyFactor_, value, &AppModel::proxyFactorChanged); }
void AppModel::setClippedBlack(double value) { assign(clippedBlack_, value, &AppModel::clippedBlackChanged); }
void AppModel::setHistogram(const PipelineController::Histogram& value) {
    assign(histogram_, value, &AppModel::histogramChanged);
}
void AppModel::setDocument(const std::optional<OpenDocument>& value) {
    assign(document_, value, &AppModel::documentChanged, true);
}
void AppModel::setIntegration(const std::optional<double>& value) {
    assign(integration_, value, &AppModel::integrationChanged);
}
void AppModel::setExclusionBanner(const std::optional<ExclusionBanner>& value) {
    assign(exclusionBanner_, value, &AppModel::exclusionBannerChanged, true);
}
void AppModel::setStackReview(std::optional<StackReviewItem> value) {
    stackReview_ = std::move(value);
    Q_EMIT stackReviewChanged();
}
void AppModel::setProcessRequest(const std::optional<ProcessRequest>& value) {
    assign(processRequest_, value, &AppModel::processRequestChanged, true);
}
void AppModel::setProcessDraft(const ProcessSettings& value) {
    if (processDraft_ == value) return;
    assign(processDraft_, value, &AppModel::processDraftChanged, true);
    scheduleProcessing();
}
void AppModel::setProcessFailure(const std::optional<std::string>& value) {
    assign(processFailure_, value, &AppModel::processFailureChanged);
}
void AppModel::setEngines(const ToolSelection& value) { assign(engines_, value, &AppModel::enginesChanged); }
void AppModel::setShownRetiredColorKeys(const std::set<std::string>& value) {
    assign(shownRetiredColorKeys_, value, &AppModel::shownRetiredColorKeysChanged);
}
void AppModel::setShowingBefore(bool value) { assign(showingBefore_, value, &AppModel::showingBeforeChanged); }
void AppModel::setNextSensor(const std::string& value) { assign(nextSensor_, value, &AppModel::nextSensorChanged); }
void AppModel::setNewStackConfirmationPending(bool value) {
    assign(newStackConfirmationPending_, value, &AppModel::newStackConfirmationPendingChanged);
}
void AppModel::setChainProgress(const std::optional<double>& value) {
    assign(chainProgress_, value, &AppModel::chainProgressChanged);
}
void AppModel::setChainCompletions(std::int64_t value) {
    assign(chainCompletions_, value, &AppModel::chainCompletionsChanged);
}
void AppModel::setIsRendering(bool value) { assign(isRendering_, value, &AppModel::isRenderingChanged); }
void AppModel::setJustExported(bool value) { assign(justExported_, value, &AppModel::justExportedChanged); }

// ---- Status, work ----

void AppModel::log(const std::string& line) {
    statusLineRetired_ = false;
    statusLog_.push_back(line);
    Q_EMIT statusLogChanged();
    if (statusLog_.size() > statusLogCapacity) {
        statusLog_.erase(statusLog_.begin(),
                         statusLog_.begin() + static_cast<std::ptrdiff_t>(statusLog_.size() - statusLogCapacity));
        Q_EMIT statusLogChanged();
    }
}

void AppModel::retireStatusLine(std::string_view prefix) {
    if (statusLineRetired_ || statusLog_.empty() || !statusLog_.back().starts_with(prefix)) return;
    statusLineRetired_ = true;
    Q_EMIT statusLogChanged();
}

std::optional<std::string> AppModel::currentStatusLine() const {
    if (statusLog_.empty() || statusLineRetired_) return std::nullopt;
    return statusLog_.back();
}

bool AppModel::isWorking() const {
    if (phase_.kind == Phase::Kind::running || phase_.kind == Phase::Kind::loading) return true;
    if (processRequest_) return true;
    return stack_->phase().isRunning();
}

AppModel::DocumentShape AppModel::documentShape() const {
    const bool project = stack_->isProject();
    if (!document_) return project ? DocumentShape::projectOnly : DocumentShape::nothing;
    return project ? DocumentShape::projectMaster : DocumentShape::standaloneMaster;
}

void AppModel::cancelAllWork() {
    processChoiceTask_.cancel();
    pendingWorkTask_.cancel();
    pendingBuild_ = false;
    buildTask_.cancel();
    viewTask_.cancel();
    pipeline_->cancelBuild();
    pipeline_->cancelView();
    pipeline_->cancelOpen();
    setProcessRequest(std::nullopt);
    setProcessFailure(std::nullopt);
}

// ---- Documents ----

void AppModel::open(const fs::path& url) {
    autosaveTask_.cancel();
    const auto departure = autosaveIfDirty();
    projectFiles_.cancel(ProjectFileWorker::Purpose::opening);
    openingReadError_ = nullptr;

    std::optional<ProjectPackage> package;
    std::optional<std::int64_t> number;
    if (ProjectPackage::isPackage(url)) {
        package = ProjectPackage(url);
    } else {
        package = ProjectPackage::containing(url);
        number = ProjectPackage::versionNumber(url);
        if (!package || !number) {
            openMaster(url, std::nullopt, std::nullopt, departure);
            return;
        }
    }
    // The project file may be large: it is read once, off the GUI thread. A
    // master that no version lists (a run ended before recording it) is then
    // listed again, under a free number when its own was handed out before,
    // the user told, and the changed file read again. A file that cannot be
    // read as a project is not read a second time.
    auto told = std::make_shared<std::vector<std::string>>();
    projectFiles_.read(
        ProjectFileWorker::Purpose::opening, *package, this,
        [this, url, package = *package, number, departure, told](ProjectFileWorker::Outcome outcome) {
            // Said once the document opens, after the lines of the document left behind are cleared.
            takenBackNotes_ = std::move(*told);
            openFromProjectFile(url, package, number, std::move(outcome), departure);
        },
        [checked = *package, told](const VelnorProject* project) {
            if (project ? !listsEveryMaster(checked, *project) : !checked.exists()) {
                try {
                    return !checked
                                .takeBackUnlistedMasters(
                                    [&told](std::string_view line) { told->emplace_back(line); })
                                .empty();
                } catch (...) {
                    // The project file stays as the read found it.
                }
            }
            return false;
        });
}

void AppModel::openFromProjectFile(const fs::path& url, const ProjectPackage& package,
                                   std::optional<std::int64_t> number, ProjectFileWorker::Outcome outcome,
                                   std::optional<std::string> departureError) {
    // Edits made while the file was read belong to the document being left.
    autosaveTask_.cancel();
    if (auto late = autosaveIfDirty()) departureError = late;
    std::shared_ptr<const VelnorProject> project;
    if (outcome.project) project = std::make_shared<const VelnorProject>(std::move(*outcome.project));
    openingReadError_ = outcome.error;
    const ReadProject read{project, outcome.stamp};
    if (!number) {
        if (project) {
            if (auto latest = project->latest()) {
                openMaster(package.masterURL(latest->number), OpenDocument::Version{package, latest->number}, latest,
                           departureError, read);
                return;
            }
        }
        openMaster(url, std::nullopt, std::nullopt, departureError);
        return;
    }
    if (project) {
        if (auto stored = project->versionNumbered(*number)) {
            openMaster(url, OpenDocument::Version{package, *number}, stored, departureError, read);
            return;
        }
    }
    openMaster(url, std::nullopt, std::nullopt, departureError);
}

void AppModel::openMaster(const fs::path& master, std::optional<OpenDocument::Version> version,
                          std::optional<ProjectVersion> stored, std::optional<std::string> departureError,
                          ReadProject read) {
    leaveDocument();
    OpenDocument document{master, version};
    setDocument(document);
    documentLoading_ = true;
    openedProjectStamp_ = version ? read.stamp : std::nullopt;
    setIntegration(stored ? stored->record.integration : std::nullopt);
    if (version) {
        QPointer<AppModel> self(this);
        projectWatcher_ = ProjectFileWatcher::make(version->package.projectFileURL(), *clock_, [self] {
            if (self) self->reloadRecipeFromProjectFile();
        });
    }
    if (pendingOpenNote && pendingOpenNote->master != master) pendingOpenNote.reset();
    if (exclusionBanner_ && exclusionBanner_->master != master) setExclusionBanner(std::nullopt);

    // The document's own record, for a review pressed for it whatever the stacking workspace holds.
    std::optional<StackRecord> sidecar;
    if (stored) {
        std::vector<ProjectVersion> earlier;
        if (read.project)
            for (const ProjectVersion& other : read.project->versions())
                if (other.number != stored->number) earlier.push_back(other);
        documentRecord_ = DocumentRecord{master, stored->record, std::move(earlier)};
    } else if ((sidecar = readRecordSidecar(master))) {
        documentRecord_ = DocumentRecord{master, *sidecar, {}};
    }

    const bool stackRunning = stack_->phase().isRunning();
    const auto& loaded = stack_->loadedRecordMaster();
    const bool gathering = !loaded && !stack_->frames().empty();
    if (!stackRunning && !(loaded && *loaded == master) && !gathering) {
        if (stored) {
            // The versions come from the read just made rather than another read of the file.
            std::optional<std::vector<ProjectVersion>> versions;
            if (read.project) versions = read.project->versions();
            stackWorkspace_.load(stored->record, master,
                                 version ? std::optional<ProjectPackage>(version->package) : std::nullopt,
                                 std::move(versions));
        } else if (sidecar) {
            stackWorkspace_.load(*sidecar, master, std::nullopt, std::nullopt);
        } else {
            stackWorkspace_.resetForOpenedMaster();
        }
    }

    setAppMode(AppMode::adjust);
    setPhase(Phase::loading());
    if (departureError) log("Recipe autosave failed: " + *departureError);
    for (const std::string& line : std::exchange(takenBackNotes_, {})) log(line);
    canvas_->restoreViewport(master);
    QImage preview = document.loadPreview();
    const bool hadStoredPreview = !preview.isNull();
    setFitImage(preview);

    const std::int64_t session = documentSession_;
    pipeline_->open(master).then(this, [this, session, hadStoredPreview, stored, master](TaskOutcome<QImage> outcome) {
        QImage firstLook;
        try {
            firstLook = outcome.get();
        } catch (const CancellationError&) {
            return;
        } catch (...) {
            // A failure that comes after the document was left must not touch the one open now.
            if (documentSession_ == session) openFailed(master, std::current_exception());
            return;
        }
        masterLoaded(session, std::move(firstLook), hadStoredPreview, stored, master);
    });
}

void AppModel::openFailed(const fs::path& master, const std::exception_ptr& error) {
    documentLoading_ = false;
    pendingOpenNote.reset();
    const std::string name = document_ ? document_->name() : master.filename().string();
    const std::string sentence =
        ProjectPackage::isPackage(master) ? projectFileProblem(openingReadError_) : openFailureReason(master, error);
    // Nothing of the document shown before stays to be edited: the recipe, the
    // processing draft and the picture's statistics go back to none.
    clearRecipe();
    setHistogram(PipelineController::Histogram::empty());
    setClippedBlack(0);
    setPhase(Phase::failed("Could not open " + name + ". " + sentence, false));
}

void AppModel::masterLoaded(std::int64_t session, QImage firstLook, bool hadStoredPreview,
                            std::optional<ProjectVersion> stored, fs::path master) {
    if (documentSession_ != session) return;
    // Remembered only now: a master that cannot be loaded is not reopened at
    // every launch, nor offered among the recent documents.
    settings_.set("lastMaster", master.string());
    if (document_) recents_.note(document_->url());
    if (!hadStoredPreview) setFitImage(firstLook);
    pipeline_->masterMegapixels().then(
        this, [this, session, hadStoredPreview, stored, master](TaskOutcome<std::optional<double>> megapixels) {
            try {
                masterMegapixels_ = megapixels.get();
            } catch (...) {
                masterMegapixels_.reset();
            }
            pipeline_->masterSize().then(
                this, [this, session, hadStoredPreview, stored, master](
                          TaskOutcome<std::optional<PipelineService::Size>> size) {
                    std::optional<std::pair<std::int64_t, std::int64_t>> loaded;
                    try {
                        if (auto value = size.get()) loaded = std::pair(value->width, value->height);
                    } catch (...) {
                    }
                    setLoadedMasterSize(loaded);
                    if (documentSession_ != session) return;
                    chooseRecipe(session, hadStoredPreview, stored, master);
                });
        });
}

void AppModel::chooseRecipe(std::int64_t session, bool hadStoredPreview, std::optional<ProjectVersion> stored,
                            fs::path master) {
    if (stored) {
        std::optional<Recipe> kept = stored->recipe ? std::optional(sanitizedRecipe(*stored->recipe)) : std::nullopt;
        // Another program may have stored a recipe while the master loaded: the
        // project file is read again, off the GUI thread, only when it changed.
        const auto& version = document_ ? document_->version : std::nullopt;
        if (!version ||
            (openedProjectStamp_ && ProjectFileWorker::stamp(version->package.projectFileURL()) == openedProjectStamp_)) {
            adoptStoredOrStartingRecipe(session, hadStoredPreview, stored, master, std::move(kept));
            return;
        }
        const std::int64_t number = version->number;
        projectFiles_.read(ProjectFileWorker::Purpose::recipeAtOpen, version->package, this,
                           [this, session, hadStoredPreview, stored, master, number,
                            kept = std::move(kept)](ProjectFileWorker::Outcome outcome) mutable {
                               if (documentSession_ != session) return;
                               std::optional<ProjectVersion> now;
                               if (outcome.project) now = outcome.project->versionNumbered(number);
                               if (now && now->recipe) kept = sanitizedRecipe(*now->recipe);
                               adoptStoredOrStartingRecipe(session, hadStoredPreview, stored, master, std::move(kept));
                           });
        return;
    }
    const fs::path sidecar = Recipe::sidecarURL(master);
    std::optional<Recipe> read;
    try {
        read = sanitizedRecipe(Recipe::read(sidecar));
    } catch (...) {
    }
    if (read) {
        adoptRecipe(*read, false, "Loaded recipe: " + sidecar.filename().string(), hadStoredPreview, stored, master);
        return;
    }
    adoptStoredOrStartingRecipe(session, hadStoredPreview, stored, master, std::nullopt);
}

void AppModel::adoptStoredOrStartingRecipe(std::int64_t session, bool hadStoredPreview,
                                           std::optional<ProjectVersion> stored, fs::path master,
                                           std::optional<Recipe> storedRecipe) {
    if (storedRecipe) {
        adoptRecipe(*storedRecipe, false, std::nullopt, hadStoredPreview, stored, master);
        return;
    }
    QPointer<AppModel> self(this);
    stackWorkspace_.whenMetadataRead([self, session, hadStoredPreview, stored, master] {
        if (!self || self->documentSession_ != session) return;
        self->adoptRecipe(startingRecipe(self->stackWorkspace_.lightCamera()), true, std::nullopt, hadStoredPreview,
                          stored, master);
    });
}

void AppModel::adoptRecipe(const Recipe& chosen, bool autoTone, std::optional<std::string> logLine,
                           bool hadStoredPreview, std::optional<ProjectVersion> stored, const fs::path& master) {
    const Recipe previous = recipe_;
    suppressRecipeReaction_ = true;
    setRecipe(chosen);
    suppressRecipeReaction_ = false;
    seedProcessDraft(previous);
    noteRetiredColorRows();
    autoToneOnFirstChain_ = autoTone;
    setMeasuringStartingTone(false);
    fitBlackPointWhenReady_ = false;
    fitBlackPointAfterEdit_ = false;
    if (logLine) log(*logLine);
    savedRecipe_ = recipe_;
    openedRecipe_ = recipe_;
    Q_EMIT derivedChanged();  // the document is open now

    if (pendingOpenNote && pendingOpenNote->master == master) {
        log(pendingOpenNote->note);
    } else if (stored && stored->record.alignedCount > 0 && !stored->record.lights.empty()) {
        std::string line = "Stacked " + std::to_string(stored->record.alignedCount) + " of " +
                           std::to_string(stored->record.listedLights()) + " frames into " +
                           master.filename().string();
        if (stored->record.stackSeconds) line += " in " + Strings::Canvas::elapsed(*stored->record.stackSeconds);
        log(line);
    }
    pendingOpenNote.reset();
    // A stored preview is drawn turned and cropped already.
    if (!hadStoredPreview && !fitImage_.isNull()) setFitImage(turned(fitImage_, recipe_.rotation));
    documentLoading_ = false;
    setProcessDraft(processSettings(recipe_));
    startBuild(processDraft_);
}

void AppModel::leaveDocument() {
    cancelAllWork();
    // A read for the document being left; an open under way is the caller's to keep or stop.
    projectFiles_.cancel(ProjectFileWorker::Purpose::recipeAtOpen);
    projectFiles_.cancel(ProjectFileWorker::Purpose::outsideChange);
    openedProjectStamp_.reset();
    landedChainRecipe_.reset();
    builtRegion_.reset();
    ++documentSession_;
    documentLoading_ = false;
    setMeasuringStartingTone(false);
    if (projectWatcher_) projectWatcher_->stop();
    projectWatcher_.reset();
    previewNeedsSaving = false;
    savedRecipe_.reset();
    openedRecipe_.reset();
    documentRecord_.reset();
    setShowingBefore(false);
    if (undoStack) undoStack->clear();
    editBurst_.reset();
    if (!statusLog_.empty()) {
        statusLog_.clear();
        Q_EMIT statusLogChanged();
    }
    setFitImage(QImage());
    dropTile();
    setLoadedMasterSize(std::nullopt);
    setCropSession(nullptr);
    setSkyMaskSession(nullptr);
    setSkySampleReport(std::nullopt);
    setShownRetiredColorKeys({});
    visibleTile.reset();
    setImageWidth(0);
    setImageHeight(0);
    // The picture's figures belong to the document left.
    setHistogram(PipelineController::Histogram::empty());
    setClippedBlack(0);
    setProxyFactor(1);
}

void AppModel::clearRecipe() {
    const Recipe previous = recipe_;
    suppressRecipeReaction_ = true;
    setRecipe(Recipe());
    suppressRecipeReaction_ = false;
    seedProcessDraft(previous);
    noteRetiredColorRows();
}

void AppModel::closeMaster() {
    // A package still being read is not opened after all.
    projectFiles_.cancelReads();
    if (!document_) return;
    autosaveTask_.cancel();
    (void)autosaveIfDirty();
    leaveDocument();
    setDocument(std::nullopt);
    setIntegration(std::nullopt);
    setPhase(Phase::empty());
    clearRecipe();
}

void AppModel::newStack() {
    if (stack_->phase().isRunning()) return;
    if (documentShape() != DocumentShape::nothing) {
        setNewStackConfirmationPending(true);
        return;
    }
    startNewStack();
}

void AppModel::startNewStack() {
    setNewStackConfirmationPending(false);
    closeMaster();
    stackWorkspace_.newProject();
    setAppMode(AppMode::stack);
}

void AppModel::reopenLastMasterIfIdle() {
    if (document_ || projectFiles_.isReading(ProjectFileWorker::Purpose::opening)) return;
    if (!stack_->isProject() && stack_->offerKeptMaster()) {
        setAppMode(AppMode::stack);
        return;
    }
    auto last = settings_.string("lastMaster");
    if (!last || last->empty()) return;
    std::error_code error;
    if (!fs::exists(fs::path(*last), error)) return;
    open(fs::path(*last));
}

void AppModel::loadRecipe(const fs::path& from) {
    if (!isDocumentOpen()) return;
    Recipe read;
    try {
        read = sanitizedRecipe(Recipe::read(from));
    } catch (...) {
        log("Recipe load failed: " + PipelineController::sentence(std::current_exception()));
        return;
    }
    setRecipe(read);
    log("Loaded recipe: " + from.filename().string());
}

void AppModel::persistViewport() {
    if (document_) canvas_->persistViewport(document_->master);
}

void AppModel::savePreview() {
    if (document_ && !fitImage_.isNull()) document_->savePreview(fitImage_);
}

}  // namespace velnor::app
