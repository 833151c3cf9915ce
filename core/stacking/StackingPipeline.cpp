/*
 * Turns a list of light-frame paths into a master and a report, and supplies the small pieces
 * around that: error sentences, progress events, the reference choice, cropping and the sizing of
 * parallel loading. The settings stay constant during a run; everything built on the way lives in
 * one Run object, whose steps are called in a fixed order and work on its shared members. Log
 * lines and progress events leave through two guarded helpers, so a pipeline without handlers runs
 * silently.
 */
#include "core/stacking/StackingPipeline.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/FITSText.hpp"
#include "core/image/OrderedPrefetch.hpp"
#include "core/stacking/StackingPipelineRun.hpp"
#include "core/stars/FrameCacheLocation.hpp"

namespace velnor {

// ---- PipelineError ----

PipelineError::PipelineError(Kind kind, const std::string& message, std::string detail, std::int64_t referenceStars)
    : Error(message), kind_(kind), detail_(std::move(detail)), referenceStars_(referenceStars) {}

PipelineError PipelineError::cropOutOfBounds(std::string detail) {
    // The message is finished before the next statement moves `detail` away. Built inside that
    // call, it could read an already emptied string, because C++ does not fix the order in which
    // arguments are evaluated.
    const std::string message = "Crop out of bounds: " + detail;
    return PipelineError(Kind::cropOutOfBounds, message, std::move(detail), 0);
}

PipelineError PipelineError::noFrameAligned(std::int64_t referenceStars) {
    return PipelineError(Kind::noFrameAligned,
                         "No frame could be aligned to the reference (" + std::to_string(referenceStars) +
                             " stars found in it); nothing to stack",
                         {}, referenceStars);
}

// ---- Progress ----

StackingPipeline::Progress StackingPipeline::Progress::detecting(std::int64_t completed, std::int64_t total) {
    Progress p;
    p.kind = Kind::detecting;
    p.completed = completed;
    p.total = total;
    return p;
}

StackingPipeline::Progress StackingPipeline::Progress::aligning(std::int64_t completed, std::int64_t total) {
    Progress p;
    p.kind = Kind::aligning;
    p.completed = completed;
    p.total = total;
    return p;
}

StackingPipeline::Progress StackingPipeline::Progress::stacking(std::int64_t frames) {
    Progress p;
    p.kind = Kind::stacking;
    p.frames = frames;
    return p;
}

StackingPipeline::Progress StackingPipeline::Progress::leftOut(std::int64_t frame, std::vector<QualityFlag> flags) {
    Progress p;
    p.kind = Kind::leftOut;
    p.frame = frame;
    p.flags = std::move(flags);
    return p;
}

StackingPipeline::Progress StackingPipeline::Progress::judged(Judgement judgement) {
    Progress p;
    p.kind = Kind::judged;
    // The judgement holds maps that grow with the number of frames, so it is moved into the event
    // rather than copied.
    p.judgement = std::move(judgement);
    return p;
}

// ---- StackingPipeline ----

StackingPipeline::StackingPipeline(StarDetector detector, Aligner aligner, Stacker stacker,
                                   std::optional<CalibrationSet> calibration,
                                   std::optional<RGBCalibration> rgbCalibration, std::optional<CropRect> crop,
                                   std::optional<double> autoCropCoverage, bool autoExcludeByQuality,
                                   QualityGate::Thresholds qualityThresholds, std::set<std::string> qualityExempt,
                                   Log log, ProgressHandler progress, FrameDetected frameDetected,
                                   FrameAligned frameAligned)
    : detector(std::move(detector)),
      aligner(std::move(aligner)),
      stacker(std::move(stacker)),
      calibration(std::move(calibration)),
      rgbCalibration(std::move(rgbCalibration)),
      crop(crop),
      autoCropCoverage(autoCropCoverage),
      autoExcludeByQuality(autoExcludeByQuality),
      qualityThresholds(qualityThresholds),
      qualityExempt(std::move(qualityExempt)),
      cacheDirectory(FrameCacheLocation::FileManager::standard().temporaryDirectory()),
      inMemoryFrameBudgetBytes(AlignedFrames::defaultBudgetBytes()),
      log(std::move(log)),
      progress(std::move(progress)),
      frameDetected(std::move(frameDetected)),
      frameAligned(std::move(frameAligned)) {}

StackingPipeline::Result StackingPipeline::run(const std::vector<std::filesystem::path>& inputs,
                                               const CancellationToken& cancellation) const {
    // Checked before the run state exists, so an empty or one-frame list throws without anything
    // having been built.
    if (inputs.size() < 2) throw PreconditionError("A stacking run needs at least two light frames.");
    // Everything the run builds lives in `state`; leaving this scope, by return
    // or by error, frees the frames and deletes the store's cache folder.
    Run state(*this, inputs, cancellation);
    // `state` is declared outside this block so that it is still alive in the handler, which reads
    // its lane count and store for the log line. Declared inside, it would be destroyed before the
    // handler ran.
    try {
        state.prepare();
        state.gateSizes();
        state.firstPass();
        state.qualityGate();
        state.judge();
        state.fitFlatFromLights();
        state.chooseReference();
        state.matchStarPatterns();
        state.learnNightHotPixels();
        state.placeReference();
        state.openStore();
        state.secondPass();
        state.judgeLight();
        return state.stackAndReport();
    } catch (const std::bad_alloc&) {
        // The caller names the task; the log says what the run held when memory ran out.
        state.say(state.memoryTried());
        // Rethrows the same exception after logging, so callers still see `std::bad_alloc`. Other
        // errors skip the handler and leave without this log line.
        throw;
    }
}

std::optional<std::int64_t> StackingPipeline::referenceIndex(std::span<const std::int64_t> starCounts,
                                                             const std::set<std::int64_t>& excluded) {
    std::optional<std::int64_t> best;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(starCounts.size()); ++i) {
        if (excluded.contains(i)) continue;
        // Strictly greater keeps the earlier frame on a tie: counts 40, 90, 90 give index 1, or
        // index 2 when 1 is excluded. Testing `!best` first avoids reading an empty optional and
        // lets a frame with 0 stars be chosen when nothing better exists.
        if (!best || starCounts[static_cast<std::size_t>(i)] > starCounts[static_cast<std::size_t>(*best)]) best = i;
    }
    return best;
}

// The frame is taken by value, so a caller can move it in and, without a crop, get it back
// unchanged. With a crop the fit is tested against this frame's own size before any cutting.
ImageBuffer StackingPipeline::cropped(ImageBuffer frame, const std::optional<CropRect>& crop) {
    if (!crop) return frame;
    if (!crop->fits(frame.width, frame.height))
        throw PipelineError::cropOutOfBounds(std::to_string(crop->x) + "," + std::to_string(crop->y) + "," +
                                             std::to_string(crop->width) + "," + std::to_string(crop->height) +
                                             " does not fit frame " + std::to_string(frame.width) + "x" +
                                             std::to_string(frame.height));
    return std::move(frame).cropped(crop->x, crop->y, crop->width, crop->height);
}

std::vector<ImageLoader> StackingPipeline::loaderPerSlot(const ImageLoader& loader, int lanes) {
    std::vector<ImageLoader> loaders;
    // The lower bound of 1 must match the loop's: zero or negative lanes still give one loader,
    // and a negative count cast to `size_t` would ask for an enormous reservation.
    loaders.reserve(static_cast<std::size_t>(std::max(1, lanes)));
    for (int i = 0; i < std::max(1, lanes); ++i) loaders.push_back(loader.withOwnContext());
    return loaders;
}

// ---- Run helpers ----

StackingPipeline::Run::Run(const StackingPipeline& pipeline, const std::vector<std::filesystem::path>& inputs,
                           const CancellationToken& cancellation)
    : pipeline(pipeline),
      inputs(inputs),
      cancellation(cancellation),
      count(static_cast<std::int64_t>(inputs.size())) {}

void StackingPipeline::Run::say(std::string_view line) const {
    // Calling an empty `std::function` throws `std::bad_function_call`, hence the test.
    if (pipeline.log) pipeline.log(line);
}

std::string StackingPipeline::Run::memoryTried() const {
    std::string line = "Memory ran out with " + std::to_string(lanes) + (lanes == 1 ? " frame" : " frames") +
                       " prepared at a time";
    // Without a store the line ends after the lane count, as when memory runs out before the store
    // is opened. A store with a cache directory is reported as on disk, one without as in memory.
    if (store) line += store->cacheDirectory() ? ", the aligned frames on disk" : ", the aligned frames in memory";
    return line;
}

void StackingPipeline::Run::send(const Progress& event) const {
    if (pipeline.progress) pipeline.progress(event);
}

// Frames refused for their size get no entry. A path listed twice shares one entry, and the later
// input's measurement replaces the earlier one.
std::map<std::string, FrameQuality> StackingPipeline::Run::qualityByPath() const {
    std::map<std::string, FrameQuality> byPath;
    for (std::int64_t i = 0; i < count; ++i)
        if (!refusedBySize.contains(i)) byPath[path(i)] = quality[static_cast<std::size_t>(i)];
    return byPath;
}

// Judges the whole set by its first input. A header of 6000 by 4000 gives 24,000,000 pixels, which
// are multiplied by the bytes per pixel to get the lane count.
int frameLanesFor(const std::vector<std::filesystem::path>& inputs) {
    // Camera RAW and picture sizes are only known once decoded; this is a
    // large camera's frame.
    constexpr std::int64_t unknownPixels = 24'000'000;
    std::int64_t pixels = unknownPixels;
    if (!inputs.empty() && isFITSInput(inputs.front())) {
        // `pixels` is assigned only once both sides have passed every test, so a missing card, an
        // unparsable value or a read error leaves the default in place.
        try {
            const FITSCards cards = FITSFrameReader::headerOfRegularFile(inputs.front());
            const auto width = cards.find("NAXIS1"), height = cards.find("NAXIS2");
            if (width != cards.end() && height != cards.end()) {
                const auto w = FITSText::parseInteger(width->second), h = FITSText::parseInteger(height->second);
                // Limiting each side to 1,048,576 (2^20) keeps the product within 2^40, far below
                // the 64-bit limit, even if the header holds absurd values. Larger, zero or
                // negative sides fall back to the default.
                if (w && h && *w > 0 && *h > 0 && *w <= (std::int64_t{1} << 20) && *h <= (std::int64_t{1} << 20))
                    pixels = *w * *h;
            }
        } catch (const Error&) {
            // An unreadable first frame fails the run when it is loaded.
        }
    }
    return OrderedPrefetch::frameLanes(pixels * laneBytesPerPixel);
}

bool isFITSInput(const std::filesystem::path& url) {
    // The order matters: the format test runs only on regular files, and anything else counts as
    // not FITS.
    return FITSFrameReader::isRegularFile(url) && FITSReader::isFITS(url);
}

}  // namespace velnor
