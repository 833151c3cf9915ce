// Frame headers, warnings, the star survey with its verdicts, and crop editing
// of the stacking workspace.
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>

#include "app/ground/CropMath.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/stacking/FrameSetAnalysis.hpp"
#include "app/stacking/FrameVerdicts.hpp"
#include "core/image/FrameSizeProbe.hpp"
#include "core/image/Parallel.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/LightSizeGate.hpp"
#include "core/stars/StarDetector.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

/// One survey: the lights asked for, the queue of those still to measure and
/// the count of measurements under way.
struct StackModel::SurveyRun : StackModel::Pending {
    std::set<fs::path> urls;
    bool judges = false;
    std::deque<fs::path> queue;
    int running = 0;
    std::int64_t measured = 0;
};

namespace {

/// A header value that is not a finite number counts as absent.
void dropNonFinite(std::optional<double>& value) {
    if (value && !std::isfinite(*value)) value.reset();
}

}  // namespace

int StackModel::surveyWidth() {
    static const int width = std::max(1, activeProcessorCount() / 2);
    return width;
}

std::optional<StackModel::Measurement> StackModel::measureLight(const fs::path& url) {
    try {
        const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        const ImageBuffer frame = loader.load(url, CancellationToken::none);
        const StarDetector detector(5.0, 300, 2, 400, false);
        StarDetector::Analysis analysis = detector.analyze(frame, CancellationToken::none);
        FrameQuality quality = FrameQuality::measure(analysis.stars, analysis.background, analysis.detected, frame);
        return Measurement{std::move(quality), std::move(analysis.stars)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Pending work ----

void StackModel::finish(Pending& pending) {
    if (pending.done) return;
    pending.done = true;
    auto waiters = std::move(pending.waiters);
    pending.waiters.clear();
    for (auto& waiter : waiters) waiter();
}

void StackModel::whenDone(const std::shared_ptr<Pending>& pending, std::function<void()> then) {
    if (!pending || pending->done) {
        QMetaObject::invokeMethod(this, std::move(then), Qt::QueuedConnection);
        return;
    }
    pending->waiters.push_back([this, then = std::move(then)]() mutable {
        QMetaObject::invokeMethod(this, std::move(then), Qt::QueuedConnection);
    });
}

void StackModel::afterHeaderReads(std::function<void()> then) { whenDone(metadataTask_, std::move(then)); }

bool StackModel::headersPending() const { return metadataTask_ && !metadataTask_->done; }

void StackModel::dropBackgroundWork() {
    if (metadataTask_) metadataTask_->cancelled = true;
    metadataTask_.reset();
    if (surveyTask_) surveyTask_->cancelled = true;
    surveyTask_.reset();
}

bool StackModel::surveyPending() const { return surveyTask_ && !surveyTask_->done; }

// ---- Headers ----

void StackModel::loadMetadata(const std::vector<fs::path>& urls, bool reclassify, bool picksSensor) {
    if (urls.empty()) return;
    auto batch = std::make_shared<Pending>();
    batch->generation = generation_;
    metadataTask_ = batch;
    // One reader thread takes the batches in call order and their results come
    // back in that order, so a batch never overtakes an earlier one. A batch
    // dropped meanwhile still reads its files; only its results are ignored.
    headerReader_->post([this, alive = alive_, urls, batch, reclassify, picksSensor, check = checkFrame_] {
        std::vector<HeaderRead> read;
        read.reserve(urls.size());
        for (const auto& url : urls) {
            if (!alive->load()) return;
            read.push_back(HeaderRead{url, FrameMetadata::read(url), check(url), FrameSizeProbe::size(url)});
        }
        QMetaObject::invokeMethod(
            this,
            [this, batch, read = std::move(read), reclassify, picksSensor] {
                if (isCurrent(*batch)) applyMetadata(read, reclassify, picksSensor);
                finish(*batch);
            },
            Qt::QueuedConnection);
    });
}

void StackModel::applyMetadata(const std::vector<HeaderRead>& metadata, bool reclassify, bool picksSensor) {
    const bool running = phase_.isRunning();
    std::vector<StackFrame> edited = frames_;
    bool readALight = false;
    for (const auto& entry : metadata) {
        const fs::path& url = entry.url;
        const FrameMetadata& read = entry.metadata;
        const auto found = std::find_if(edited.begin(), edited.end(), [&](const auto& row) { return row.url == url; });
        if (found == edited.end()) continue;
        // A file that cannot be read is named as such and kept out of the run, not
        // counted among the measured or kept frames. Like a header that declares
        // no single image, this is neither an undo step nor a quality verdict.
        // A row whose file is gone is no such file: it keeps its check, so the
        // run is held back until the user unchecks or removes it.
        if (entry.problem && !found->missing) {
            unreadable_.insert_or_assign(url, *entry.problem);
            if (!running) found->included = false;
        } else {
            unreadable_.erase(url);
        }
        FrameMetadata values = read;
        dropNonFinite(values.exposureSeconds);
        dropNonFinite(values.gain);
        dropNonFinite(values.temperatureC);
        dropNonFinite(values.focalLengthMM);
        found->metadata = values;
        if (reclassify && !running && !found->kindIsExplicit) {
            if (const auto kind = FrameKinds::fromImageType(values.imageType)) found->kind = *kind;
        }
        if (values.isNotAnImage() && !running) found->included = false;
        if (found->kind == FrameKind::light) readALight = true;
        if (entry.size)
            loadSizes_.insert_or_assign(url, *entry.size);
        else
            loadSizes_.erase(url);
    }
    // A light of another size than the night's would be left out by the run:
    // it comes in unchecked, as a header of no single image does, and its
    // warning says why.
    if (const auto common = commonLightSize(edited); common && !running) {
        for (const auto& entry : metadata) {
            const auto found =
                std::find_if(edited.begin(), edited.end(), [&](const auto& row) { return row.url == entry.url; });
            if (found == edited.end() || found->kind != FrameKind::light || found->missing) continue;
            const auto size = loadSizes_.find(entry.url);
            if (size != loadSizes_.end() && size->second != *common) found->included = false;
        }
    }
    setFrames(std::move(edited));
    refreshWarnings();
    refreshPreview();
    if (picksSensor && readALight && onCameraSensor) {
        if (const auto sensor = FrameSetAnalysis::cameraSensor(frames(FrameKind::light))) onCameraSensor(*sensor);
    }
}

void StackModel::refreshWarnings() {
    std::vector<double> exposures, gains, temperatures;
    for (const auto& light : includedFrames(FrameKind::light)) {
        if (!light.metadata) continue;
        if (light.metadata->exposureSeconds) exposures.push_back(*light.metadata->exposureSeconds);
        if (light.metadata->gain) gains.push_back(*light.metadata->gain);
        if (light.metadata->temperatureC) temperatures.push_back(*light.metadata->temperatureC);
    }
    const auto exposure = FrameSetAnalysis::dominant(exposures);
    const auto gain = FrameSetAnalysis::dominant(gains);
    const auto temperature = FrameSetAnalysis::median(temperatures);
    const auto common = commonLightSize(frames_);
    std::vector<StackFrame> edited = frames_;
    for (auto& frame : edited) {
        const auto unreadable = unreadable_.find(frame.url);
        const auto size = loadSizes_.find(frame.url);
        if (unreadable != unreadable_.end())
            frame.warning = unreadable->second;
        else if (frame.kind == FrameKind::light && common && size != loadSizes_.end() && size->second != *common)
            frame.warning = LightSizeGate::refusal(size->second, *common);
        else
            frame.warning = FrameSetAnalysis::warning(frame, exposure, gain, temperature);
    }
    setFrames(std::move(edited));
}

std::optional<PixelSize> StackModel::commonLightSize(const std::vector<StackFrame>& frames) const {
    // A mosaic's panels are stacked apart, each against its own lights' size.
    if (mosaic_) return std::nullopt;
    std::vector<std::optional<PixelSize>> sizes;
    for (const auto& frame : frames) {
        if (frame.kind != FrameKind::light || !frame.included || frame.missing) continue;
        const auto size = loadSizes_.find(frame.url);
        sizes.push_back(size != loadSizes_.end() ? std::optional<PixelSize>(size->second) : std::nullopt);
    }
    return LightSizeGate::commonSize(sizes);
}

// ---- Survey ----

void StackModel::survey(const std::vector<fs::path>& urls, bool judges) {
    if (urls.empty()) return;
    auto run = std::make_shared<SurveyRun>();
    run->generation = generation_;
    run->urls = std::set<fs::path>(urls.begin(), urls.end());
    run->judges = judges;
    const std::shared_ptr<Pending> previous = surveyTask_;
    const std::shared_ptr<Pending> headers = metadataTask_;
    surveyTask_ = run;
    // After the previous survey, then after the header reads asked for before this one.
    whenDone(previous, [this, run, headers] { whenDone(headers, [this, run] { startSurvey(run); }); });
}

void StackModel::startSurvey(const std::shared_ptr<SurveyRun>& run) {
    if (!isCurrent(*run) || phase_.isRunning()) {
        finish(*run);
        return;
    }
    for (const auto& light : frames_) {
        if (light.kind != FrameKind::light || unreadable_.contains(light.url)) continue;
        if (run->urls.contains(light.url) || (run->judges && light.quality && !light.surveyed))
            run->queue.push_back(light.url);
    }
    if (run->queue.empty()) {
        finish(*run);
        return;
    }
    if (run->judges) log("Measuring stars in " + std::to_string(run->queue.size()) + " frames\u2026");
    for (int i = 0; i < surveyWidth_ && !run->queue.empty(); ++i) measureNext(run);
}

void StackModel::measureNext(const std::shared_ptr<SurveyRun>& run) {
    if (run->queue.empty()) return;
    fs::path url = run->queue.front();
    run->queue.pop_front();
    ++run->running;
    surveyPool_->start([this, alive = alive_, run, url, measure = measure_] {
        std::optional<Measurement> measurement;
        if (alive->load()) measurement = measure(url);
        QMetaObject::invokeMethod(
            this, [this, run, url, measurement = std::move(measurement)]() mutable {
                takeMeasurement(run, url, std::move(measurement));
            },
            Qt::QueuedConnection);
    });
}

void StackModel::takeMeasurement(const std::shared_ptr<SurveyRun>& run, const fs::path& url,
                                 std::optional<Measurement> measurement) {
    --run->running;
    if (!isCurrent(*run)) {
        // Measurements already started finish; their results are dropped.
        if (run->running == 0) finish(*run);
        return;
    }
    if (measurement) {
        const auto found = std::find_if(frames_.begin(), frames_.end(), [&](const auto& row) { return row.url == url; });
        if (found != frames_.end()) {
            keptArea_->setStars(url, measurement->stars);
            if (run->judges) {
                std::vector<StackFrame> edited = frames_;
                auto& row = edited[static_cast<std::size_t>(found - frames_.begin())];
                row.quality = std::move(measurement->quality);
                row.surveyed = true;
                setFrames(std::move(edited));
            }
            ++run->measured;
        }
    }
    measureNext(run);
    if (run->running > 0) return;
    if (run->judges && !phase_.isRunning()) {
        refreshVerdicts();
        const auto lights = frames(FrameKind::light);
        const auto excluded = std::count_if(lights.begin(), lights.end(), [](const auto& l) { return l.autoExcluded; });
        log(Strings::Stack::surveyed(run->measured, excluded));
    }
    finish(*run);
}

void StackModel::refreshVerdicts() {
    std::vector<StackFrame> judged = frames_;
    const auto medians = FrameVerdicts::judgeSurveyedLights(judged);
    if (!medians) return;
    setQualityMedians(medians);
    if (judged != frames_) {
        setFrames(std::move(judged));
        refreshWarnings();
        refreshPreview();
    }
}

void StackModel::recoverSurvey() {
    // The verdicts are those from before the run (put back by the run control).
    // Judging the list again here would judge only the lights still marked as
    // surveyed: after an earlier run, that is the few the survey left out, against
    // each other alone. A survey of the lights without a quality measures every
    // light whose quality is not its own and judges the whole set.
    std::vector<fs::path> unmeasured;
    for (const auto& light : frames_)
        if (light.kind == FrameKind::light && !light.quality && !unreadable_.contains(light.url))
            unmeasured.push_back(light.url);
    survey(unmeasured, true);
}

// ---- Crop ----

std::optional<QSize> StackModel::cropFrameSize() const {
    const auto reference = referenceLight();
    if (!reference) return std::nullopt;
    const auto size = [](std::int64_t width, std::int64_t height) -> std::optional<QSize> {
        if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
        return QSize(static_cast<int>(width), static_cast<int>(height));
    };
    if (previews_->shown() && previews_->shown()->url == reference->url)
        return size(previews_->shown()->width, previews_->shown()->height);
    if (const auto cached = previews_->cache().peek(reference->url)) return size(cached->width, cached->height);
    if (reference->metadata && reference->metadata->pixelWidth && reference->metadata->pixelHeight)
        return size(*reference->metadata->pixelWidth, *reference->metadata->pixelHeight);
    return std::nullopt;
}

bool StackModel::previewIsCroppable() const {
    const auto& shown = previews_->shown();
    if (!shown) return false;
    const auto row = std::find_if(frames_.begin(), frames_.end(), [&](const auto& f) { return f.url == shown->url; });
    if (row == frames_.end() || row->kind != FrameKind::light) return false;
    const auto size = cropFrameSize();
    return size && shown->width == size->width() && shown->height == size->height();
}

void StackModel::beginCropEditing() {
    if (phase_.isRunning()) return;
    const auto size = cropFrameSize();
    if (!size) return;
    const QSizeF frame(size->width(), size->height());
    const CropRect start = cropEnabled_ ? crop_ : fullFrameCrop(frame);
    auto session = CropSession::create(start, frame);
    if (!session) return;
    cropSession_ = std::move(session);
    Q_EMIT cropSessionChanged();
}

void StackModel::finishCropEditing() {
    if (!cropSession_) return;
    const auto finished = cropSession_->finishedCrop();
    endCropSession();
    if (!finished) {
        setCropEnabled(false);
        return;
    }
    setCropEnabled(true);
    setCrop(*finished);
}

void StackModel::surveyForKeptArea() {
    if (surveyTask_) return;
    const auto& shown = previews_->shown();
    const auto request = KeptAreaOutline::Request::showing(
        autoCrop_, phase_.isRunning(), mosaic_.has_value(), previewIsCroppable(),
        shown ? std::optional<fs::path>(shown->url) : std::nullopt, shown ? shown->width : 0, shown ? shown->height : 0,
        frames_, cropEnabled_ ? std::optional<CropRect>(crop_) : std::nullopt, autoCropCoverage_);
    if (!request) return;
    std::vector<fs::path> lights;
    for (const auto& light : frames(FrameKind::light)) lights.push_back(light.url);
    survey(lights, false);
}

}  // namespace velnor::app
