#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pipeline/ComputeScheduler.hpp"
#include "app/stacking/LivePicture.hpp"
#include "app/stacking/StackFrame.hpp"
#include "core/project/StackRecord.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/FrameCacheLocation.hpp"

namespace velnor::app {

/// The off-main-thread half of one stack run: calibration masters, the
/// stacking pipeline (or a mosaic of separately stacked panels), the float
/// TIFF master and a new stack record. It never touches the stacking model;
/// everything reaches the caller through its callbacks and its result.
namespace StackJob {

/// A progress event of a run.
struct Event {
    enum class Kind { calibration, calibrationNotice, pipeline, calibrating, joining, writing };
    Kind kind = Kind::calibrating;
    /// `calibration` only.
    std::optional<MasterBuilding::Progress> calibration;
    /// `calibrationNotice` only.
    std::optional<MasterBuilding::Notice> notice;
    /// `pipeline` only.
    std::optional<StackingPipeline::Progress> pipeline;

    static Event ofCalibration(MasterBuilding::Progress p) { return {Kind::calibration, p, {}, {}}; }
    static Event ofNotice(MasterBuilding::Notice n) { return {Kind::calibrationNotice, {}, std::move(n), {}}; }
    static Event ofPipeline(StackingPipeline::Progress p) { return {Kind::pipeline, {}, {}, std::move(p)}; }
    static Event calibrating() { return {Kind::calibrating, {}, {}, {}}; }
    static Event joining() { return {Kind::joining, {}, {}, {}}; }
    static Event writing() { return {Kind::writing, {}, {}, {}}; }

    bool operator==(const Event&) const = default;
};

/// A stage text and, when the event moves the bar, the overall fraction (0…1).
struct Position {
    std::string stage;
    std::optional<double> fraction;
    bool operator==(const Position&) const = default;
};

/// Where an event puts the run: nothing when it changes neither the stage nor
/// the bar. Shares: calibration 0.12 (0 without calibration frames), star
/// finding 0.26 (0.30), alignment the rest up to 0.85; stacking 0.85, joining
/// 0.93, writing 0.97.
std::optional<Position> position(const Event& event, const StackPlan& plan);

/// What a successful run gives.
struct Result {
    StackingPipeline::Report report;
    /// Calibration frames the level guard left out, in arrival order.
    std::vector<MasterBuilding::Notice> notices;
    /// The new record; `integration`, `stackSeconds` and `captures` are left to the caller.
    StackRecord record;
    /// The master is in place, but its folder could not be flushed to the
    /// disk afterwards: a power cut could still lose it (a warning, not a failure).
    bool masterFolderNotFlushed = false;
};

/// A run that stacked its master but could not write it at the plan's place:
/// the master is kept as a float TIFF in the user's data folder
/// (`KeptMaster`, its note written), with the run's result, so it can be
/// written elsewhere without stacking again. Its description is the sentence
/// the user sees.
class MasterNotWritten : public std::runtime_error {
public:
    MasterNotWritten(std::filesystem::path folder, std::string reason, std::optional<std::filesystem::path> kept,
                     std::optional<Result> result);

    /// The sentence for a master that could not be written in `folder`, and
    /// whether it is kept.
    static std::string sentence(const std::filesystem::path& folder, const std::string& reason, bool kept);

    /// The folder the master was to go in.
    std::filesystem::path folder;
    /// The system's reason ("Read-only file system").
    std::string reason;
    /// The kept master; nothing when it could not be kept either.
    std::optional<std::filesystem::path> kept;
    /// The run's result (the record stamped when the master was kept).
    std::optional<Result> result;
};

/// A frame of the plan that is no longer on disk: the run stops before any
/// work, naming it. Its description is the sentence the user sees.
class FrameMissing : public std::runtime_error {
public:
    explicit FrameMissing(std::filesystem::path url);

    /// The frame that is gone.
    std::filesystem::path url;
};

using Log = std::function<void(std::string_view)>;
using Progress = std::function<void(const Event&)>;

/// What a run uses besides the plan; tests replace them.
struct Services {
    /// Makes the live-picture renderer when a live-picture callback is given
    /// (absent: a `LivePictureRenderer`);
    /// without one no renderer is made and the pipeline gets no frame callbacks.
    LivePictureRendering::Factory makeRenderer;
    /// How the aligned-frame cache folder is checked.
    std::optional<FrameCacheLocation::FileManager> fileManager;
    /// The time the record is stamped with (default: now).
    std::function<Date()> now;
};

/// Starts the run on the scheduler's stack lane and returns its handle at
/// once: calibration (when the plan has darks, flats or biases), then
/// stacking, then the master written to `plan.outputURL` (relative to the
/// folder of `plan.package` when the plan holds one) and the record. The
/// handle's `cancel()` stops it at the next check; a run cancelled after
/// stacking writes nothing. `log`, `progress` and `livePicture` are called on
/// worker threads. Errors of the builders, the pipeline and the mosaic stack
/// reach the waiter unchanged; a frame of the plan that is gone from disk
/// stops the run before anything is built (`FrameMissing`); when the master's folder cannot be made or the
/// master cannot be written there, the master is kept in the user's data
/// folder (`KeptMaster`) and `MasterNotWritten` is thrown.
LaneTask<Result> run(StackPlan plan, ComputeScheduler& scheduler, Log log, Progress progress,
                     LivePictureCallback livePicture = {}, Services services = {});

/// Writes a kept master as version `number` of `package` (a temporary name
/// in its "masters" folder, renamed into place), relative to the folder the
/// package holds open when it is `opened`; the copy is byte for byte, and the
/// version's stored preview goes. Returns false when the master is in place
/// but its folder could not be flushed. Throws `MasterNotWritten` (without a
/// kept file or result) naming the "masters" folder.
bool placeKeptMaster(const std::filesystem::path& kept, const ProjectPackage& package, std::int64_t number);

/// The run's work, synchronous, on the calling thread (what `run` hands the lane).
Result perform(const StackPlan& plan, const Log& log, const Progress& progress, const LivePictureCallback& livePicture,
               const Services& services, const CancellationToken& cancellation);

/// The pipeline settings every run of the application uses (detector, aligner,
/// stacker, quality gate), without calibration, crop or callbacks.
StackingPipeline pipeline(const StackPlan& plan, std::optional<CalibrationSet> calibration,
                          std::optional<RGBCalibration> rgbCalibration, const Log& log,
                          StackingPipeline::ProgressHandler progress);

/// The record of a finished run.
StackRecord record(const StackPlan& plan, const ImageBuffer& master, const StackingPipeline::Report& report,
                   const std::vector<MasterBuilding::Notice>& notices, Date stackedAt);

}  // namespace StackJob
}  // namespace velnor::app
