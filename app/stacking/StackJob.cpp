/*
 * Carries one stack run from the plan to a written master and its record: calibration masters are
 * built first, then the lights are stacked as one set or panel by panel, and the result is staged
 * and published. Events sent along the way can be turned into a stage text and a fraction by
 * `position`, which needs the same plan to weigh them. When the write fails, the finished stack is
 * kept elsewhere and the exception carries its place and result, so that `placeKeptMaster` can
 * copy it into a project later. `run` puts the whole sequence on the scheduler's stack lane.
 */
#include "app/stacking/StackJob.hpp"

#include "app/stacking/LivePictureRenderer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "app/ground/Strings.hpp"
#include "app/stacking/KeptMaster.hpp"
#include "app/stacking/MosaicStackJob.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/stacking/RGBCalibration.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor::app {
namespace {

/// The calibration notices of one run, appended from worker threads.
class NoticeBox {
public:
    void append(const MasterBuilding::Notice& notice) {
        std::lock_guard guard(lock_);
        stored_.push_back(notice);
    }
    // Returns a copy made under the lock, so the caller can go through it without holding up a
    // worker that is appending.
    std::vector<MasterBuilding::Notice> stored() const {
        std::lock_guard guard(lock_);
        return stored_;
    }

private:
    mutable std::mutex lock_;
    std::vector<MasterBuilding::Notice> stored_;
};

// Decides both whether masters are built and how the progress range is divided, so the two agree.
bool hasCalibrationFrames(const StackPlan& plan) {
    return !plan.darks.empty() || !plan.flats.empty() || !plan.biases.empty();
}

std::vector<std::string> paths(const std::vector<std::filesystem::path>& urls) {
    std::vector<std::string> out;
    out.reserve(urls.size());
    for (const auto& url : urls) out.push_back(url.string());
    return out;
}

// Makes an empty list absent in the record, so a reader need not tell "none" from "an empty list".
template <class M>
std::optional<M> unlessEmpty(M value) {
    if (value.empty()) return std::nullopt;
    return value;
}

/// The system's reason for a failed write, without the paths a file-system error adds.
std::string writeReason(const std::exception& e) {
    // The order matters: the TIFF error's own reason is the most precise, and a system error gives
    // the bare message of its code, where `what()` of a file-system error would add the paths.
    if (const auto* tiff = dynamic_cast<const TIFFWriteError*>(&e); tiff && !tiff->reason().empty())
        return tiff->reason();
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
    // Closing full stops are cut because `sentence` adds its own ending after the reason.
    std::string text = e.what();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

/// Copies the file at `from` into the staged file, byte for byte.
void copyInto(const std::filesystem::path& from, AtomicFile::Staged& staged) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw std::filesystem::filesystem_error("cannot read the kept master", from, std::error_code(errno, std::generic_category()));
    // Closes the source on each way out, the throws in the loop included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source};
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::filesystem::filesystem_error("cannot read the kept master", from, std::error_code(errno, std::generic_category()));
        if (got == 0) return;
        // A write may take fewer bytes than it was offered, so the rest is offered again. If 4,096
        // of 1,048,576 bytes are taken, the next call starts at offset 4,096 with 1,044,480 left.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(staged.descriptor(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw std::filesystem::filesystem_error("cannot write file", staged.temporary(), std::error_code(errno, std::generic_category()));
            done += put;
        }
    }
}

Date currentDate() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

/// Writes the master under a temporary name, then removes the stored preview
/// of the master it replaces and puts the new one in place, so the version
/// never shows the preview of an earlier master; the window makes the new
/// preview from the new master. A version of the project the plan holds open
/// is written relative to that folder; any other master by its path, its
/// folder made first. Returns false when the master is in place but its
/// folder could not be flushed.
bool writeMaster(const ImageBuffer& master, const StackPlan& plan) {
    const std::filesystem::path& url = plan.outputURL;
    // Set only when the plan holds a project open and the output's name yields a version number.
    // It chooses between the two ways of writing below.
    const std::optional<std::int64_t> number =
        plan.package ? ProjectPackage::versionNumber(url) : std::optional<std::int64_t>();
    try {
        std::unique_ptr<AtomicFile::Staged> staged;
        // One list names previews relative to the held folder, the other by path. Only the list of
        // the chosen way is filled; the other stays empty and adds nothing to the publishing.
        std::vector<AtomicFile::FolderEntry> storedPreview;
        std::vector<std::filesystem::path> storedPreviews;
        if (number) {
            staged = plan.package->stageMaster(*number);
            storedPreview = plan.package->storedPreview(*number);
        } else {
            // A project's linked folder would take the master outside the project.
            ProjectPackage::refuseLinkedFolders(url);
            if (!url.parent_path().empty()) std::filesystem::create_directories(url.parent_path());
            // Asked after the folders were made, so what is still missing is reported as a TIFF
            // error that names the folder.
            if (const auto missing = TIFFWriteError::missingFolder(url)) throw *missing;
            staged = ProjectPackage::stageMaster(url);
            storedPreviews = ProjectPackage::storedPreviews(url);
        }
        // The image is complete under its temporary name before anything is published. A full disk
        // at this point leaves the old master and its preview untouched.
        TIFFWriter().writeLinear32F(master, *staged);
        return AtomicFile::publishTogether(*staged, {}, storedPreviews, storedPreview);
    } catch (const std::filesystem::filesystem_error& error) {
        // Turns a file-system error into the writer's error type with only the message of its
        // code; other exceptions pass through unchanged.
        throw TIFFWriteError(TIFFWriteError::Kind::destinationFailed, url, error.code().message());
    }
}

}  // namespace

std::optional<StackJob::Position> StackJob::position(const Event& event, const StackPlan& plan) {
    const bool calibrated = hasCalibrationFrames(plan);
    const double c = calibrated ? 0.12 : 0.0;
    const double d = calibrated ? 0.26 : 0.30;
    const double a = 0.85 - c - d;
    switch (event.kind) {
        case Event::Kind::calibrating: return Position{"Building calibration masters", 0.0};
        case Event::Kind::joining: return Position{"Joining panels", 0.93};
        case Event::Kind::writing: return Position{"Writing master", 0.97};
        case Event::Kind::calibrationNotice: return std::nullopt;
        case Event::Kind::calibration: {
            if (!event.calibration) return std::nullopt;
            const MasterBuilding::Progress& p = *event.calibration;
            const std::string kind = MasterBuilding::Progress::toString(p.master);
            if (p.kind == MasterBuilding::Progress::Kind::stacking)
                return Position{"Stacking master " + kind, std::nullopt};
            // Counts the frames of the masters that come earlier in the order bias, dark, flat.
            // With 10 biases, 20 darks and 20 flats, the fifth dark gives 0.12 × 15 / 50 = 0.036.
            std::int64_t before = 0;
            if (p.master == MasterBuilding::Progress::Master::dark)
                before = static_cast<std::int64_t>(plan.biases.size());
            else if (p.master == MasterBuilding::Progress::Master::flat)
                before = static_cast<std::int64_t>(plan.biases.size() + plan.darks.size());
            const auto total = static_cast<double>(plan.darks.size() + plan.flats.size() + plan.biases.size());
            const double fraction = total > 0 ? c * static_cast<double>(before + p.frame) / total : 0.0;
            return Position{Strings::Stack::stageCalibrationFrame(kind, p.frame, p.of), fraction};
        }
        case Event::Kind::pipeline: {
            if (!event.pipeline) return std::nullopt;
            const StackingPipeline::Progress& p = *event.pipeline;
            // A total of zero counts as no progress, which avoids a division by zero.
            const auto share = [&p] {
                return p.total > 0 ? static_cast<double>(p.completed) / static_cast<double>(p.total) : 0.0;
            };
            switch (p.kind) {
                case StackingPipeline::Progress::Kind::detecting:
                    return Position{Strings::Stack::stageDetecting(p.completed, p.total), c + d * share()};
                case StackingPipeline::Progress::Kind::aligning:
                    return Position{Strings::Stack::stageAligning(p.completed, p.total), c + d + a * share()};
                case StackingPipeline::Progress::Kind::stacking:
                    return Position{"Stacking " + std::to_string(p.frames) + " frames", 0.85};
                case StackingPipeline::Progress::Kind::leftOut:
                case StackingPipeline::Progress::Kind::judged: return std::nullopt;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

StackingPipeline StackJob::pipeline(const StackPlan& plan, std::optional<CalibrationSet> calibration,
                                    std::optional<RGBCalibration> rgbCalibration, const Log& log,
                                    StackingPipeline::ProgressHandler progress) {
    std::optional<CropRect> crop = plan.crop;
    StackingPipeline::Log pipelineLog;
    // Wrapped only when there is a log; a wrapper around an empty function would look callable and
    // throw on its first line. The log is captured by value because the pipeline outlives this
    // call.
    if (log) pipelineLog = [log](std::string_view line) { log(line); };
    return StackingPipeline(StarDetector(5.0, 300, 2, 400, false),
                            Aligner(2.0, 40, Aligner::ScaleRange{0.9, 1.1}, 100.0), Stacker(3.0, 2),
                            std::move(calibration), std::move(rgbCalibration), crop, plan.autoCropCoverage, true,
                            QualityGate::Thresholds{}, plan.qualityExempt, std::move(pipelineLog), std::move(progress),
                            {}, {});
}

StackRecord StackJob::record(const StackPlan& plan, const ImageBuffer& master, const StackingPipeline::Report& report,
                             const std::vector<MasterBuilding::Notice>& notices, Date stackedAt) {
    std::optional<std::vector<StackRecord::CalibrationExclusion>> excluded;
    // Stays absent when no calibration frame was reported.
    if (!notices.empty()) {
        excluded.emplace();
        for (const auto& n : notices) excluded->emplace_back(n.path, n.median, n.setMedian);
    }
    std::vector<std::string> exempt(plan.qualityExempt.begin(), plan.qualityExempt.end());
    std::sort(exempt.begin(), exempt.end());
    // The size is that of the finished master, since cropping can make it differ from the lights.
    // Arguments go by position, so a new field must be matched to its place in the constructor.
    return StackRecord(paths(plan.lights), paths(plan.darks), paths(plan.flats), paths(plan.biases), plan.crop,
                       plan.autoCropCoverage, master.width, master.height, report.aligned, stackedAt,
                       unlessEmpty(report.quality), report.qualityMedians, unlessEmpty(report.autoExcluded),
                       unlessEmpty(report.flaggedKept), std::move(excluded), unlessEmpty(paths(plan.excludedLights)),
                       unlessEmpty(plan.excludedVerdicts), unlessEmpty(std::move(exempt)),
                       unlessEmpty(report.skipped), report.syntheticFlat, plan.flatFromLights, std::nullopt,
                       report.geometry, plan.mosaic);
}

StackJob::Result StackJob::perform(const StackPlan& plan, const Log& log, const Progress& progress,
                                   const LivePictureCallback& livePicture, const Services& services,
                                   const CancellationToken& cancellation) {
    NoticeBox box;
    // Lets the code below send events without asking each time whether anyone listens. The
    // handlers hold it and the notice box by reference, which works because everything here ends
    // before this function returns.
    const auto send = [&progress](const Event& event) {
        if (progress) progress(event);
    };

    // A frame deleted after it was added is named before anything is built:
    // the lights would otherwise not all look like FITS, and the calibration
    // road chosen for them would blame another light.
    for (const auto* frames : {&plan.lights, &plan.darks, &plan.flats, &plan.biases})
        for (const auto& url : *frames) {
            // The form with an error code does not throw, so only a file that is truly not there
            // ends the run here. A folder that cannot be searched is left for the later read to
            // report. A link whose target is gone counts as not found.
            std::error_code error;
            if (std::filesystem::status(url, error).type() == std::filesystem::file_type::not_found)
                throw FrameMissing(url);
        }

    // Calibration.
    std::optional<CalibrationSet> calibration;
    // At most one of the two is built; the pipeline receives the other as absent.
    std::optional<RGBCalibration> rgbCalibration;
    if (hasCalibrationFrames(plan)) {
        cancellation.checkCancellation();
        send(Event::calibrating());
        // A single light that is not FITS is enough to send the whole set down the RGB road, even
        // when 49 others are FITS.
        const bool allFITS = std::all_of(plan.lights.begin(), plan.lights.end(),
                                         [](const auto& url) { return FITSReader::isFITS(url); });
        MasterBuilding::Log buildLog;
        if (log) buildLog = [&log](std::string_view line) { log(line); };
        const MasterBuilding::ProgressHandler buildProgress = [&send](const MasterBuilding::Progress& p) {
            send(Event::ofCalibration(p));
        };
        // Each notice goes two ways: into the box for the record written at the end, and out at
        // once as an event.
        const MasterBuilding::NoticeHandler notice = [&box, &send](const MasterBuilding::Notice& n) {
            box.append(n);
            send(Event::ofNotice(n));
        };
        const Stacker stacker(3.0, 2);
        if (allFITS) {
            calibration = CalibrationSet::build(plan.darks, plan.flats, plan.biases, stacker, plan.qualityExempt,
                                                buildLog, buildProgress, notice, cancellation);
        } else {
            std::optional<std::filesystem::path> neutral;
            if (!plan.lights.empty()) neutral = plan.lights.front();
            rgbCalibration = RGBCalibration::build(plan.darks, plan.flats, plan.biases, neutral, stacker,
                                                   plan.qualityExempt, buildLog, buildProgress, notice, cancellation);
        }
    }

    // Live picture.
    std::unique_ptr<LivePictureRendering> renderer;
    // Without a picture callback no renderer exists, so the later uses check for null.
    if (livePicture)
        renderer = services.makeRenderer ? services.makeRenderer(livePicture) : livePictureRendererFactory(log)(livePicture);

    // Aligned-frame cache folder.
    const FrameCacheLocation::Choice cache =
        services.fileManager ? FrameCacheLocation::resolve(plan.cacheDirectoryPath, *services.fileManager)
                             : FrameCacheLocation::resolve(plan.cacheDirectoryPath);
    // A fallback is only reported; the run goes on with the folder that was chosen instead.
    if (cache.fallbackReason && log) log(*cache.fallbackReason);

    // Stacking.
    StackingPipeline stacking = pipeline(plan, std::move(calibration), std::move(rgbCalibration), log,
                                         [&send](const StackingPipeline::Progress& p) { send(Event::ofPipeline(p)); });
    stacking.cacheDirectory = cache.directory;
    stacking.flatFromLights = plan.flatFromLights;
    if (renderer) {
        // A plain pointer is enough because the renderer outlives the stacking. The pipeline still
        // holds it after the renderer is gone, so it must not be run again after the reset below.
        LivePictureRendering* r = renderer.get();
        stacking.frameDetected = [r](const std::filesystem::path& url, const ImageBuffer& frame,
                                     const std::vector<Star>& stars) { r->show(frame, url.filename().string(), stars); };
        // A mosaic stacks its panels separately, while the renderer keeps one running sum. Its
        // aligned frames are therefore not added, and only detected frames are shown.
        if (!plan.mosaic)
            stacking.frameAligned = [r](const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) {
                r->add(frame, footprint);
            };
    }

    // Wrapped in a function called on the spot, so that the drain runs as soon as stacking ends,
    // by return or by exception, and before anything is written.
    StackingPipeline::Result stacked = [&] {
        // The renderer is drained on every way out, so no picture work outlives the stacking.
        struct Drain {
            LivePictureRendering* renderer;
            ~Drain() {
                if (renderer) renderer->finish();
            }
        } drain{renderer.get()};
        if (plan.mosaic) return MosaicStackJob::run(*plan.mosaic, plan, stacking, log, progress, cancellation);
        return stacking.run(plan.lights, cancellation);
    }();
    // The renderer is destroyed before the master is written, so its worker does not run on during
    // the write.
    renderer.reset();

    // The last point where a cancelled run stops without touching an existing master; the write
    // below takes no token.
    cancellation.checkCancellation();
    send(Event::writing());
    const std::filesystem::path folder = plan.outputURL.parent_path();
    std::optional<std::string> failure;
    bool settled = true;
    try {
        settled = writeMaster(stacked.master, plan);
    } catch (const std::exception& e) {
        // Caught and not passed on at once, because the stacked image is still in memory and can
        // be saved in another place.
        failure = writeReason(e);
    }
    if (failure) {
        // The stack is done: it is kept, with the note that offers it again, so
        // that the user can put it somewhere else.
        const Date stackedAt = services.now ? services.now() : currentDate();
        const std::vector<MasterBuilding::Notice> notices = box.stored();
        StackRecord rec = record(plan, stacked.master, stacked.report, notices, stackedAt);
        std::optional<std::filesystem::path> kept;
        try {
            // This sentence already says the master is kept, although keeping has yet to happen.
            // The exception below builds its own from whether `kept` was really set. The record is
            // copied because the result still needs it.
            KeptMaster::Note note{{}, rec, plan.outputURL, MasterNotWritten::sentence(folder, *failure, true), {}};
            kept = KeptMaster::keep(std::move(note), [&](const std::filesystem::path& place) {
                       TIFFWriter().writeLinear32F(stacked.master, place);
                   }).file();
        } catch (const std::exception& e) {
            // A second failure is only logged, so the user is told about the first one, the place
            // they chose.
            if (log) log("The master could not be kept in " + KeptMaster::folder().string() + ": " + writeReason(e));
        }
        // The result travels with the exception only when a file exists to go with it.
        std::optional<Result> result;
        if (kept) result = Result{std::move(stacked.report), notices, std::move(rec)};
        throw MasterNotWritten(folder, *failure, std::move(kept), std::move(result));
    }
    // Read after the write, so the time in the record marks the end of the run.
    const Date stackedAt = services.now ? services.now() : currentDate();
    const std::vector<MasterBuilding::Notice> notices = box.stored();
    StackRecord rec = record(plan, stacked.master, stacked.report, notices, stackedAt);
    // The last field is true when the master is in place but its folder could not be flushed; the
    // run still counts as done.
    return Result{std::move(stacked.report), notices, std::move(rec), !settled};
}

// Copies the kept file's bytes and does not encode the image again, so the master is identical to
// the one that was kept. The kept file is left where it is.
bool StackJob::placeKeptMaster(const std::filesystem::path& kept, const ProjectPackage& package, std::int64_t number) {
    try {
        const std::unique_ptr<AtomicFile::Staged> staged = package.stageMaster(number);
        copyInto(kept, *staged);
        // Reached only after the full copy, so a failed read cannot replace an existing master or
        // remove its preview.
        return AtomicFile::publishTogether(*staged, {}, package.storedPreview(number));
    } catch (const std::exception& e) {
        // Passes no kept path, so the message does not promise that the file is held for another
        // choice.
        throw MasterNotWritten(package.mastersURL(), writeReason(e), std::nullopt, std::nullopt);
    }
}

// The base class is built before the member, so the message reads the path before it is moved
// away.
StackJob::FrameMissing::FrameMissing(std::filesystem::path url_)
    : std::runtime_error(Strings::Stack::frameMissingOnDisk(url_.filename().string())), url(std::move(url_)) {}

// As above, the sentence is made from the folder and the reason before the members take them over.
StackJob::MasterNotWritten::MasterNotWritten(std::filesystem::path folder_, std::string reason_,
                                   std::optional<std::filesystem::path> kept_, std::optional<Result> result_)
    : std::runtime_error(sentence(folder_, reason_, kept_.has_value())),
      folder(std::move(folder_)),
      reason(std::move(reason_)),
      kept(std::move(kept_)),
      result(std::move(result_)) {}

// For a folder "/out" and the reason "No space left on device", a kept master gives "The master
// could not be written in /out: No space left on device; it is kept until you choose another
// place."
std::string StackJob::MasterNotWritten::sentence(const std::filesystem::path& folder, const std::string& reason, bool kept) {
    std::string text = "The master could not be written in " + folder.string() + ": " + reason;
    if (kept) return text + "; it is kept until you choose another place.";
    return text + ".";
}

// The arguments are taken by value and moved into the job, so the caller may change or drop its
// own while the run is waiting or working. Cancellation reaches `perform` through the token the
// scheduler passes in.
LaneTask<StackJob::Result> StackJob::run(StackPlan plan, ComputeScheduler& scheduler, Log log, Progress progress,
                                         LivePictureCallback livePicture, Services services) {
    return scheduler.run(ComputeLane::stack, CancellationToken::none,
                         [plan = std::move(plan), log = std::move(log), progress = std::move(progress),
                          livePicture = std::move(livePicture),
                          services = std::move(services)](const CancellationToken& token) -> Result {
                             return perform(plan, log, progress, livePicture, services, token);
                         });
}

}  // namespace velnor::app
