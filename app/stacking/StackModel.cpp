/*
 * Holds the editable state of a stacking workspace: the frame rows, the crop and flat choices, the
 * output place, the selection and the preview. List edits are refused while a run is on; otherwise
 * they take `undoState()` first, change a copy of the rows and give both to `commitFrameEdit`,
 * which stores them, signals and registers the undo step. `add` appends in place instead and
 * signals once at the end. `restore` writes a held state back through the same setters with undo
 * registration suppressed. The preview follows the selection through `reconcilePreview` and falls
 * back to the reference light.
 */
#include "app/stacking/StackModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include <QCollator>
#include <QLocale>
#include <QUndoCommand>
#include <QUndoStack>

#include "app/ground/Strings.hpp"
#include "app/stacking/FrameSetAnalysis.hpp"
#include "app/stacking/FrameVerdicts.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/mosaic/MosaicSession.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

/// The path without a trailing separator, so its last component is the folder's own name.
fs::path withoutTrailingSeparator(const fs::path& path) {
    // "/nights/m42/" has an empty file name, so one step up gives "/nights/m42". A bare root stops
    // the loop through `has_relative_path()`: its parent is itself, and the loop would not end.
    fs::path trimmed = path;
    while (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path())
        trimmed = trimmed.parent_path();
    return trimmed;
}

/// Whether `inner` is `outer` or lies inside it, both taken with their links resolved.
bool liesInside(const fs::path& inner, const fs::path& outer) {
    // A path that cannot be resolved counts as lying outside, so the caller keeps its other choice
    // of folder.
    std::error_code error;
    const fs::path a = fs::weakly_canonical(inner, error);
    if (error) return false;
    const fs::path b = fs::weakly_canonical(outer, error);
    if (error || b.empty()) return false;
    // Compares whole components, not characters: "/data/m42b" is not inside "/data/m42", though
    // the text begins the same.
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        // `inner` ran out first or differs at this level. Equal paths pass the whole loop and
        // count as inside.
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

// The rows kept by the "flagged only" view. A light the user took back after an automatic
// exclusion still counts, through `qualityExempt`.
bool isFlagged(const StackFrame& frame) { return frame.autoExcluded || frame.alignmentSkipped || frame.qualityExempt; }

// Lets `add` spot duplicates and `restore` trim the selection without searching the rows for each
// path.
std::set<fs::path> urlSet(const std::vector<StackFrame>& frames) {
    std::set<fs::path> urls;
    for (const auto& frame : frames) urls.insert(frame.url);
    return urls;
}

}  // namespace

/// One undo step of the workspace: holds the state from before the edit. Its
/// first redo (the push) does nothing; each later undo or redo keeps the state
/// then current and writes back the held one, so undo and redo alternate.
class StackModel::UndoCommand final : public QUndoCommand {
public:
    // `state` must have been taken before the edit; by the time the command is pushed the model
    // already holds the new values.
    UndoCommand(StackModel* model, UndoState state, const std::string& name)
        : QUndoCommand(QString::fromStdString(name)), model_(model), state_(std::move(state)) {}

    void undo() override { swap(); }
    void redo() override {
        // `QUndoStack::push` calls `redo()` at once. The edit is already in the model, so swapping
        // here would take it back.
        if (first_) {
            first_ = false;
            return;
        }
        swap();
    }

private:
    // Exchanges the held state with the model's. With A held and B in the model, an undo leaves A
    // in the model and B held; the redo turns that round again.
    void swap() {
        if (!model_) return;
        // Taken before `restore` overwrites the model, or the way back would be lost.
        UndoState current = model_->undoState();
        // Ends the burst, so the next edit of the same name gets its own step instead of being
        // folded into the one just undone.
        model_->editBurst_.reset();
        model_->restore(state_);
        state_ = std::move(current);
    }

    // Becomes null when the model is destroyed, so a command left on a longer-lived stack does
    // nothing.
    QPointer<StackModel> model_;
    UndoState state_;
    bool first_ = true;
};

// The form the extension sets are written in: "IMG_1.CR2" gives "cr2", a name without an extension
// gives an empty string, which is in neither set.
std::string StackModel::lowerExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // The `unsigned char` parameter matters: `std::tolower` is undefined for the negative values a
    // plain `char` can have.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Used to tell FITS lights from the others in `offersFlatFromLights`. An extension added here must
// also go into `frameExtensions()`, or `addCandidate` refuses such files.
const std::set<std::string>& StackModel::fitsExtensions() {
    static const std::set<std::string> extensions{"fit", "fits", "fts"};
    return extensions;
}

// What `addCandidate` takes as a frame. Entries are lower case and without the dot, as
// `lowerExtension` returns them.
const std::set<std::string>& StackModel::frameExtensions() {
    static const std::set<std::string> extensions{"arw", "cr2", "cr3", "nef", "dng", "raf", "orf", "rw2",
                                                  "pef", "tif", "tiff", "fit", "fits", "fts"};
    return extensions;
}

StackModel::StackModel(QObject* parent) : StackModel(Services{}, parent) {}

// Each service that is given replaces a default; the exception is `startJob`, which is stored as
// it comes, even when empty. A survey width of zero or less means the default width.
StackModel::StackModel(Services services, QObject* parent)
    : QObject(parent),
      clock_(services.clock ? services.clock : &Clock::system()),
      autoCropCoverage_(ParameterDescriptor::autoCropCoverage().defaultValue),
      scheduler_(std::make_unique<ComputeScheduler>()),
      previews_(services.previewLoader ? new FramePreviews(std::move(*services.previewLoader), this)
                                       : new FramePreviews(this)),
      keptArea_(new KeptAreaOutline(this)),
      surveyWidth_(services.surveyWidth > 0 ? services.surveyWidth : surveyWidth()),
      measure_(services.measure ? std::move(services.measure) : Measure(&StackModel::measureLight)),
      checkFrame_(services.checkFrame ? std::move(services.checkFrame) : FrameCheck(&StackModel::frameReadProblem)),
      surveyPool_(std::make_unique<QThreadPool>()),
      headerReader_(std::make_unique<SerialExecutor>()) {
    surveyPool_->setMaxThreadCount(surveyWidth_);
    chime = services.chime ? std::move(*services.chime) : StackChime::standard();
    defaults_ = services.defaults ? std::move(services.defaults) : std::make_shared<Settings>();
    startJob_ = std::move(services.startJob);
}

// The order matters: first the run, then the background workers, then the objects they and the
// scheduler serve. The members themselves, the scheduler among them, go only after this body.
StackModel::~StackModel() {
    // A running job stops at its next check; the scheduler waits for it.
    if (run_) run_.reset();
    // A master no run could write stays in the data folder for the next launch.
    // Background work hands its results to this object: stop it before anything goes.
    alive_->store(false);
    // Goes after `alive_` is cleared, so work still finishing can see that the model is on its way
    // out.
    headerReader_.reset();
    surveyPool_->waitForDone();
    // The loaders hand their results to the scheduler's waiters: end them first.
    delete previews_;
    // Deleted by hand because `QObject` would delete its children only after the members, the
    // scheduler included, are gone. The null pointer makes a late `refreshPreview` return at once.
    previews_ = nullptr;
    delete keptArea_;
    keptArea_ = nullptr;
    endCropSession();
}

// ---- Setters ----

#define VELNOR_SET_FIELD(field, value, signal) \
    do {                                       \
        if (field == (value)) return;          \
        field = (value);                       \
        Q_EMIT signal();                       \
    } while (false)

// The same for a workspace choice the user makes: the change is one undo step.
#define VELNOR_SET_CHOICE(field, value, signal, actionName, coalescible) \
    do {                                                                 \
        if (field == (value)) return;                                    \
        UndoState before = undoState();                                  \
        field = (value);                                                 \
        Q_EMIT signal();                                                 \
        registerUndo(std::move(before), actionName, coalescible);        \
    } while (false)

// Registers no undo step; `commitFrameEdit` does that for user edits. An equal list gives no
// signal.
void StackModel::setFrames(std::vector<StackFrame> frames) {
    if (frames_ == frames) return;
    frames_ = std::move(frames);
    Q_EMIT framesChanged();
}

void StackModel::setSelectedKind(FrameKind kind) { VELNOR_SET_FIELD(selectedKind_, kind, selectedKindChanged); }
void StackModel::setShowFlaggedOnly(bool value) { VELNOR_SET_FIELD(showFlaggedOnly_, value, showFlaggedOnlyChanged); }
void StackModel::setFrameSort(const FrameSort& sort) { VELNOR_SET_FIELD(frameSort_, sort, frameSortChanged); }

// The preview is reconciled even when the selection is unchanged, since the frames behind it may
// have changed, as after `restore`.
void StackModel::setFrameSelection(std::set<fs::path> selection) {
    if (frameSelection_ != selection) {
        frameSelection_ = std::move(selection);
        Q_EMIT frameSelectionChanged();
    }
    reconcilePreview();
}

// Shares the name "Crop" with `setCrop`, so switching the crop on and dragging it straight away
// become one undo step.
void StackModel::setCropEnabled(bool value) {
    VELNOR_SET_CHOICE(cropEnabled_, value, cropEnabledChanged, "Crop", true);
}

void StackModel::setCrop(const CropRect& value) {
    VELNOR_SET_CHOICE(crop_, value, cropChanged, "Crop", true);
}

// Not coalescible: two quick toggles are two undo steps.
void StackModel::setAutoCrop(bool value) {
    VELNOR_SET_CHOICE(autoCrop_, value, autoCropChanged, "Auto Crop", false);
}

// Coalescible, so a run of small changes in quick succession is undone at once.
void StackModel::setAutoCropCoverage(double value) {
    VELNOR_SET_CHOICE(autoCropCoverage_, value, autoCropCoverageChanged, "Coverage", true);
}

void StackModel::setFlatFromLights(bool value) {
    VELNOR_SET_CHOICE(flatFromLights_, value, flatFromLightsChanged, "Flat From Lights", false);
}

void StackModel::setOutputURL(const std::optional<fs::path>& value) {
    // Read before the field changes, to be compared with the package listed afterwards.
    const std::optional<ProjectPackage> listed = listedPackage();
    // The macro returns from the setter when the value is the same, so the check below it runs
    // only after a real change.
    VELNOR_SET_FIELD(outputURL_, value, outputURLChanged);
    // The versions are read again only when the change leads to another package, and not while
    // `listingBroughtAlong_` is set.
    if (listedPackage() != listed && !listingBroughtAlong_) listVersionsAnew();
}
void StackModel::setMosaic(const std::optional<MosaicLayout>& value) { VELNOR_SET_FIELD(mosaic_, value, mosaicChanged); }
void StackModel::setQualityMedians(const std::optional<QualityGate::SetMedians>& value) {
    VELNOR_SET_FIELD(qualityMedians_, value, qualityMediansChanged);
}
void StackModel::setIsProject(bool value) { VELNOR_SET_FIELD(isProject_, value, isProjectChanged); }
void StackModel::setLoadedRecordMaster(const std::optional<fs::path>& value) {
    VELNOR_SET_FIELD(loadedRecordMaster_, value, loadedRecordMasterChanged);
}
void StackModel::setLoadedPackage(const std::optional<ProjectPackage>& value) {
    // The same before-and-after comparison as in `setOutputURL`; the listed package can change
    // through either setter.
    const std::optional<ProjectPackage> listed = listedPackage();
    VELNOR_SET_FIELD(loadedPackage_, value, loadedPackageChanged);
    if (listedPackage() != listed && !listingBroughtAlong_) listVersionsAnew();
}
void StackModel::setVersions(std::vector<ProjectVersion> value) {
    if (versions_ != value) {
        // After the swap `value` holds the old list, which is then freed below. When the lists
        // were equal, `value` still holds the new one.
        std::swap(versions_, value);
        Q_EMIT versionsChanged();
    }
    // The list let go of (the old one, or an equal new one) may hold the records
    // of a thousand versions, which take a while to free: a worker frees them.
    if (value.empty()) return;
    // The task captures a plain pointer, so copying the task does not copy the records. The lambda
    // is the sole owner and must run once.
    auto* released = new std::vector<ProjectVersion>(std::move(value));
    QThreadPool::globalInstance()->start([released] { delete released; });
}
void StackModel::setLastRunSource(const std::optional<fs::path>& value) {
    VELNOR_SET_FIELD(lastRunSource_, value, lastRunSourceChanged);
}
void StackModel::setPendingMaster(const std::optional<fs::path>& value) {
    VELNOR_SET_FIELD(pendingMaster_, value, pendingMasterChanged);
}
void StackModel::setPreviewURL(const std::optional<fs::path>& value) {
    VELNOR_SET_FIELD(previewURL_, value, previewURLChanged);
}
void StackModel::setPhase(const Phase& value) { VELNOR_SET_FIELD(phase_, value, phaseChanged); }
void StackModel::setProgress(const std::optional<double>& value) {
    VELNOR_SET_FIELD(progress_, value, progressChanged);
}
void StackModel::setJobStartedAt(const std::optional<Clock::TimePoint>& value) {
    VELNOR_SET_FIELD(jobStartedAt_, value, jobStartedAtChanged);
}
void StackModel::setLastRunSummary(const std::optional<std::string>& value) {
    VELNOR_SET_FIELD(lastRunSummary_, value, lastRunSummaryChanged);
}

#undef VELNOR_SET_FIELD
#undef VELNOR_SET_CHOICE

// A null stack turns undo off: `registerUndo` then returns at once. Pushed commands belong to the
// stack, and the model's destructor does not delete the stack.
void StackModel::setUndoStack(QUndoStack* stack) { undoStack_ = stack; }

// Signals only when a session was open, so the callers need not check first.
void StackModel::endCropSession() {
    if (!cropSession_) return;
    cropSession_.reset();
    Q_EMIT cropSessionChanged();
}

// ---- Queries ----

std::vector<StackFrame> StackModel::frames(FrameKind kind) const {
    // Returns copies in list order; changing them does not change the model.
    std::vector<StackFrame> rows;
    for (const auto& frame : frames_)
        if (frame.kind == kind) rows.push_back(frame);
    return rows;
}

std::vector<StackFrame> StackModel::includedFrames(FrameKind kind) const {
    std::vector<StackFrame> rows;
    for (const auto& frame : frames_)
        if (frame.kind == kind && frame.included) rows.push_back(frame);
    return rows;
}

std::vector<StackFrame> StackModel::listedFrames(FrameKind kind) const {
    // Sorting applies to lights only; the other kinds stay in list order.
    std::vector<StackFrame> rows = frames(kind);
    if (kind == FrameKind::light) {
        if (frameSort_.isCapture()) {
            QLocale locale;
            // Qt's C locale compares plain character codes, so English rules stand in for it.
            if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
            QCollator collator(locale);
            // Compares runs of digits as numbers: "IMG_2" comes before "IMG_10", which plain text
            // order would reverse.
            collator.setNumericMode(true);
            collator.setCaseSensitivity(Qt::CaseInsensitive);
            // Each name is converted once, not at every comparison. `std::move(row)` is only a
            // cast, so the name is still read from a full row before the pair takes it over.
            std::vector<std::pair<QString, StackFrame>> keyed;
            keyed.reserve(rows.size());
            for (auto& row : rows) keyed.emplace_back(QString::fromStdString(row.url.filename().string()), std::move(row));
            // Stable, so files of the same name from different folders keep their list order.
            std::stable_sort(keyed.begin(), keyed.end(),
                             [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
            rows.clear();
            for (auto& [name, row] : keyed) rows.push_back(std::move(row));
        } else {
            // Relies on `metricValue` being set whenever the sort is not by capture.
            rows = FrameVerdicts::sortedWorstFirst(rows, *frameSort_.metricValue, qualityMedians_);
        }
    }
    // With nothing flagged the filter is not applied, so the list does not go blank: of 40 lights
    // with 3 flagged, 3 are shown; with none flagged, all 40.
    if (showFlaggedOnly_ && std::any_of(rows.begin(), rows.end(), isFlagged)) std::erase_if(rows, [](const auto& row) {
        return !isFlagged(row);
    });
    return rows;
}

std::optional<StackFrame> StackModel::referenceLight() const { return FrameSetAnalysis::referenceLight(frames_); }

std::optional<std::string> StackModel::unreadableReason(const fs::path& url) const {
    // Only files found unreadable have an entry; no entry means no problem is known, not that the
    // file was checked.
    const auto found = unreadable_.find(url);
    if (found == unreadable_.end()) return std::nullopt;
    return found->second;
}

// The stored folder is checked at each call, so one that was removed or is on an unmounted disk
// gives nothing, while the setting itself stays.
std::optional<fs::path> StackModel::framesFolder() const {
    const auto folder = defaults_->string("framesFolder");
    if (!folder || folder->empty()) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(*folder, error)) return std::nullopt;
    return fs::path(*folder);
}

void StackModel::setFramesFolder(const fs::path& folder) { defaults_->set("framesFolder", folder.string()); }

std::optional<StackFrame> StackModel::previewFrame() const {
    // A preview path whose row has left the list falls through to the reference light.
    if (previewURL_) {
        for (const auto& frame : frames_)
            if (frame.url == *previewURL_) return frame;
    }
    return referenceLight();
}

// Gives the first obstacle only, in this order: missing files, too few lights, no output place.
std::optional<std::string> StackModel::blocker() const {
    // Frames of all kinds count, but an excluded one does not block: the run would not need it.
    const auto missing = std::count_if(frames_.begin(), frames_.end(),
                                       [](const auto& frame) { return frame.missing && frame.included; });
    if (missing > 0) return Strings::Stack::framesMissing(missing);
    if (includedFrames(FrameKind::light).size() < 2) return std::string("Add at least two light frames.");
    if (!outputURL_) return std::string("Choose where to keep the project.");
    return std::nullopt;
}

std::optional<std::string> StackModel::keepLine() const {
    if (phase_.isRunning()) return std::nullopt;
    // The total takes in excluded lights too; the line compares what will be stacked with
    // everything that was added.
    const auto total = frames(FrameKind::light).size();
    // The run refuses the lights of another size than the night's unmeasured,
    // then judges the others against their own medians: a light either step
    // will leave out is not counted as kept.
    const auto common = commonLightSize(frames_);
    // Only these lights go to the gate, since a light of another size would shift the medians it
    // judges by. A light whose size is not known yet is taken as fitting.
    std::vector<StackFrame> given;
    for (auto& light : includedFrames(FrameKind::light)) {
        const auto size = loadSizes_.find(light.url);
        if (common && size != loadSizes_.end() && size->second != *common) continue;
        given.push_back(std::move(light));
    }
    const auto kept = given.size() - FrameVerdicts::leftOutByTheRunsGate(given);
    if (kept >= total) return std::nullopt;
    // The noise of an average falls with the square root of the number of frames. With 64 of 100
    // kept, sqrt(100 / 64) = 1.25, so the text says +25 %.
    const double increase = 100.0 * (std::sqrt(static_cast<double>(total) / static_cast<double>(kept)) - 1.0);
    // No decimal point is printed, so the text does not depend on the locale.
    char text[96];
    std::snprintf(text, sizeof text, "Keeping %zu of %zu, noise about +%.0f %%", kept, total, increase);
    return std::string(text);
}

// A single light that is not FITS is enough to offer the choice, and so is an empty list; only
// lights that are all FITS withdraw it.
bool StackModel::offersFlatFromLights() const {
    const auto lights = frames(FrameKind::light);
    if (lights.empty()) return true;
    return std::any_of(lights.begin(), lights.end(),
                       [](const auto& light) { return !fitsExtensions().contains(lowerExtension(light.url)); });
}

// The values follow the member order of `UndoState`. A choice added here must also be written back
// in `restore`, or undo would leave it as it was.
StackModel::UndoState StackModel::undoState() const {
    return UndoState{frames_, cropEnabled_, crop_, autoCrop_, autoCropCoverage_, flatFromLights_};
}

// ---- Editing the list ----

bool StackModel::addCandidate(const fs::path& file, FrameKind kind, const fs::path& chosenFolder,
                              std::set<fs::path>& present, std::vector<fs::path>& added) {
    // Links are resolved so that one file reached by two ways gives one row. If that fails, the
    // path is only tidied as text.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(file, error);
    if (error) resolved = file.lexically_normal();
    // Checks the resolved name, so for a link it is the target's extension that counts.
    if (!frameExtensions().contains(lowerExtension(resolved))) {
        log("Not an image frame: " + resolved.filename().string());
        return false;
    }
    // A duplicate still returns true: the result says that the file is a frame, not that a row was
    // added. Otherwise adding a folder twice would log that it holds no frames.
    if (present.contains(resolved)) return true;
    present.insert(resolved);
    StackFrame row;
    row.url = resolved;
    row.kind = kind;
    // Files with this prefix are listed but start excluded; the user can still include them.
    row.included = !resolved.filename().string().starts_with("failed_");
    frames_.push_back(std::move(row));
    added.push_back(resolved);
    // The row's path has its links resolved and no longer tells where the user picked it, so
    // `proposeOutputIfNeeded` looks the folder up here.
    chosenFolders_.insert_or_assign(resolved, chosenFolder);
    return true;
}

namespace {

/// The path as given, made absolute and tidied, its links left as they are.
fs::path asGiven(const fs::path& path) {
    // Works on the text alone after making it absolute: with "/data" as the current folder,
    // "night/../m42/" becomes "/data/m42".
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    return withoutTrailingSeparator(absolute.lexically_normal());
}

/// The names of a folder's own visible folders, sorted.
std::vector<std::string> subfolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that cannot be opened gives no names, and `add` then suggests nothing.
    if (error) return names;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        // With an error code, an entry that cannot be examined counts as no folder instead of
        // throwing.
        std::error_code typeError;
        if (entry.is_directory(typeError)) names.push_back(name);
    }
    // Directory iteration has no fixed order; sorting keeps the message the same from one call to
    // the next.
    std::sort(names.begin(), names.end());
    return names;
}

/// "a", "a and b", "a, b and c".
std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

// False means only that a run is on; a call that finds nothing new still returns true. Kinds come
// from `kind` when given, otherwise from the folder's name, and are light when that says nothing.
bool StackModel::add(const std::vector<fs::path>& urls, std::optional<FrameKind> kind) {
    if (phase_.isRunning()) return false;
    // Must come before the loop, which appends straight to `frames_`.
    UndoState before = undoState();
    std::set<fs::path> present = urlSet(frames_);
    // A mosaic session brings lights, so a folder added as another kind is read as a plain one.
    const bool looksForMosaics = !kind || *kind == FrameKind::light;
    const auto framesBefore = frames_.size();
    std::vector<fs::path> added;
    // Rows are appended as they are found; observers hear once, after the call.
    for (const auto& url : urls) {
        std::error_code error;
        // A path ending in a separator is taken as a folder even when the disk does not confirm
        // it.
        const bool isFolder = (!url.empty() && !url.has_filename()) || fs::is_directory(url, error);
        if (isFolder) {
            const fs::path folder = withoutTrailingSeparator(url);
            if (looksForMosaics) {
                std::optional<MosaicSession> session;
                // A session that cannot be read is logged and the folder is then read like any
                // other.
                try {
                    session = MosaicSession::read(folder);
                } catch (const std::exception& failure) {
                    log(failure.what());
                }
                if (session) {
                    setMosaic(MosaicLayout::fromSession(*session));
                    for (const auto& panel : session->panels)
                        for (const auto& light : panel.lights)
                            addCandidate(light, FrameKind::light, asGiven(light).parent_path(), present, added);
                    // The session names its own lights, so the folder is not searched as well.
                    continue;
                }
            }
            const FrameKind folderKind =
                kind.value_or(FrameKinds::inferred(folder.filename().string()).value_or(FrameKind::light));
            const fs::path chosen = asGiven(folder);
            // The call stands left of `||` below so that it runs for every file; the other way
            // round, the first frame found would skip all the rest.
            bool holdsFrames = false;
            for (const auto& file : FrameSetAnalysis::frameFiles(folder))
                holdsFrames = addCandidate(file, folderKind, chosen, present, added) || holdsFrames;
            // Folders are read one level deep: a night folder whose frames lie in
            // kind folders gives nothing by itself, so say which folders to add.
            if (!holdsFrames) {
                const auto inner = subfolderNames(folder);
                // An empty folder, or one with only hidden folders, gets no hint.
                if (!inner.empty())
                    log("The folder " + chosen.filename().string() + " holds no frames, only the folder" +
                        (inner.size() == 1 ? " " : "s ") + joinedNames(inner) + ": add " +
                        (inner.size() == 1 ? "that folder" : "those folders") + " instead.");
            }
        } else {
            const FrameKind fileKind =
                kind.value_or(FrameKinds::inferred(url.parent_path().filename().string()).value_or(FrameKind::light));
            addCandidate(url, fileKind, asGiven(url).parent_path(), present, added);
        }
    }
    // Marks only the rows appended by this call. A file that was already listed keeps its kind and
    // its mark.
    if (kind) {
        for (auto i = framesBefore; i < frames_.size(); ++i) frames_[i].kindIsExplicit = true;
    }
    // The rows did not go through `setFrames`, so the signal is sent here, before the undo step is
    // registered.
    if (!added.empty()) {
        Q_EMIT framesChanged();
        registerUndo(std::move(before), "Add Frames", false);
    }
    if (!frames_.empty()) setIsProject(true);
    // Needs the new rows in place, since the proposal starts from the first light.
    proposeOutputIfNeeded();
    // Only the new paths are read and surveyed; rows from earlier calls are not measured again.
    loadMetadata(added, !kind, true);
    survey(added, true);
    refreshWarnings();
    refreshPreview();
    return true;
}

// Paths that are not in the list do no harm: the rows stay equal, so no undo step is made.
bool StackModel::remove(const std::set<fs::path>& urls) {
    if (phase_.isRunning()) return false;
    UndoState before = undoState();
    std::vector<StackFrame> kept = frames_;
    std::erase_if(kept, [&](const auto& frame) { return urls.contains(frame.url); });
    commitFrameEdit(std::move(before), std::move(kept), "Remove Frames", &urls);
    return true;
}

// Marks the kind as the user's own choice. The moved rows also leave the selection, as removed
// ones do.
bool StackModel::setKind(FrameKind kind, const std::set<fs::path>& urls) {
    if (phase_.isRunning()) return false;
    UndoState before = undoState();
    std::vector<StackFrame> edited = frames_;
    for (auto& frame : edited) {
        if (!urls.contains(frame.url)) continue;
        frame.kind = kind;
        frame.kindIsExplicit = true;
    }
    commitFrameEdit(std::move(before), std::move(edited), "Move Frames", &urls);
    return true;
}

bool StackModel::setIncluded(bool included, const std::set<fs::path>& urls) {
    if (phase_.isRunning()) return false;
    UndoState before = undoState();
    std::vector<StackFrame> edited = frames_;
    for (auto& frame : edited) {
        if (!urls.contains(frame.url)) continue;
        // A file that cannot be read would only fail the run.
        if (included && unreadable_.contains(frame.url)) continue;
        frame.included = included;
        // Taking back an automatically excluded light exempts it, so the user's decision replaces
        // the automatic one. A later exclusion by hand leaves the exemption set.
        if (included && frame.autoExcluded) {
            frame.autoExcluded = false;
            frame.qualityExempt = true;
        }
    }
    // No rows leave the list, so the selection is kept and the same frames can be switched back at
    // once.
    commitFrameEdit(std::move(before), std::move(edited), included ? "Include Frames" : "Exclude Frames", nullptr);
    return true;
}

// The common end of remove, move and include. `before` must be the state from ahead of the edit;
// `leavingSelection` may be null.
void StackModel::commitFrameEdit(UndoState before, std::vector<StackFrame> edited, const std::string& actionName,
                                 const std::set<fs::path>* leavingSelection) {
    // Compared before the move empties `edited`; an edit that changes nothing must not add an undo
    // step.
    const bool changed = edited != frames_;
    setFrames(std::move(edited));
    if (changed) registerUndo(std::move(before), actionName, false);
    if (leavingSelection) {
        std::set<fs::path> selection = frameSelection_;
        for (const auto& url : *leavingSelection) selection.erase(url);
        setFrameSelection(std::move(selection));
    }
    refreshWarnings();
    refreshPreview();
}

// ---- Selection and preview ----

void StackModel::reconcilePreview() {
    // Nothing selected clears the path, and `previewFrame` then gives the reference light. A
    // previewed frame that is still selected stays, so extending the selection does not make the
    // picture jump.
    if (frameSelection_.empty()) {
        setPreviewURL(std::nullopt);
    } else if (!previewURL_ || !frameSelection_.contains(*previewURL_)) {
        std::optional<fs::path> chosen;
        // Prefers the first selected frame of the kind on show, in list order rather than sorted
        // order.
        for (const auto& frame : frames_) {
            if (frame.kind == selectedKind_ && frameSelection_.contains(frame.url)) {
                chosen = frame.url;
                break;
            }
        }
        // Falls back to a selected frame of another kind.
        if (!chosen) {
            for (const auto& frame : frames_) {
                if (frameSelection_.contains(frame.url)) {
                    chosen = frame.url;
                    break;
                }
            }
        }
        setPreviewURL(chosen);
    }
    refreshPreview();
}

void StackModel::stepPreview(int offset) {
    // Steps through the rows as shown, sorted and filtered, not through `frames_`.
    const auto listed = listedFrames(selectedKind_);
    if (listed.empty()) return;
    const auto current = previewFrame();
    // When the current preview is not among the listed rows, the step goes to the first row
    // whatever the offset.
    std::size_t target = 0;
    const auto found = current ? std::find_if(listed.begin(), listed.end(),
                                              [&](const auto& row) { return row.url == current->url; })
                               : listed.end();
    if (found != listed.end()) {
        // Signed arithmetic, so stepping back from row 0 gives -1 and is clamped to 0 instead of
        // wrapping. Likewise, with 10 rows, 8 + 5 = 13 is clamped to 9.
        const auto position = static_cast<std::int64_t>(found - listed.begin()) + offset;
        target = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(listed.size()) - 1));
    }
    // The selection becomes this one row, and `reconcilePreview` moves the preview to it.
    setFrameSelection({listed[target].url});
}

void StackModel::refreshPreview() {
    if (!previews_) return;
    const auto frame = previewFrame();
    previews_->show(frame ? std::optional<fs::path>(frame->url) : std::nullopt, *scheduler_);
}

// ---- Undo ----

void StackModel::registerUndo(UndoState state, const std::string& name, bool coalescible) {
    // Without a stack, during `restore` or `resetChoices`, and while a run is on, a change is not
    // recorded.
    if (!undoStack_) return;
    if (suppressUndoRegistration_) return;
    if (phase_.isRunning()) return;
    const auto now = clock_->now();
    // The window counts from the latest edit, not the first, so a long drag stays one step. A crop
    // going 0, 10, 20, 30 keeps the step that holds 0 and drops the states between.
    if (coalescible && editBurst_ && editBurst_->name == name && now - editBurst_->at < editBurstWindow) {
        editBurst_->at = now;
        return;
    }
    // Noted for every pushed step, so a step of another name ends the burst before it.
    editBurst_ = EditBurst{name, now};
    undoStack_->push(new UndoCommand(this, std::move(state), name));
}

void StackModel::restore(const UndoState& state) {
    endCropSession();
    // The former value is put back afterwards, not plain false, so a call made under suppression
    // does not lift it.
    const bool suppressed = suppressUndoRegistration_;
    // The choice setters below would otherwise push new commands in the middle of an undo, which
    // would drop the steps waiting to be redone.
    suppressUndoRegistration_ = true;
    setFrames(state.frames);
    setCropEnabled(state.cropEnabled);
    setCrop(state.crop);
    setAutoCrop(state.autoCrop);
    setAutoCropCoverage(state.autoCropCoverage);
    setFlatFromLights(state.flatFromLights);
    suppressUndoRegistration_ = suppressed;
    // Frames missing from the restored list leave the selection; the others stay selected.
    const std::set<fs::path> present = urlSet(frames_);
    std::set<fs::path> selection;
    for (const auto& url : frameSelection_)
        if (present.contains(url)) selection.insert(url);
    setFrameSelection(std::move(selection));
    refreshWarnings();
    refreshPreview();
}

// ---- Workspace services ----

void StackModel::resetChoices() {
    // Work started before this point, also batches and surveys chained behind the
    // latest, applies and logs nothing from now on.
    ++generation_;
    dropBackgroundWork();
    setRunWait(std::nullopt);
    keptArea_->removeAll();
    previews_->cache().entries.clear();
    // The steps hold states of the old workspace; undoing one would bring its frames back.
    if (undoStack_) undoStack_->clear();
    editBurst_.reset();
    endCropSession();
    // Before the selection: emptying that first would make `reconcilePreview` look for a reference
    // light among the old frames.
    setFrames({});
    setFrameSelection({});
    setSelectedKind(FrameKind::light);
    setShowFlaggedOnly(false);
    // Keeps the resets below from filling the undo stack just cleared.
    const bool suppressed = suppressUndoRegistration_;
    suppressUndoRegistration_ = true;
    setCropEnabled(false);
    setCrop(CropRect{0, 0, 0, 0});
    setAutoCrop(true);
    setAutoCropCoverage(ParameterDescriptor::autoCropCoverage().defaultValue);
    setFlatFromLights(false);
    suppressUndoRegistration_ = suppressed;
    setOutputURL(std::nullopt);
    setMosaic(std::nullopt);
    setLoadedRecordMaster(std::nullopt);
    setLoadedPackage(std::nullopt);
    setVersions({});
    setLastRunSource(std::nullopt);
    setPendingMaster(std::nullopt);
    // A kept master is a finished stack: it stays kept for a later launch.
    releaseKeptMaster();
    setQualityMedians(std::nullopt);
    unreadable_.clear();
    loadSizes_.clear();
    chosenFolders_.clear();
    if (!statusLog_.empty()) {
        statusLog_.clear();
        Q_EMIT statusLogChanged();
    }
    setPhase(Phase::idle());
    // Sent last, when the fields above have their starting values, so a listener does not see a
    // half-cleared workspace.
    Q_EMIT workspaceReset();
}

void StackModel::proposeOutputIfNeeded() {
    // A place that is already set is not replaced by a proposal.
    if (outputURL_) return;
    const auto lights = frames(FrameKind::light);
    if (lights.empty()) return;
    const fs::path& first = lights.front().url;
    // The folder the user chose the light in, not where its links lead.
    const auto chosen = chosenFolders_.find(first);
    // Without a noted folder, the parent of the resolved file has to do.
    fs::path folder = chosen != chosenFolders_.end() ? chosen->second : first.parent_path();
    // The layout's folder comes from a file the user may have edited: it names the
    // place only when the lights really lie inside it.
    if (mosaic_ && !mosaic_->folder.empty() && liesInside(first, mosaic_->folder)) folder = fs::path(mosaic_->folder);
    // The proposal may be refused; the output then stays unset and the next `add` proposes again.
    acceptOutput(FrameSetAnalysis::proposedPackageURL(withoutTrailingSeparator(folder)));
}

// A refused location is logged and leaves the output as it was.
bool StackModel::acceptOutput(const fs::path& location) {
    if (const auto problem = locationProblem(location)) {
        log(*problem);
        return false;
    }
    setOutputURL(location);
    return true;
}

void StackModel::log(const std::string& line) {
    statusLog_.push_back(line);
    // Drops the oldest lines once the capacity is passed; at one line a call, that is one line
    // each time.
    if (statusLog_.size() > statusLogCapacity)
        statusLog_.erase(statusLog_.begin(),
                         statusLog_.begin() + static_cast<std::ptrdiff_t>(statusLog_.size() - statusLogCapacity));
    Q_EMIT statusLogChanged();
}

}  // namespace velnor::app
