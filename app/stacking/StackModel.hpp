#pragma once
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QThreadPool>
#include <QUndoStack>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/document/CropSession.hpp"
#include "app/stacking/KeptAreaOutline.hpp"
#include "app/stacking/KeptMaster.hpp"
#include "app/document/ProjectFileWorker.hpp"
#include "app/pipeline/ComputeScheduler.hpp"
#include "app/pipeline/SerialExecutor.hpp"
#include "app/stacking/FramePreviews.hpp"
#include "app/stacking/LivePicture.hpp"
#include "app/ground/Clock.hpp"
#include "app/stacking/StackChime.hpp"
#include "app/stacking/StackJob.hpp"
#include "app/stacking/StackFrame.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/FrameMetadata.hpp"
#include "core/image/PixelSize.hpp"
#include "core/project/MosaicLayout.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/stars/QualityGate.hpp"
#include "core/stars/Star.hpp"


namespace velnor::app {

/// The stacking workspace: the frames the user brings for one stack, the
/// stacking choices, the selection and preview of one frame, and the state of
/// the run. Lives on the GUI thread. Every observed field signals its change
/// only when its value differs, except `frameSelection`, whose every write
/// reconciles the preview. While a run is going the frame list is frozen.
class StackModel : public QObject {
    Q_OBJECT
public:
    /// Where a run stands.
    struct Phase {
        enum class Kind { idle, running, failed };
        Kind kind = Kind::idle;
        /// The stage text while running, the failure sentence after a failure.
        std::string text;

        static Phase idle() { return {}; }
        static Phase running(std::string stage) { return {Kind::running, std::move(stage)}; }
        static Phase failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
        bool isRunning() const { return kind == Kind::running; }
        bool operator==(const Phase&) const = default;
    };

    /// Counts and flags of the last successful run.
    /// The counts of a finished run; they add up to the lights of the list
    /// (`total`): stacked, left out by quality, skipped, left out by the user,
    /// unreadable, of another size.
    struct RunOutcome {
        std::int64_t aligned = 0;
        std::int64_t total = 0;
        /// Lights left out by quality, in the run or by the check before it, by
        /// path, with their quality flags.
        std::map<std::string, std::vector<QualityFlag>> flags;
        std::int64_t skipped = 0;
        std::optional<QualityGate::SetMedians> medians;
        std::int64_t leftOutByYou = 0;
        std::int64_t unreadable = 0;
        /// Lights left out because their size differs from the night's.
        std::int64_t otherSize = 0;
        bool operator==(const RunOutcome&) const = default;
    };

    /// A stacked master whose run could not write it at its place, as the
    /// workspace holds it: the kept file and its note (`KeptMaster`), with the
    /// run's finished result. Only writing it to another place or the user's
    /// discarding it removes the kept file; emptying the workspace, a later
    /// run and the end of the model only let go of it here, and a later launch
    /// offers it again.
    struct KeptStack {
        /// The kept float TIFF and its note.
        KeptMaster master;
        /// The run's report and notices, and its record as a version would keep it.
        StackJob::Result result;
        /// The run's plan; its `outputURL` is the place that failed.
        StackPlan plan;
        /// How long the run took, from its start to its end.
        std::optional<double> seconds;
        /// The kept float TIFF.
        const std::filesystem::path& file() const { return master.file(); }
    };

    /// The part of the workspace one undo step brings back.
    struct UndoState {
        std::vector<StackFrame> frames;
        bool cropEnabled = false;
        CropRect crop;
        bool autoCrop = true;
        double autoCropCoverage = 0.7;
        bool flatFromLights = false;
        bool operator==(const UndoState&) const = default;
    };

    /// What the star survey found in one light.
    struct Measurement {
        FrameQuality quality;
        std::vector<Star> stars;
    };
    /// Measures one light off the GUI thread; nothing when it cannot be loaded or measured.
    using Measure = std::function<std::optional<Measurement>(const std::filesystem::path&)>;
    /// Why a frame file cannot be read, checked off the GUI thread when its header
    /// is read; nothing when it can.
    using FrameCheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;

    /// What the model is built with; tests replace the clock, the preview loader
    /// and the survey's width and measurement.
    struct Services {
        Clock* clock = &Clock::system();
        /// Absent: frames are previewed with the standard loader.
        std::optional<FramePreviews::Loader> previewLoader;
        /// Lights measured at once; 0 for `surveyWidth()`.
        int surveyWidth = 0;
        /// Absent: `measureLight`.
        Measure measure;
        /// Absent: `frameReadProblem`.
        FrameCheck checkFrame;
        /// Absent: the standard settings and the bundled "stack-done" sound.
        std::optional<StackChime> chime;
        /// Starts a stack job; absent: `StackJob::run` on the model's scheduler.
        std::function<LaneTask<StackJob::Result>(const StackPlan&, StackJob::Log, StackJob::Progress,
                                                 LivePictureCallback)>
            startJob;
        /// The settings the run reads its cache folder from; absent: the standard settings.
        std::shared_ptr<Settings> defaults;
    };

    /// Lights the survey measures at once: half the active cores, at least one.
    static int surveyWidth();
    /// Loads a light without calibration, finds its stars (threshold 5 sigma, at
    /// most 300 stars of 2 to 400 pixels) and measures its quality; nothing when
    /// loading or detection fails.
    static std::optional<Measurement> measureLight(const std::filesystem::path& url);

    /// Why the frame file cannot be read, in the sentence loading it would fail
    /// with; nothing when it can. Reads the header of a FITS file (with the
    /// check of the data it claims) and only the first bytes of any other file,
    /// so a frame that passes may still fail to load. Never blocks on a FIFO.
    static std::optional<std::string> frameReadProblem(const std::filesystem::path& url);
    /// Why a project package cannot be written at this place, as one sentence
    /// naming the folder and the system's reason; nothing when it can. Tries
    /// the folders a run writes into: the package and its masters folder when
    /// they exist, else the nearest existing folder above the package.
    static std::optional<std::string> locationProblem(const std::filesystem::path& package);

    /// The extension of `path` in lower case, without its dot.
    static std::string lowerExtension(const std::filesystem::path& path);
    /// Extensions (lower case, no dot) of FITS frames.
    static const std::set<std::string>& fitsExtensions();
    /// Extensions (lower case, no dot) of every file the workspace takes as a frame.
    static const std::set<std::string>& frameExtensions();

    /// Quick repeats of a coalescible edit closer than this merge into one undo step.
    static constexpr std::chrono::milliseconds editBurstWindow{1000};
    /// The status log keeps this many lines, the newest.
    static constexpr std::size_t statusLogCapacity = 500;

    explicit StackModel(QObject* parent = nullptr);
    explicit StackModel(Services services, QObject* parent = nullptr);
    ~StackModel() override;

    // ---- Observed fields ----

    const std::vector<StackFrame>& frames() const { return frames_; }
    FrameKind selectedKind() const { return selectedKind_; }
    bool showFlaggedOnly() const { return showFlaggedOnly_; }
    const FrameSort& frameSort() const { return frameSort_; }
    const std::set<std::filesystem::path>& frameSelection() const { return frameSelection_; }
    bool cropEnabled() const { return cropEnabled_; }
    const CropRect& crop() const { return crop_; }
    /// The open crop edit, or null.
    CropSession* cropSession() const { return cropSession_.get(); }
    bool autoCrop() const { return autoCrop_; }
    double autoCropCoverage() const { return autoCropCoverage_; }
    bool flatFromLights() const { return flatFromLights_; }
    const std::optional<std::filesystem::path>& outputURL() const { return outputURL_; }
    const std::optional<MosaicLayout>& mosaic() const { return mosaic_; }
    const std::optional<QualityGate::SetMedians>& qualityMedians() const { return qualityMedians_; }
    bool isProject() const { return isProject_; }
    const std::optional<std::filesystem::path>& loadedRecordMaster() const { return loadedRecordMaster_; }
    const std::optional<ProjectPackage>& loadedPackage() const { return loadedPackage_; }
    /// The versions of `listedPackage()`, as its project file lists them.
    const std::vector<ProjectVersion>& versions() const { return versions_; }
    /// The project whose versions are listed: the one at the project's place
    /// (`outputURL`) when there is one, else the loaded package.
    std::optional<ProjectPackage> listedPackage() const;
    /// The loaded master's version number when it is a version of the listed
    /// project; none otherwise (a number says nothing about another project).
    std::optional<std::int64_t> listedLoadedVersionNumber() const;
    const std::optional<std::filesystem::path>& lastRunSource() const { return lastRunSource_; }
    const std::optional<std::filesystem::path>& pendingMaster() const { return pendingMaster_; }
    /// The frame under preview; follows the selection only.
    const std::optional<std::filesystem::path>& previewURL() const { return previewURL_; }
    const Phase& phase() const { return phase_; }
    const std::optional<double>& progress() const { return progress_; }
    const std::optional<Clock::TimePoint>& jobStartedAt() const { return jobStartedAt_; }
    const std::optional<std::string>& lastRunSummary() const { return lastRunSummary_; }
    const std::vector<std::string>& statusLog() const { return statusLog_; }
    /// The newest live picture of the running stack.
    const std::optional<LivePicture>& livePicture() const { return livePicture_; }
    /// The master of a run that could not write it, or nothing.
    const std::optional<KeptStack>& keptMaster() const { return keptMaster_; }

    /// Replaces the list (used by the run and by restoring); registers no undo step.
    void setFrames(std::vector<StackFrame> frames);
    void setSelectedKind(FrameKind kind);
    void setShowFlaggedOnly(bool value);
    void setFrameSort(const FrameSort& sort);
    /// Stores the selection and reconciles the preview, also for an equal set.
    void setFrameSelection(std::set<std::filesystem::path> selection);
    /// Undoable as "Crop", quick repeats merging.
    void setCropEnabled(bool value);
    /// Undoable as "Crop", quick repeats merging.
    void setCrop(const CropRect& value);
    /// Undoable as "Auto Crop".
    void setAutoCrop(bool value);
    /// Undoable as "Coverage", quick repeats merging.
    void setAutoCropCoverage(double value);
    /// Undoable as "Flat From Lights".
    void setFlatFromLights(bool value);
    void setOutputURL(const std::optional<std::filesystem::path>& value);
    void setMosaic(const std::optional<MosaicLayout>& value);
    void setQualityMedians(const std::optional<QualityGate::SetMedians>& value);
    void setIsProject(bool value);
    void setLoadedRecordMaster(const std::optional<std::filesystem::path>& value);
    void setLoadedPackage(const std::optional<ProjectPackage>& value);
    void setVersions(std::vector<ProjectVersion> value);
    void setLastRunSource(const std::optional<std::filesystem::path>& value);
    void setPendingMaster(const std::optional<std::filesystem::path>& value);
    void setPhase(const Phase& value);
    void setProgress(const std::optional<double>& value);
    void setJobStartedAt(const std::optional<Clock::TimePoint>& value);
    void setLastRunSummary(const std::optional<std::string>& value);

    // ---- Unobserved state ----

    /// Counts and flags of the last successful run.
    std::optional<RunOutcome> lastRunOutcome;
    /// Detailed lines a run collects.
    std::vector<std::string> diagnostics;
    /// Set by the window model: after a run wrote its master.
    std::function<void(const std::filesystem::path&)> onMasterWritten;
    /// Set by the window model: the lights' camera sensor.
    std::function<void(const std::string&)> onCameraSensor;
    /// Set by the window model: a run started.
    std::function<void()> onJobStarted;
    /// Set by the window model: opens a stacked master for development.
    std::function<void(const std::filesystem::path&)> openMaster;
    /// Set by the window model: the number of the project version it has open
    /// in the loaded package, which cannot be deleted.
    std::function<std::optional<std::int64_t>()> openVersionNumber;
    /// Played after a successful run when the user asked for it.
    StackChime chime;

    /// Loads and keeps the picture of the frame under preview.
    FramePreviews& previews() { return *previews_; }
    /// Runs the stack job and the frame previews.
    ComputeScheduler& scheduler() { return *scheduler_; }
    /// The kept-area outline drawn over the preview.
    KeptAreaOutline& keptArea() { return *keptArea_; }
    /// The window's undo stack, shared with the window model; edits register
    /// nothing while there is none.
    QUndoStack* undoStack() const { return undoStack_.data(); }
    void setUndoStack(QUndoStack* stack);

    // ---- The frame list ----

    /// The rows of one kind, in list order.
    std::vector<StackFrame> frames(FrameKind kind) const;
    /// The included rows of one kind, in list order (missing files too).
    std::vector<StackFrame> includedFrames(FrameKind kind) const;
    /// The rows of one kind as the frames card lists them: lights in `frameSort`
    /// order, and only the flagged rows when `showFlaggedOnly` is on and any is flagged.
    std::vector<StackFrame> listedFrames(FrameKind kind) const;

    /// Adds files and folders: a folder adds its frame files (a mosaic session
    /// folder its panels' lights, when no kind or `light` is given), each file takes
    /// the given kind, else the one its folder's name implies, else light. Returns
    /// false, changing nothing, while a run is going.
    bool add(const std::vector<std::filesystem::path>& urls, std::optional<FrameKind> kind = std::nullopt);
    /// Removes the rows of these files. False, changing nothing, while a run is going.
    bool remove(const std::set<std::filesystem::path>& urls);
    /// Moves the rows of these files to a kind the user chose. False while a run is going.
    bool setKind(FrameKind kind, const std::set<std::filesystem::path>& urls);
    /// Checks or unchecks these rows; checking a light the quality gate left out
    /// makes it exempt from the gate. False while a run is going.
    bool setIncluded(bool included, const std::set<std::filesystem::path>& urls);

    /// Selects the listed row `offset` places from the previewed one (clamped).
    void stepPreview(int offset);
    /// The previewed row, else the reference light.
    std::optional<StackFrame> previewFrame() const;
    /// The first included light present on disk: the crop is drawn on it.
    std::optional<StackFrame> referenceLight() const;
    /// The light the frame list marks "Reference": the one the loaded version's
    /// record names as its reference, while it is an included light of the list
    /// that is not missing; otherwise the reference light. Follows `framesChanged`,
    /// `versionsChanged` and `loadedRecordMasterChanged`.
    std::optional<std::filesystem::path> markedReference() const;
    /// Why this frame's file cannot be read, as found when its header was read;
    /// such a frame stays out of the run and of the star survey.
    std::optional<std::string> unreadableReason(const std::filesystem::path& url) const;

    /// The folder frames were last chosen in, kept in the settings
    /// ("framesFolder") from one launch to the next; nothing when none was or
    /// it is no longer a folder.
    std::optional<std::filesystem::path> framesFolder() const;
    void setFramesFolder(const std::filesystem::path& folder);

    /// Why a run cannot start, or nothing.
    std::optional<std::string> blocker() const;
    /// "Keeping K of T, noise about +N %" when lights are left out and no run is going.
    std::optional<std::string> keepLine() const;
    /// Whether the flat-from-lights choice is offered: no lights, or some that are no FITS files.
    bool offersFlatFromLights() const;

    // ---- Headers, survey and crop ----

    /// Calls `then` on the GUI thread once every header read asked for so far has
    /// been applied or dropped (at once, queued, when none is pending).
    void afterHeaderReads(std::function<void()> then);
    /// Whether header reads are still pending.
    bool headersPending() const;
    /// Whether a star survey was started since the workspace was last emptied.
    bool hasSurvey() const { return surveyTask_ != nullptr; }
    /// Whether the latest survey is still going.
    bool surveyPending() const;
    /// Measures the lights without a quality (and with them every light whose
    /// quality came from a run), judging the whole set; called after a run failed
    /// or was cancelled, once the verdicts from before it are back.
    void recoverSurvey();

    /// The full pixel size of the reference light: from its shown or cached preview,
    /// else its header; nothing without a reference light or a size.
    std::optional<QSize> cropFrameSize() const;
    /// Whether the crop can be drawn on the shown preview: a light of the crop frame size.
    bool previewIsCroppable() const;
    /// Opens a crop edit from the crop (when on) or the whole frame. Nothing while a
    /// run is going or without a crop frame size.
    void beginCropEditing();
    /// Closes the crop edit and stores its rectangle, or turns the crop off when
    /// the rectangle is the whole frame.
    void finishCropEditing();
    /// Closes the crop edit without keeping its rectangle.
    void cancelCropEditing() { endCropSession(); }
    /// Measures every light's stars for the kept-area outline, once after each reset,
    /// when the outline applies to what is shown.
    void surveyForKeptArea();

    // ---- Undo ----

    /// The six undoable fields as they are now.
    UndoState undoState() const;

    // ---- The project's place ----

    /// Takes a place for the project package when it can be written there; logs why not otherwise.
    bool acceptOutput(const std::filesystem::path& location);

    // ---- Runs ----

    /// Start Stack: waits for pending header reads, opens the project folder
    /// (made when new; a link there is refused), then numbers the version
    /// under the project's lock, plans and starts the job. Everything of the
    /// run is done in the folder opened; when the project's path leads
    /// elsewhere by its end, the run says so and hands over no master.
    /// Returns at once.
    void run();
    /// Writes the kept master as the next version of the project at `location`,
    /// without stacking again, and makes that place the project's place. The
    /// place is checked first; a place that cannot take it leaves the master
    /// kept and the phase failed with the reason. Returns at once; the file is
    /// copied on the stack lane. Does nothing without a kept master or while a
    /// run is going.
    void writeKeptMaster(const std::filesystem::path& location);
    /// Offers again the newest master an earlier session kept
    /// (`KeptMaster::waiting`): the workspace is restored from its record,
    /// without a loaded master, its place becomes the output location and the
    /// phase fails with the sentence the user was shown (followed by how many
    /// more wait, when others do), so the master can go to another place.
    /// Does nothing while a run is going, while a master is kept already, or
    /// when none waits. Returns whether one is offered.
    bool offerKeptMaster();
    /// Removes the kept master for good (the user chose to lose it).
    void discardKeptMaster();
    /// The last started job (also after it ended); its `cancel()` stops it.
    LaneTask<StackJob::Result>* jobTask();
    /// Whether a run waits before it starts: for header reads, or for the
    /// project file that numbers its version.
    bool isWaitingForHeaders() const { return headerWait_.has_value(); }
    /// Total exposure in seconds of the rows of these files, in list order;
    /// nothing when none matches or any lacks its exposure.
    std::optional<double> integration(const std::vector<std::filesystem::path>& urls) const;
    /// Capture facts of every light with metadata, by path; nothing when none has any.
    std::optional<std::map<std::string, FrameCapture>> captures() const;

    // ---- Projects and versions ----

    /// A fresh, empty project. Does nothing while a run is going.
    void newProject();
    /// Restores the workspace from a stored stack: its frames, choices, mosaic,
    /// medians and the versions of its package (`versions` when the caller has
    /// just read them, else read from the package). Does nothing while a run is going.
    void load(const StackRecord& record, const std::filesystem::path& master,
              const std::optional<ProjectPackage>& package,
              std::optional<std::vector<ProjectVersion>> versions = std::nullopt);
    /// An empty workspace that is not a project. Does nothing while a run is going.
    void resetForOpenedMaster();
    /// Lists flagged lights and selects the first the last stack left out.
    void reviewFlagged();
    /// Removes a version from the listed project (`listedPackage`); not the
    /// loaded one nor the one the window has open. Does nothing while a run is going. The project file
    /// is changed and read again on the project-file worker; the version list
    /// follows when the read comes back, and a failure is logged then.
    void deleteVersion(std::int64_t number);
    /// A read of the loaded package's versions is under way on the project-file
    /// worker (after `deleteVersion`, or `load` without the versions).
    bool isReadingVersions() const { return versionsPending_ > 0; }
    /// The N of the loaded master's file name "vN.tiff".
    std::optional<std::int64_t> loadedVersionNumber() const;
    /// The record of the listed version whose number is the loaded master's,
    /// while the listed project is the loaded package; none otherwise. Follows `versionsChanged` and `loadedRecordMasterChanged`.
    std::optional<StackRecord> loadedRecord() const;
    /// "<package> · version N" for a project version, else the master's file name.
    std::optional<std::string> documentName() const;

    /// Empties the workspace: list, choices, undo history, log, project and run state.
    void resetChoices();
    /// Appends a line to the status log, dropping the oldest beyond 500.
    void log(const std::string& line);
    /// How many times the workspace was emptied; background work started before
    /// the current generation applies nothing.
    std::uint64_t workspaceGeneration() const { return generation_; }

Q_SIGNALS:
    void framesChanged();
    void selectedKindChanged();
    void showFlaggedOnlyChanged();
    void frameSortChanged();
    void frameSelectionChanged();
    void cropEnabledChanged();
    void cropChanged();
    void cropSessionChanged();
    void autoCropChanged();
    void autoCropCoverageChanged();
    void flatFromLightsChanged();
    void outputURLChanged();
    void mosaicChanged();
    void qualityMediansChanged();
    void isProjectChanged();
    void loadedRecordMasterChanged();
    void loadedPackageChanged();
    void versionsChanged();
    void lastRunSourceChanged();
    void pendingMasterChanged();
    void previewURLChanged();
    void phaseChanged();
    void progressChanged();
    void jobStartedAtChanged();
    void lastRunSummaryChanged();
    void statusLogChanged();
    void livePictureChanged();
    void keptMasterChanged();
    /// A run began or stopped waiting for header reads.
    void headerWaitChanged();
    /// The workspace was emptied (a new project, a restored stack, an opened master).
    void workspaceReset();

private:
    class UndoCommand;
    friend class UndoCommand;

    struct EditBurst {
        std::string name;
        Clock::TimePoint at;
    };

    void registerUndo(UndoState state, const std::string& name, bool coalescible);
    // Stores an edited frame list as one undo step (when it changed), takes the
    // given frames out of the selection, and refreshes warnings and preview.
    void commitFrameEdit(UndoState before, std::vector<StackFrame> edited, const std::string& actionName,
                         const std::set<std::filesystem::path>* leavingSelection);
    /// Writes a stored state back (an undo or redo step performing).
    void restore(const UndoState& state);
    void proposeOutputIfNeeded();
    void refreshPreview();
    void reconcilePreview();
    void setPreviewURL(const std::optional<std::filesystem::path>& value);
    void endCropSession();
    /// Adds one file unless it is no frame file or already listed; true when it is a frame file.
    bool addCandidate(const std::filesystem::path& file, FrameKind kind, const std::filesystem::path& chosenFolder,
                      std::set<std::filesystem::path>& present, std::vector<std::filesystem::path>& added);
    /// Something started in the background that others may wait for; it belongs
    /// to the workspace generation it was started in.
    struct Pending {
        std::uint64_t generation = 0;
        bool cancelled = false;
        bool done = false;
        std::vector<std::function<void()>> waiters;
    };
    struct SurveyRun;

    void loadMetadata(const std::vector<std::filesystem::path>& urls, bool reclassify, bool picksSensor);
    /// What one header read found: the capture facts, why the file cannot be
    /// read, and the size it loads at (none when the header does not tell).
    struct HeaderRead {
        std::filesystem::path url;
        FrameMetadata metadata;
        std::optional<std::string> problem;
        std::optional<PixelSize> size;
    };
    /// The size most included lights share, as a run takes it; none while no
    /// included light's size is known, and for a mosaic (its panels are
    /// stacked apart).
    std::optional<PixelSize> commonLightSize(const std::vector<StackFrame>& frames) const;
    void applyMetadata(const std::vector<HeaderRead>& metadata, bool reclassify, bool picksSensor);
    void refreshWarnings();
    void survey(const std::vector<std::filesystem::path>& urls, bool judges);
    void startSurvey(const std::shared_ptr<SurveyRun>& run);
    void measureNext(const std::shared_ptr<SurveyRun>& run);
    void takeMeasurement(const std::shared_ptr<SurveyRun>& run, const std::filesystem::path& url,
                         std::optional<Measurement> measurement);
    void refreshVerdicts();
    /// Runs `then` (queued on the GUI thread) once `pending` is done; at once without one.
    void whenDone(const std::shared_ptr<Pending>& pending, std::function<void()> then);
    static void finish(Pending& pending);
    /// Forgets the header batch and the survey: their results, and those of
    /// everything chained behind them, are dropped.
    void dropBackgroundWork();
    bool isCurrent(const Pending& pending) const { return !pending.cancelled && pending.generation == generation_; }

    struct RunState;
    bool headerCheckPending() const;
    std::optional<StackPlan> plan(const std::filesystem::path& writing) const;
    void startRun();
    /// What a run's start reads from the project file: the number its version
    /// takes, and the lines saying which unlisted masters were taken back.
    struct VersionNumbering {
        std::int64_t number = 1;
        std::vector<std::string> takenBack;
        bool readable = true;
        /// The output lock of the version's master, held until the run ends.
        std::shared_ptr<OutputLock> lock;
        /// Why the run may not write its master (another run is writing it), in one sentence.
        std::optional<std::string> refusal;
    };
    /// Starts the planned run writing version `number` of `package`, holding `lock` until it ends.
    void beginRun(const ProjectPackage& package, std::int64_t number, const std::vector<std::string>& takenBack,
                  std::shared_ptr<OutputLock> lock = nullptr);
    /// Marks a run as waiting (for header reads or the project file) before it starts; none ends the wait.
    void setRunWait(std::optional<std::uint64_t> wait);
    /// Writes the kept master as version `number` of `package`, at the place the user chose, holding `lock`
    /// until it is recorded.
    void placeKeptMaster(const std::filesystem::path& location, const ProjectPackage& package, std::int64_t number,
                         std::shared_ptr<OutputLock> lock);
    /// The project at `location` with its folder opened (made when absent),
    /// for a run or a kept master to work in; none when it cannot be opened
    /// (a link stands at its name, or the system refuses), which the phase
    /// and the log (after `failurePrefix`) then say.
    std::optional<ProjectPackage> openProject(const std::filesystem::path& location, std::string_view failurePrefix);
    /// Numbers a new version of `package` and takes its master's output lock
    /// (on the project-file worker); says in `numbering` why it cannot.
    static void numberVersion(const ProjectPackage& package, VersionNumbering& numbering);
    void progressed(const StackJob::Event& event, const StackPlan& plan);
    void livePictureArrived(LivePicture picture);
    void jobSucceeded(StackJob::Result result, const StackPlan& plan, const ProjectPackage& package);
    /// Writes a finished run's verdicts into the list and completes its record
    /// (earlier exclusions, integration, captures, duration); returns the run's seconds.
    std::optional<double> finishRecord(StackJob::Result& result, const StackPlan& plan);
    /// The end of a run whose master is in place: the new version, the summary,
    /// the chime and the hand-over.
    void completeRun(const StackJob::Result& result, const StackPlan& plan, const ProjectPackage& package,
                     std::optional<double> seconds);
    void jobFailed(const std::exception_ptr& error, const StackPlan& plan);
    /// Marks the frame a run failed to read, when the failure names one of the list's frames.
    void markUnreadable(const std::exception_ptr& error, const std::string& sentence);
    /// Lets go of the kept master the workspace holds, leaving its file kept
    /// for a later launch.
    void releaseKeptMaster();
    /// Holds `kept` as the workspace's kept master; one held before is let go
    /// of and stays kept.
    void holdKeptMaster(KeptStack kept);
    /// The frame list and the stacking choices of a stored record, without undo steps.
    void restoreChoices(const StackRecord& record);
    /// Reads the headers of restored rows again (their kinds stay) and shows the preview.
    void rereadRestoredRows();
    /// Puts back the verdicts and medians the list had before the run started.
    void restoreVerdicts(const RunState& state);
    void endJob(const Phase& phase);
    /// Reads the listed project's versions on the project-file worker (none
    /// without a package); only the answer of the latest read is taken.
    void refreshVersions();
    /// The listed project changed: its versions replace the list, which is
    /// empty until they are read, so that no row stands for another project.
    void listVersionsAnew();
    /// Takes the versions a worker job read for `read`, unless a later read or
    /// another package came since.
    void versionsRead(std::uint64_t read, const std::optional<ProjectPackage>& package,
                      std::vector<ProjectVersion> versions);
    void awaitHeadersThenStart(std::uint64_t wait);
    void setLivePicture(std::optional<LivePicture> value);

    Clock* clock_;
    std::vector<StackFrame> frames_;
    FrameKind selectedKind_ = FrameKind::light;
    bool showFlaggedOnly_ = false;
    FrameSort frameSort_ = FrameSort::metric(QualityGate::Metric::fwhm);
    std::set<std::filesystem::path> frameSelection_;
    bool cropEnabled_ = false;
    CropRect crop_{0, 0, 0, 0};
    std::unique_ptr<CropSession> cropSession_;
    bool autoCrop_ = true;
    double autoCropCoverage_;
    bool flatFromLights_ = false;
    std::optional<std::filesystem::path> outputURL_;
    std::optional<MosaicLayout> mosaic_;
    std::optional<QualityGate::SetMedians> qualityMedians_;
    bool isProject_ = false;
    std::optional<std::filesystem::path> loadedRecordMaster_;
    std::optional<ProjectPackage> loadedPackage_;
    std::vector<ProjectVersion> versions_;
    std::optional<std::filesystem::path> lastRunSource_;
    std::optional<std::filesystem::path> pendingMaster_;
    std::optional<std::filesystem::path> previewURL_;
    Phase phase_;
    std::optional<double> progress_;
    std::optional<Clock::TimePoint> jobStartedAt_;
    std::optional<std::string> lastRunSummary_;
    std::vector<std::string> statusLog_;
    std::optional<LivePicture> livePicture_;
    std::optional<KeptStack> keptMaster_;

    std::unique_ptr<ComputeScheduler> scheduler_;
    /// Reads and writes the project file: at a run's start and end, and for the version list.
    ProjectFileWorker projectFiles_;
    FramePreviews* previews_;
    KeptAreaOutline* keptArea_;
    QPointer<QUndoStack> undoStack_;
    std::optional<EditBurst> editBurst_;
    bool suppressUndoRegistration_ = false;
    std::uint64_t generation_ = 0;

    std::shared_ptr<Pending> metadataTask_;
    std::shared_ptr<SurveyRun> surveyTask_;
    int surveyWidth_;
    Measure measure_;
    FrameCheck checkFrame_;
    /// Why frame files found unreadable when their headers were read cannot be read.
    std::map<std::filesystem::path, std::string> unreadable_;
    /// The size each frame file loads at, as its header tells.
    std::map<std::filesystem::path, PixelSize> loadSizes_;
    /// The folder each added frame was given in, its links not resolved.
    std::map<std::filesystem::path, std::filesystem::path> chosenFolders_;
    /// False once the model is being destroyed: background work stops early.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    /// Measures lights, `surveyWidth_` at a time.
    std::unique_ptr<QThreadPool> surveyPool_;
    /// Reads frame headers, one file at a time, batches in call order.
    std::unique_ptr<SerialExecutor> headerReader_;
    std::shared_ptr<Settings> defaults_;
    std::function<LaneTask<StackJob::Result>(const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback)>
        startJob_;
    /// The wait for header reads before a run; its number tells a stale wait apart.
    std::optional<std::uint64_t> headerWait_;
    std::uint64_t runCounter_ = 0;
    /// The latest read of the versions asked of the worker, and how many are under way.
    std::uint64_t versionsReadCounter_ = 0;
    /// While a version's load brings the project's versions along, a change of the listed project reads none.
    bool listingBroughtAlong_ = false;
    int versionsPending_ = 0;
    /// The last started run; destroyed (and its job cancelled) before the scheduler.
    std::shared_ptr<RunState> run_;
};

}  // namespace velnor::app
