#pragma once
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSizeF>
#include <QUndoStack>

#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/CanvasHost.hpp"
#include "app/model/CanvasState.hpp"
#include "app/ground/PixelRect.hpp"
#include "app/model/SkySampleEditorHost.hpp"
#include "app/model/SkyMaskBrush.hpp"
#include "app/model/DocumentFiles.hpp"
#include "app/model/PipelineService.hpp"
#include "app/document/ProjectFileWorker.hpp"
#include "app/model/ProjectFileWatcher.hpp"
#include "app/model/RecipeUndoNaming.hpp"
#include "app/model/RecentDocuments.hpp"
#include "app/model/RetiredColorRows.hpp"
#include "app/pipeline/ChainProgressEstimator.hpp"
#include "app/pipeline/ProcessTools.hpp"
#include "app/model/StackReviewItem.hpp"
#include "app/ground/Clock.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/model/PanelPresenter.hpp"
#include "app/ground/ShareFolder.hpp"
#include "core/develop/Recipe.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/PixelSize.hpp"
#include "core/image/QuarterTurn.hpp"
#include "core/project/StackRecord.hpp"
#include "core/tools/ToolSelection.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

class CropSession;
class SkyMaskSession;
class StackModel;

/// The one model of the application window, on the GUI thread: the workspace
/// shown, the phase, the developed picture, the status lines, the open
/// document, banners and editing states, the current recipe and the machinery
/// that turns edits into work. Every observed field notifies through its own
/// signal only when an assignment changes it (pictures compared by their
/// cache key); the editing sessions, the stack review and changes made in
/// place always notify; computed values follow `derivedChanged()`.
class AppModel : public QObject, public CanvasHost {
    Q_OBJECT
    Q_PROPERTY(AppMode appMode READ appMode WRITE setAppMode NOTIFY appModeChanged)
    Q_PROPERTY(velnor::Recipe recipe READ recipe WRITE setRecipe NOTIFY recipeChanged)
    Q_PROPERTY(Phase phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(QImage fitImage READ fitImage WRITE setFitImage NOTIFY fitImageChanged)
    Q_PROPERTY(std::shared_ptr<CropSession> cropSession READ cropSession WRITE setCropSession NOTIFY cropSessionChanged)
    Q_PROPERTY(std::shared_ptr<SkyMaskSession> skyMaskSession READ skyMaskSession WRITE setSkyMaskSession NOTIFY
                   skyMaskSessionChanged)
    Q_PROPERTY(QImage tileImage READ tileImage WRITE setTileImage NOTIFY tileImageChanged)
    Q_PROPERTY(std::int64_t imageWidth READ imageWidth WRITE setImageWidth NOTIFY imageWidthChanged)
    Q_PROPERTY(std::int64_t imageHeight READ imageHeight WRITE setImageHeight NOTIFY imageHeightChanged)
    Q_PROPERTY(std::int64_t proxyFactor READ proxyFactor WRITE setProxyFactor NOTIFY proxyFactorChanged)
    Q_PROPERTY(double clippedBlack READ clippedBlack WRITE setClippedBlack NOTIFY clippedBlackChanged)
    Q_PROPERTY(std::vector<std::string> statusLog READ statusLog NOTIFY statusLogChanged)
    Q_PROPERTY(bool showingBefore READ showingBefore WRITE setShowingBefore NOTIFY showingBeforeChanged)
    Q_PROPERTY(bool newStackConfirmationPending READ newStackConfirmationPending WRITE
                   setNewStackConfirmationPending NOTIFY newStackConfirmationPendingChanged)
    Q_PROPERTY(std::int64_t chainCompletions READ chainCompletions NOTIFY chainCompletionsChanged)
    Q_PROPERTY(bool justExported READ justExported WRITE setJustExported NOTIFY justExportedChanged)
    Q_PROPERTY(bool isRendering READ isRendering NOTIFY isRenderingChanged)
    Q_PROPERTY(std::string nextSensor READ nextSensor NOTIFY nextSensorChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY derivedChanged)

public:
    /// The workspace the window shows.
    enum class AppMode { stack, adjust };
    Q_ENUM(AppMode)

    /// What the window is doing.
    struct Phase {
        enum class Kind { running, failed, empty, loading, ready };
        Kind kind = Kind::empty;
        /// The status text of `running`, the message of `failed`.
        std::string text;
        /// `failed` only: the failing step needs an outside program that is missing.
        bool toolMissing = false;

        static Phase running(std::string text) { return {Kind::running, std::move(text), false}; }
        static Phase failed(std::string message, bool toolMissing) {
            return {Kind::failed, std::move(message), toolMissing};
        }
        static Phase empty() { return {}; }
        static Phase loading() { return {Kind::loading, {}, false}; }
        static Phase ready() { return {Kind::ready, {}, false}; }
        bool operator==(const Phase&) const = default;
    };

    /// What the window shows, derived from the open document and the stacking workspace.
    enum class DocumentShape { nothing, projectOnly, standaloneMaster, projectMaster };

    /// The banner about frames left out of the last stack of a master.
    struct ExclusionBanner {
        std::filesystem::path master;
        std::string text;
        bool operator==(const ExclusionBanner&) const = default;
    };

    /// The pending or running outside-tool processing request.
    struct ProcessRequest {
        ProcessSettings settings;
        std::string stage;
        std::optional<double> progress;
        Clock::TimePoint startedAt;
        bool operator==(const ProcessRequest&) const = default;
    };

    /// One render the render consumer performs.
    struct RenderRequest {
        Recipe recipe;
        std::optional<PixelRect> tile;
        bool paintingClipping = false;
        bool exactStatistics = false;
    };

    /// A note to log once a given master has opened.
    struct OpenNote {
        std::filesystem::path master;
        std::string note;
    };

    /// What the model reaches outside itself; tests replace any of it.
    struct Services {
        /// The pipeline (the controller on its own compute scheduler when absent).
        std::shared_ptr<PipelineService> pipeline;
        /// Delays and the wall clock (the system's when absent).
        Clock* clock = nullptr;
        /// The application's settings ("sensor", "lastMaster", "recentDocuments", the viewports).
        std::optional<Settings> settings;
        /// The stacking workspace (a new one when absent); the model keeps it.
        StackModel* stack = nullptr;
        /// The outside-tool state (a new one on the standard configuration when absent).
        ProcessTools* processTools = nullptr;
    };

    /// The calls of the stacking workspace that opening and leaving documents
    /// make; wired to the stacking model by default.
    struct StackWorkspace {
        /// Loads a stack record for a master (and its package, with the package's
        /// versions when they have just been read).
        std::function<void(const StackRecord&, const std::filesystem::path&, const std::optional<ProjectPackage>&,
                           std::optional<std::vector<ProjectVersion>>)>
            load;
        /// Forgets any loaded record for a master that has none.
        std::function<void()> resetForOpenedMaster;
        /// Begins a new stacking project.
        std::function<void()> newProject;
        /// Calls back once the frames' capture data has been read (at once when nothing is being read).
        std::function<void(std::function<void()>)> whenMetadataRead;
        /// The camera of the light frames, if known.
        std::function<std::optional<std::string>()> lightCamera;
    };

    static constexpr std::size_t statusLogCapacity = 500;
    static constexpr std::chrono::milliseconds processChoicePause{800};

    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(Services services, QObject* parent = nullptr);
    ~AppModel() override;

    // ---- Constant parts ----

    StackModel& stack() { return *stack_; }
    ProcessTools& processTools() { return *processTools_; }
    CanvasState& canvas() { return *canvas_; }
    PipelineService& controller() { return *pipeline_; }
    Clock& clock() { return *clock_; }
    /// The stacking-workspace calls; replaceable in tests.
    StackWorkspace& stackWorkspace() { return stackWorkspace_; }
    /// The application's settings.
    Settings& settings() { return settings_; }
    const Settings& settings() const { return settings_; }

    // ---- Observed fields ----

    AppMode appMode() const { return appMode_; }
    void setAppMode(AppMode value);
    const Recipe& recipe() const { return recipe_; }
    /// Runs the edit reaction unless `suppressRecipeReaction` is set, also for an equal recipe.
    void setRecipe(const Recipe& value);
    const Phase& phase() const { return phase_; }
    void setPhase(const Phase& value);
    const QImage& fitImage() const { return fitImage_; }
    void setFitImage(const QImage& value);
    const std::optional<std::pair<std::int64_t, std::int64_t>>& loadedMasterSize() const { return loadedMasterSize_; }
    const std::shared_ptr<CropSession>& cropSession() const { return cropSession_; }
    void setCropSession(std::shared_ptr<CropSession> value);
    const std::shared_ptr<SkyMaskSession>& skyMaskSession() const { return skyMaskSession_; }
    void setSkyMaskSession(std::shared_ptr<SkyMaskSession> value);
    const std::optional<GradientRemover::SampleReport>& skySampleReport() const { return skySampleReport_; }
    void setSkySampleReport(const std::optional<GradientRemover::SampleReport>& value);
    const QImage& tileImage() const { return tileImage_; }
    void setTileImage(const QImage& value);
    const std::optional<PixelRect>& tileRect() const { return tileRect_; }
    void setTileRect(const std::optional<PixelRect>& value);
    std::int64_t imageWidth() const { return imageWidth_; }
    void setImageWidth(std::int64_t value);
    std::int64_t imageHeight() const { return imageHeight_; }
    void setImageHeight(std::int64_t value);
    std::int64_t proxyFactor() const { return proxyFactor_; }
    void setProxyFactor(std::int64_t value);
    double clippedBlack() const { return clippedBlack_; }
    void setClippedBlack(double value);
    const PipelineController::Histogram& histogram() const { return histogram_; }
    void setHistogram(const PipelineController::Histogram& value);
    const std::vector<std::string>& statusLog() const { return statusLog_; }
    /// The status line the status bar shows: the newest line, unless what it
    /// reported has since been put right (a failure followed by a success).
    std::optional<std::string> currentStatusLine() const;
    const std::optional<OpenDocument>& document() const { return document_; }
    const std::optional<double>& integration() const { return integration_; }
    const std::optional<ExclusionBanner>& exclusionBanner() const { return exclusionBanner_; }
    void setExclusionBanner(const std::optional<ExclusionBanner>& value);
    const std::optional<StackReviewItem>& stackReview() const { return stackReview_; }
    void setStackReview(std::optional<StackReviewItem> value);
    const std::optional<ProcessRequest>& processRequest() const { return processRequest_; }
    void setProcessRequest(const std::optional<ProcessRequest>& value);
    const ProcessSettings& processDraft() const { return processDraft_; }
    void setProcessDraft(const ProcessSettings& value);
    const std::optional<std::string>& processFailure() const { return processFailure_; }
    void setProcessFailure(const std::optional<std::string>& value);
    const ToolSelection& engines() const { return engines_; }
    void setEngines(const ToolSelection& value);
    const std::set<std::string>& shownRetiredColorKeys() const { return shownRetiredColorKeys_; }
    void setShownRetiredColorKeys(const std::set<std::string>& value);
    bool showingBefore() const { return showingBefore_; }
    void setShowingBefore(bool value);
    const std::string& nextSensor() const { return nextSensor_; }
    bool newStackConfirmationPending() const { return newStackConfirmationPending_; }
    void setNewStackConfirmationPending(bool value);
    const std::optional<double>& chainProgress() const { return chainProgress_; }
    void setChainProgress(const std::optional<double>& value);
    std::int64_t chainCompletions() const { return chainCompletions_; }
    void setChainCompletions(std::int64_t value);
    bool justExported() const { return justExported_; }
    void setJustExported(bool value);
    bool isRendering() const { return isRendering_; }
    void setIsRendering(bool value);

    // ---- Plain fields read by other parts ----

    std::optional<PixelRect> visibleTile;
    /// The window's undo stack, supplied by the main window; the model holds it weakly.
    QPointer<QUndoStack> undoStack;
    const std::optional<Recipe>& savedRecipe() const { return savedRecipe_; }
    const std::optional<Recipe>& openedRecipe() const { return openedRecipe_; }
    bool autoToneOnFirstChain() const { return autoToneOnFirstChain_; }
    /// The starting tone is being measured on the first landed run: its sky
    /// target and black point are not the document's yet.
    bool measuringStartingTone() const { return measuringStartingTone_; }
    std::int64_t documentSession() const { return documentSession_; }
    bool documentLoading() const { return documentLoading_; }
    const std::optional<double>& masterMegapixels() const { return masterMegapixels_; }
    const std::optional<std::filesystem::path>& masterAtJobStart() const { return masterAtJobStart_; }
    std::optional<OpenNote> pendingOpenNote;
    bool previewNeedsSaving = false;

    // ---- Computed ----

    /// Something runs that quitting would interrupt.
    bool isWorking() const;
    DocumentShape documentShape() const;
    /// A document is open and its master has loaded: its recipe is the one on
    /// screen, and it may be edited, saved and exported. False with nothing
    /// open, while a document opens and after its master could not be opened.
    bool isDocumentOpen() const { return document_.has_value() && openedRecipe_.has_value(); }
    /// The project file of a package being opened is being read.
    bool isReadingProjectFile() const { return projectFiles_.isReading(ProjectFileWorker::Purpose::opening); }
    /// A read or an autosave of the open document's files is under way on the file worker.
    bool isWorkingOnProjectFile() const {
        return autosaveFlight_ || projectFiles_.isReading(ProjectFileWorker::Purpose::recipeAtOpen) ||
               projectFiles_.isReading(ProjectFileWorker::Purpose::outsideChange);
    }

    // ---- Work ----

    /// Stops all pending and running development work and invalidates the work in flight.
    void cancelAllWork();

    // ---- Documents ----

    /// Saves the document being left and opens a master or a project package.
    /// A project file is read off the GUI thread first (the document on screen
    /// stays until it has been read); a newer open or a close drops that read.
    void open(const std::filesystem::path& url);
    /// Forgets everything of the current document.
    void leaveDocument();
    /// Closes the document: nothing open, phase empty, the default recipe.
    void closeMaster();
    /// Begins a new stack, or asks first when a document or project is open.
    void newStack();
    /// Closes the master and begins a new stacking project.
    void startNewStack();
    /// Opens the master opened last when nothing is open. A stacked master
    /// that an earlier session kept for want of a place comes first: with
    /// nothing open and no stacking project, the stacking workspace offers it
    /// again (`StackModel::offerKeptMaster`) and nothing else is opened.
    void reopenLastMasterIfIdle();
    /// Replaces the current recipe by a recipe file.
    void loadRecipe(const std::filesystem::path& from);
    /// Stores the whole picture as the project version's preview.
    void savePreview();

    // ---- Application shell ----

    /// The picture can be exported: the phase is ready and no editor is open.
    bool exportAvailable() const;
    /// Asks for a project package or a stacked master TIFF, then opens it.
    void presentOpenPanel();
    /// The first step of quitting: drops the pending autosave and writes a
    /// changed recipe. Stops nothing, so a quit the user withdraws after a
    /// failed save leaves every run going. Returns the save's error sentence,
    /// if the save failed.
    std::optional<std::string> saveForTermination();
    /// The second step, once quitting is decided: stops all development work
    /// and the running stack.
    void stopWorkForTermination();

    // ---- Saving, export and sharing (AppModelExport.cpp) ----

    /// How long the toolbar's export item shows its check mark after an export.
    static constexpr Clock::Duration justExportedFor{1500};
    /// The setting that remembers the type last chosen in the export panel.
    static constexpr const char* exportContentTypeKey = "exportContentType";
    /// The explanation the export panel shows when it offers Photoshop.
    static constexpr const char* exportPanelMessage =
        "TIFF saves the image plus separate starless and stars files. Photoshop saves one layered file. JPEG and "
        "PNG save the image only.";
    /// The export panel's types: TIFF, JPEG, PNG, then Photoshop when asked for.
    static std::vector<ExportFileType> exportFileTypes(bool withPhotoshop);

    /// The folder holding the open document (the master, or the package of a version); none without one.
    std::optional<std::filesystem::path> exportDirectory() const;
    /// Writes the recipe of the open document now.
    void saveRecipe();
    /// Puts the equivalent `velnor-stack` command on the clipboard.
    void copyCLICommand();
    /// Asks where to export, then exports there.
    void presentExportPanel();
    /// Exports the full-resolution picture to `url`; its extension picks the format.
    void exportTo(const std::filesystem::path& url);
    /// Writes a JPEG into a new private share folder, puts its file URL on the
    /// clipboard and opens the folder.
    void share();
    /// Asks for a recipe file, then loads it.
    void presentLoadRecipePanel();
    /// Asks for the outside star-removal program, then remembers it.
    void presentStarlessToolPanel();
    /// An export or share is waiting for its answer.
    bool isExporting() const { return exportsInFlight_ > 0; }
    /// Calls `action` once no export or share waits for its answer (at once when none does).
    void whenExportsEnd(std::function<void()> action);

    /// The dialogs: the main window sets the standard ones, tests their own.
    PanelPresenter* panels = &PanelPresenter::none();
    /// Opens folders on the desktop; tests set their own.
    FolderOpener* folderOpener = &FolderOpener::desktop();
    /// Where share folders are made.
    std::filesystem::path shareRoot = ShareFolder::root();

    // ---- CanvasHost ----

    CanvasState& canvasState() override { return *canvas_; }
    void setVisibleTile(std::optional<PixelRect> tile) override { visibleTile = tile; }
    void requestRender() override;
    void persistViewport() override;
    void showBefore(bool on) override;
    bool canMakeBlack() const override;
    void makeBlack(QPointF point) override;

    // ---- The object-box editor's host (AppModelSkySampleHost.cpp) ----

    /// What the object-box editor reads of this model and asks it to do; lives as long as the model.
    SkySampleEditorHost& skySampleHost();

    // ---- Filled by the edit, work, processing and hand-over parts ----

    /// Writes a changed recipe of the open document; the error's sentence when that fails.
    std::optional<std::string> autosaveIfDirty();
    /// The processing draft seeded from the recipe, kept where the previous recipe agreed.
    void seedProcessDraft(const Recipe& previous);
    /// The recipe a master without one starts with.
    static Recipe startingRecipe(const std::optional<std::string>& camera);
    void noteRetiredColorRows();
    /// Puts the recipe and the processing draft back to none, without an undo step or a save.
    void clearRecipe();
    void reloadRecipeFromProjectFile();
    /// Makes a landed processing build's settings part of the recipe (one undo step).
    void commitProcessing(const ProcessSettings& settings);
    /// Applies the starting automatic tone once the first run of a new master lands.
    void applyStartingAutoTone();
    /// Measures the black level for the current recipe and sets it (one undo step).
    void autoStretch();
    /// Switches the object-box editor on in its by-hand mode, or closes it and
    /// drops the hand marks from the recipe.
    void setSkyMaskModeByHand(bool byHand);

    // ---- Crop and object-box editing sessions ----

    /// How the background gradient is sampled, as the inspector offers it.
    enum class SkyGradientChoice { off, automatic, byHand };

    /// The loaded master's size after `turn`; none before the master has loaded.
    std::optional<PixelSize> turnedMasterSize(QuarterTurn turn) const;
    /// The published picture is the whole master turned by the recipe's rotation.
    bool showsWholeFrame() const;
    /// Opens the crop editor on the whole frame, the draft being the recipe's crop.
    void beginCropEditing();
    /// Writes the crop editor's turn and crop into the recipe and closes it.
    void finishCropEditing();
    /// Closes the crop editor without changing the recipe.
    void cancelCropEditing();
    /// Closes any crop editor and removes the crop from the recipe.
    void clearCrop();
    /// Opens the object-box editor when the recipe removes the gradient and a sample report exists.
    void beginSkySamplesEditing();
    /// Writes the object-box editor's marks into the recipe and closes it.
    void finishSkySamplesEditing();
    /// The open object-box session's mode, else the recipe's.
    bool skyMaskByHand() const;
    /// Off, automatic or by hand, read from the processing draft.
    SkyGradientChoice skyGradientChoice() const;
    void setSkyGradientChoice(SkyGradientChoice choice);
    /// Replaces the open session's marks by the report's suggested boxes.
    void fillSkyMaskFromAutomatic();
    /// The status a sample box is drawn with.
    GradientRemover::SampleStatus skySampleStatus(const GradientRemover::SampleBox& box) const;
    /// Starts a brush stroke on the report's box under a point in master pixels.
    void beginSkyMaskStroke(QPointF master, SkyMaskBrush brush);
    /// Continues the stroke on the report's box under a point in master pixels.
    void continueSkyMaskStroke(QPointF master, SkyMaskBrush brush);

    // ---- Stack hand-over, review and retired colour rows ----

    /// The text of the exclusion banner while its master is the open document.
    std::optional<QString> visibleExclusionBanner() const;
    /// Shows the night report of the stacking workspace's loaded record in the
    /// review, or, without a record, the flagged frames in the stacking workspace.
    /// Pressed for a given master (the exclusion banner's) that the workspace
    /// has not loaded, it shows the report of that master's own record, kept
    /// from its opening, whatever the workspace holds; with no such record it
    /// only says so in the status log.
    void reviewExclusions(const std::optional<std::filesystem::path>& pressedFor = std::nullopt);
    /// Puts a retired colour row's field back to its default (one undo step) and hides the row.
    void resetRetiredColorRow(const RetiredColorRow& row);

    // ==== Development runs, progress and renders (AppModelWork*.cpp) ====

    /// The kind of run whose events are consumed.
    enum class Work { build, view };

    /// The pause that gathers a burst of coalescible edits into one run.
    static constexpr std::chrono::milliseconds workDebounce{250};
    /// How often the progress bars move between stage events.
    static constexpr std::chrono::milliseconds progressTick{100};
    /// The pause between a published fit render and the render of its tile.
    static constexpr std::chrono::milliseconds tileDelay{250};
    /// The most pixels a tile may hold.
    static constexpr std::int64_t maxTilePixels = 16'000'000;
    /// The stage text of a run starting while nothing else is shown.
    static constexpr const char* preparingText = "Preparing";
    /// The stage text of a run replacing one still going.
    static constexpr const char* finishingText = "Finishing current step";

    /// Starts the run an edit needs: a build (or a view before anything landed)
    /// at once, or after a pause that gathers coalescible edits.
    void startWork(bool build, bool recollectsOnly, bool coalescible);
    /// Starts a build with the processing settings `settings` (nothing while a document loads).
    void startBuild(const ProcessSettings& settings);
    /// Starts a view run: the stretch re-solved and the preview rebuilt on the built layers.
    void startView();
    /// Stops the running view run, else the running build. Does nothing while
    /// the progress shown is an export's, which runs to its end.
    void cancelChain();
    /// Whether the progress shown can be stopped: not while it is an export's.
    bool chainStoppable() const;
    /// The failure text shown when the first development of a document was
    /// stopped before it landed.
    static constexpr const char* firstRunStoppedText = "Development was stopped before the picture was finished.";
    /// Builds again after a failure.
    void retryChain();
    /// Whether the layers already built can serve `crop` by cutting them.
    bool cropIsACut(const std::optional<CropRect>& crop) const;
    /// Megapixels a build covers: the crop grown by the tool margin and clamped
    /// to the turned master (the whole frame while the crop editor is open).
    std::optional<double> chainMegapixels() const;
    /// Whether renders may follow edits while a run is going.
    bool previewLiveDuringChain() const;
    /// The recipe with no crop while the crop editor is open.
    Recipe viewRecipe() const;
    /// The view recipe with the five processing fields of `settings`.
    Recipe runRecipe(const ProcessSettings& settings) const;
    /// The processing settings a recipe stands for: star definition 0 while
    /// sharpening, no denoising unless its strength is above 0.
    static ProcessSettings processSettings(const Recipe& recipe);

    /// The recipe renders use now: the before look while the before view is on.
    Recipe renderRecipe() const;
    /// The opened recipe when the before view can show it without other layers.
    std::optional<Recipe> beforeLook() const;
    /// Removes the shown tile.
    void dropTile();

    // Read-only views of the work state.
    const std::optional<Recipe>& landedChainRecipe() const { return landedChainRecipe_; }
    const std::optional<CropRect>& builtRegion() const { return builtRegion_; }
    const std::optional<ChainProgressEstimator>& buildEstimator() const { return buildEstimator_; }
    const std::optional<ChainProgressEstimator>& viewEstimator() const { return viewEstimator_; }
    bool pendingBuild() const { return pendingBuild_; }
    bool workPending() const { return pendingWorkTask_.isPending(); }
    bool buildRunning() const { return buildTask_.isPending(); }
    bool viewRunning() const { return viewTask_.isPending(); }
    bool progressTickerRunning() const { return progressTicker_.isPending(); }
    std::int64_t rendersInFlight() const { return rendersInFlight_; }
    const std::optional<Recipe>& tileRecipe() const { return tileRecipe_; }
    bool sliderDragging() const { return sliderDragging_; }
    bool paintingClipping() const { return paintingClipping_; }
    void setSliderDragging(bool value) { sliderDragging_ = value; }
    void setPaintingClipping(bool value) { paintingClipping_ = value; }

    // ==== End of development runs ====

    // ---- Recipe edits, undo, autosave, processing choices and outside edits ----

    /// Pause after the last edit before the recipe is saved.
    static constexpr Clock::Duration autosaveDelay{2000};
    /// Repeats of one coalescible control closer than this merge into one undo step.
    static constexpr Clock::Duration editBurstWindow{1000};
    /// The camera sensor of the stacking sensor card: `nextSensor` while nothing
    /// is open, else the recipe's.
    std::string sensor() const;
    /// Sets `nextSensor` and the "sensor" setting, and with a document open
    /// edits the recipe's sensor.
    void setSensor(const std::string& value);
    /// A slider or histogram handle drag began (`active`) or ended; `key` is
    /// its parameter's key. Clipping is painted while the black point is
    /// dragged with Alt held.
    void sliderGestureChanged(bool active, const std::optional<std::string>& key);
    /// Brings the sky target into the range of the current stretch mode.
    void clampSkyTargetToMode();
    /// After a change of stretch mode: lowers a black point that clips more of
    /// the picture under the new mode than its automatic level to that level
    /// (one undo step); a lower black point stays. While a run is under way
    /// the check waits until the next view run lands.
    void fitBlackPointToMode();
    /// A run is under way or waits to start (its measurement would be stopped by it).
    bool workUnderWay() const;

    /// The draft differs from the recipe's own processing settings.
    bool isProcessPending() const;
    /// Starts a processing build for the draft now.
    void applyProcessing();
    /// The outside-tool settings changed: engines and found tools are read
    /// again, and a draft that separates stars or denoises runs again.
    void toolSettingsChanged();
    /// The user located the star-removal program: remembered, and the draft runs again.
    void starlessToolChosen(const std::filesystem::path& url);

    /// The watcher of the open project version's file; none otherwise.
    const ProjectFileWatcher* projectWatcher() const { return projectWatcher_.get(); }

Q_SIGNALS:
    void appModeChanged();
    void recipeChanged();
    void phaseChanged();
    void fitImageChanged();
    void loadedMasterSizeChanged();
    void cropSessionChanged();
    void skyMaskSessionChanged();
    void skySampleReportChanged();
    void tileImageChanged();
    void tileRectChanged();
    void imageWidthChanged();
    void imageHeightChanged();
    void proxyFactorChanged();
    void clippedBlackChanged();
    void histogramChanged();
    void statusLogChanged();
    void documentChanged();
    void integrationChanged();
    void exclusionBannerChanged();
    void stackReviewChanged();
    void processRequestChanged();
    void processDraftChanged();
    void processFailureChanged();
    void enginesChanged();
    void shownRetiredColorKeysChanged();
    void showingBeforeChanged();
    void nextSensorChanged();
    void newStackConfirmationPendingChanged();
    void chainProgressChanged();
    void chainCompletionsChanged();
    void justExportedChanged();
    void isRenderingChanged();
    void measuringStartingToneChanged();
    /// A computed value (`isWorking`, `documentShape`, …) may have changed.
    void derivedChanged();

protected:
    /// Appends one status line, keeping the newest `statusLogCapacity`.
    void log(const std::string& line);
    /// When the newest status line starts with `prefix`, it is no longer shown:
    /// what it reported has been put right.
    void retireStatusLine(std::string_view prefix);

private:
    /// The project as read when the document was opened, with the file's stamp then.
    struct ReadProject {
        std::shared_ptr<const VelnorProject> project;
        std::optional<ProjectFileWorker::Stamp> stamp;
    };
    /// Opens what a read project file says `url` stands for.
    void openFromProjectFile(const std::filesystem::path& url, const ProjectPackage& package,
                             std::optional<std::int64_t> number, ProjectFileWorker::Outcome outcome,
                             std::optional<std::string> departureError);
    void openMaster(const std::filesystem::path& master, std::optional<OpenDocument::Version> version,
                    std::optional<ProjectVersion> stored, std::optional<std::string> departureError,
                    ReadProject read = {});
    /// The open failed: the document stays named, with nothing of it or of the
    /// document before it left to edit.
    void openFailed(const std::filesystem::path& master, const std::exception_ptr& error);
    void masterLoaded(std::int64_t session, QImage firstLook, bool hadStoredPreview,
                      std::optional<ProjectVersion> stored, std::filesystem::path master);
    void chooseRecipe(std::int64_t session, bool hadStoredPreview, std::optional<ProjectVersion> stored,
                      std::filesystem::path master);
    /// Adopts the version's stored recipe when there is one, else the starting recipe.
    void adoptStoredOrStartingRecipe(std::int64_t session, bool hadStoredPreview, std::optional<ProjectVersion> stored,
                                     std::filesystem::path master, std::optional<Recipe> storedRecipe);
    void adoptRecipe(const Recipe& recipe, bool autoTone, std::optional<std::string> logLine, bool hadStoredPreview,
                     std::optional<ProjectVersion> stored, const std::filesystem::path& master);
    void recipeDidChange(const Recipe& previous);
    void setDocument(const std::optional<OpenDocument>& value);
    void setIntegration(const std::optional<double>& value);
    void setLoadedMasterSize(const std::optional<std::pair<std::int64_t, std::int64_t>>& value);
    void setNextSensor(const std::string& value);
    void wireStack();
    /// Takes over the master a stack run wrote: its banner, the carried look, opening or offering it.
    void stackFinished(const std::filesystem::path& master);
    /// What carrying a look over to a new master gave: the note to show, or the
    /// status line of its failure.
    struct CarriedLook {
        std::optional<std::string> note;
        std::optional<std::string> failure;
    };
    /// Stores the look of the master the run was stacked again from (`openLook`
    /// when that master is open, else the recipe stored for `source`) as the
    /// recipe of the new master `into`. File work only: runs off the GUI thread.
    static CarriedLook carryLook(const std::optional<std::filesystem::path>& source,
                                 const std::optional<Recipe>& openLook, const std::filesystem::path& into);
    /// Opens the new master when the document open at the start of the run
    /// still is, else offers it; tells the carried look's note or failure.
    void handOver(const std::filesystem::path& master, const CarriedLook& carried);
    /// Sets the recipe's black level from a measurement of the open master,
    /// unless another master opened meanwhile; failures are logged after `failurePrefix`.
    void adoptMeasuredBlackLevel(PipelineAnswer<double> measurement, std::string failurePrefix);
    /// Shows the fit picture turned and cut to `cutTo` (the whole `frame` when
    /// none) at once; nothing unless the whole frame shows and the cut lies inside it.
    void showFitImage(const std::optional<CropRect>& cutTo, QuarterTurn turn, QSizeF frame);

    // ==== Development runs, progress and renders: private part ====
    struct Run;
    using Continue = std::function<void()>;
    void scheduleWork(bool build);
    void startProgressTicker();
    void tickProgress();
    std::optional<ChainProgressEstimator> makeEstimator(Work kind, const std::vector<ChainStage>& plan);
    ChainProgressEstimator::TimePoint estimatorNow() const;
    const std::shared_ptr<LearnedStageDurations>& stageDurations();
    void consume(const std::shared_ptr<Run>& run);
    void pump(const std::shared_ptr<Run>& run);
    bool handle(const std::shared_ptr<Run>& run, const PipelineService::Event& event);
    void endRun(const std::shared_ptr<Run>& run);
    void workLanded(const Recipe& landed, std::int64_t session, Continue then);
    void adoptPublishedSize(Continue then);
    void publish(const PipelineService::FitRender& fit);
    std::optional<PixelRect> requestableTile() const;
    void drainRenders();
    void performRender(const RenderRequest& request);
    void scheduleTile(const RenderRequest& request, std::int64_t snapshot);
    /// After the tile delay (not while a slider is dragged), counts how much of
    /// the full-resolution picture the request's recipe clips black and shows
    /// that share in place of the reduced proxy's, which runs low.
    /// `waitedForTone`: the count was held back while the starting tone was measured.
    void scheduleClipCount(const RenderRequest& request, std::int64_t snapshot, bool waitedForTone = false);
    void renderTile(const RenderRequest& request, std::int64_t snapshot,
                    const std::shared_ptr<PendingCall::State>& task);
    // ==== End of the private part of development runs ====

    // ---- Recipe edits, undo, autosave, processing choices and outside edits ----

    friend class RecipeEditCommand;
    /// Assigns a recipe as an undo or redo step: the whole reaction, no new step.
    void replayRecipe(const Recipe& value);
    void registerRecipeUndo(const Recipe& previous, const RecipeUndoNaming::Change& change);
    /// Starts the runs a change from `previous` needs, and a render.
    void startEditWork(const Recipe& previous, const RecipeUndoNaming::Change& change);
    void scheduleAutosave();
    /// Why an autosave failed, as one sentence naming the file it was writing.
    static std::string autosaveFailureSentence(const OpenDocument& document, const std::exception_ptr& error);
    /// What a save of the open document's recipe came to: another program's
    /// recipe found in its place (nothing written), or the failure's sentence.
    struct SaveOutcome {
        std::optional<Recipe> elsewhere;
        std::optional<std::string> error;
    };
    /// An autosave under way on the file worker.
    struct AutosaveFlight {
        std::int64_t session = 0;
        Recipe writing;
        SaveOutcome outcome;  // set on the worker, read once the job is done
        bool applied = false;
    };
    /// The save of `writing` as the document's recipe, as a job for the file
    /// worker: the version's entry unless the file holds another recipe than
    /// `expected` for it, or the sidecar of a stand-alone master.
    static std::function<SaveOutcome()> recipeSaveJob(const OpenDocument& document, const Recipe& writing,
                                                      const Recipe& expected);
    /// Starts writing a changed recipe on the file worker; the window goes on meanwhile.
    void startAutosave();
    /// Takes in what an autosave came to (once).
    void finishAutosave(const std::shared_ptr<AutosaveFlight>& flight);
    /// Waits for the autosave under way, if any, and takes in what it came to.
    void settleAutosave();
    /// Makes a save's outcome the model's: the saved recipe, or the recipe
    /// found in the file, or a logged failure, whose sentence is returned.
    std::optional<std::string> applySaveOutcome(const Recipe& writing, const SaveOutcome& outcome);
    std::shared_ptr<AutosaveFlight> autosaveFlight_;
    /// What opening a project took back into it (masters no version listed), said once it opens.
    std::vector<std::string> takenBackNotes_;
    /// Another edit came while an autosave was under way: one more follows it.
    bool autosaveAgain_ = false;
    /// Why the last package being opened could not be read; none when it was.
    std::exception_ptr openingReadError_;
    /// Writes the recipe of the open document on the project-file worker: the
    /// sidecar of a stand-alone master, the version's entry in the project
    /// file. `done` gets the writer's error (none when written) on the GUI
    /// thread, unless another document opened meanwhile.
    void writeRecipeLater(const Recipe& value, std::function<void(std::exception_ptr)> done);
    /// Adopts a recipe another program stored for the open version, as an
    /// ordinary edit that is one undo step away and needs no saving.
    void adoptOutsideRecipe(const Recipe& stored);
    /// Stores the recipe as the open version's on the project-file worker,
    /// unless the project holds another recipe than `expected` for it: then
    /// nothing is written and `done` gets that one. `done` runs on the GUI
    /// thread with the error, if any, unless another document opened meanwhile.
    void saveVersionRecipeLater(const Recipe& recipe, const Recipe& expected,
                                std::function<void(std::optional<Recipe>, std::exception_ptr)> done);
    /// The black-point tools apply: the phase is ready and the stretch is not the contrast one.
    bool toneToolsApply() const;
    /// The recipe the black-point measurements use: the current one, without its crop while the crop editor is open.
    Recipe measuringRecipe() const;
    /// A pipeline error that ends a request without a message (not ready yet, or cancelled).
    static bool isQuietPipelineError(const std::exception_ptr& error);
    /// The answer of a pipeline call, or none once its failure has been logged
    /// after `failurePrefix` (a quiet failure logs nothing).
    template <typename T>
    std::optional<T> answerOrLog(TaskOutcome<T>& outcome, const std::string& failurePrefix) {
        try {
            return outcome.get();
        } catch (...) {
            logPipelineFailure(failurePrefix, std::current_exception());
            return std::nullopt;
        }
    }
    /// Logs `failurePrefix` and the failure's sentence, unless the failure is a quiet one.
    void logPipelineFailure(const std::string& failurePrefix, const std::exception_ptr& failure);
    void scheduleProcessing();

    // ---- Saving, export and sharing ----
    using ExportOutcome = TaskOutcome<std::vector<std::filesystem::path>>;
    /// The export worker: exports `recipe` to `url`, shows its stages while
    /// `session` is current, and hands the outcome to `done`.
    void runExport(const Recipe& recipe, const std::filesystem::path& url, const PipelineConfiguration& configuration,
                   std::int64_t session, std::function<void(ExportOutcome)> done);
    /// Keeps the exported recipe with the document when it is still the current one.
    void keepExportedRecipe(const Recipe& exported);
    void presentExportDone(const std::vector<std::filesystem::path>& written);
    void presentSharePicker(const std::filesystem::path& file);
    /// Shows an export's stage as the window's phase.
    void setExportPhase(std::string text);
    std::int64_t exportsInFlight_ = 0;
    /// The phase shown is an export's stage.
    bool exportPhase_ = false;
    /// The newest status line reports something since put right.
    bool statusLineRetired_ = false;
    std::vector<std::function<void()>> exportWaiters_;

    std::unique_ptr<ProjectFileWatcher> projectWatcher_;
    /// Reads and writes project files and recipes off the GUI thread.
    ProjectFileWorker projectFiles_;
    /// The stamp of the open version's project file when it was read for the open.
    std::optional<ProjectFileWorker::Stamp> openedProjectStamp_;
    /// The object-box editor's host, made on first use.
    class SkySampleHost;
    std::shared_ptr<SkySampleHost> skySampleHost_;
    /// An undo or redo step is assigning the recipe.
    bool replayingUndo_ = false;

    template <class T, class Signal>
    void assign(T& field, const T& value, Signal signal, bool derived = false) {
        if (field == value) {
            field = value;
            return;
        }
        field = value;
        Q_EMIT(this->*signal)();
        if (derived) Q_EMIT derivedChanged();
    }
    template <class Signal>
    void assignImage(QImage& field, const QImage& value, Signal signal) {
        const bool same = field.isNull() ? value.isNull() : (!value.isNull() && field.cacheKey() == value.cacheKey());
        field = value;
        if (!same) Q_EMIT(this->*signal)();
    }

    // Constant parts.
    std::shared_ptr<PipelineService> pipeline_;
    Clock* clock_ = nullptr;
    Settings settings_;
    RecentDocuments recents_;
    StackModel* stack_ = nullptr;
    ProcessTools* processTools_ = nullptr;
    CanvasState* canvas_ = nullptr;
    StackWorkspace stackWorkspace_;

    // The member table, in order.
    AppMode appMode_ = AppMode::adjust;
    Recipe recipe_;
    Phase phase_;
    QImage fitImage_;
    std::optional<std::pair<std::int64_t, std::int64_t>> loadedMasterSize_;
    std::shared_ptr<CropSession> cropSession_;
    std::shared_ptr<SkyMaskSession> skyMaskSession_;
    std::optional<GradientRemover::SampleReport> skySampleReport_;
    std::optional<std::int64_t> openEditorWhenReportLands_;
    QImage tileImage_;
    std::optional<PixelRect> tileRect_;
    std::int64_t imageWidth_ = 0;
    std::int64_t imageHeight_ = 0;
    std::int64_t proxyFactor_ = 1;
    double clippedBlack_ = 0;
    PipelineController::Histogram histogram_;
    std::vector<std::string> statusLog_;
    std::optional<OpenDocument> document_;
    std::optional<double> integration_;
    std::optional<ExclusionBanner> exclusionBanner_;
    /// The stack record of the open document and the project's other versions,
    /// as read at its opening: what its own review is built from.
    struct DocumentRecord {
        std::filesystem::path master;
        StackRecord record;
        std::vector<ProjectVersion> earlier;
    };
    std::optional<DocumentRecord> documentRecord_;
    std::optional<StackReviewItem> stackReview_;
    std::optional<ProcessRequest> processRequest_;
    ProcessSettings processDraft_;
    PendingCall processChoiceTask_;
    std::optional<std::string> processFailure_;
    ToolSelection engines_ = PipelineConfiguration().tools;
    PendingCall buildTask_;
    PendingCall viewTask_;
    bool suppressRecipeReaction_ = false;
    std::optional<Recipe> savedRecipe_;
    std::set<std::string> shownRetiredColorKeys_;
    std::optional<Recipe> openedRecipe_;
    bool showingBefore_ = false;
    bool autoToneOnFirstChain_ = false;
    bool measuringStartingTone_ = false;
    void setMeasuringStartingTone(bool measuring);
    /// A change of stretch mode waits for its run to land before the black point is fitted.
    bool fitBlackPointWhenReady_ = false;
    /// How deep `setRecipe` is in telling the recipe's observers, before its own reaction.
    int recipeBeingSet_ = 0;
    /// The black point is fitted once the edit being set has started its work.
    bool fitBlackPointAfterEdit_ = false;
    PendingCall autosaveTask_;
    std::int64_t documentSession_ = 0;
    bool documentLoading_ = false;
    std::optional<std::filesystem::path> masterAtJobStart_;
    std::optional<double> masterMegapixels_;
    std::string nextSensor_;
    bool newStackConfirmationPending_ = false;
    std::optional<std::pair<std::string, Clock::TimePoint>> editBurst_;
    PendingCall pendingWorkTask_;
    bool pendingBuild_ = false;
    std::optional<Recipe> landedChainRecipe_;
    std::optional<CropRect> builtRegion_;
    std::optional<double> chainProgress_;
    std::optional<ChainProgressEstimator> buildEstimator_;
    std::optional<ChainProgressEstimator> viewEstimator_;
    PendingCall progressTicker_;
    std::int64_t chainCompletions_ = 0;
    bool justExported_ = false;
    bool sliderDragging_ = false;
    bool paintingClipping_ = false;
    bool isRendering_ = false;
    std::int64_t rendersInFlight_ = 0;
    std::optional<Recipe> tileRecipe_;
    PendingCall tileTask_;
    PendingCall clipTask_;
    /// The newest render request waiting for the consumer (the render stream keeps one).
    std::optional<RenderRequest> waitingRender_;

    // ==== Development runs, progress and renders: state ====
    std::shared_ptr<Run> buildRun_;
    std::shared_ptr<Run> viewRun_;
    std::shared_ptr<LearnedStageDurations> stageDurations_;
    /// A fit render is being performed.
    bool rendering_ = false;
    /// A drain of the waiting render request is posted.
    bool renderDrainPosted_ = false;
    // ==== End of the state of development runs ====
};

}  // namespace velnor::app
