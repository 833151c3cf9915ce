/*
 * Finds where the area kept by the drift trim lies on the shown preview, as four corner points.
 * update picks the lights whose stars are known, aligns those not yet cached to a reference light
 * on the pool, and finishAlignments merges the results back on the object's thread. A second pool
 * task then computes the corners, and finishCorners publishes them. The stars, the transforms and
 * the current job are touched on the object's thread alone; workers get copies and the shared job.
 * A newer update cancels the one before it.
 */
#include "app/stacking/KeptAreaOutline.hpp"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/stacking/DriftTrim.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/Aligner.hpp"

namespace velnor::app {

using TransformMap = std::map<std::filesystem::path, std::optional<SimilarityTransform>>;

/// One update: what its later steps need once the background work is back.
struct KeptAreaOutline::Job {
    // Atomic because workers poll it while the object's thread sets it. The other fields are
    // filled before work is queued and just read afterwards.
    std::atomic<bool> cancelled{false};
    Request request;
    std::filesystem::path reference;
    std::vector<std::filesystem::path> stackedLights;
};

std::optional<KeptAreaOutline::Request> KeptAreaOutline::Request::showing(
    bool autoCrop, bool running, bool mosaic, bool previewIsCroppable,
    const std::optional<std::filesystem::path>& shownPreview, std::int64_t shownWidth, std::int64_t shownHeight,
    std::vector<StackFrame> frames, std::optional<CropRect> cropWhenOn, double coverage) {
    // One unmet condition gives no request, which update takes as the order to clear the outline.
    if (!autoCrop || running || mosaic || !previewIsCroppable || !shownPreview) return std::nullopt;
    Request request;
    request.frames = std::move(frames);
    request.crop = cropWhenOn;
    request.coverage = coverage;
    request.shown = *shownPreview;
    request.sensorWidth = shownWidth;
    request.sensorHeight = shownHeight;
    return request;
}

KeptAreaOutline::KeptAreaOutline(QObject* parent) : QObject(parent) {
    pool_.setThreadPriority(QThread::LowPriority);
}

KeptAreaOutline::~KeptAreaOutline() {
    // The order matters: cancelling lets running tasks skip what they have not begun, clearing
    // drops the queued ones, and waiting is needed because the tasks use this object.
    if (current_) current_->cancelled = true;
    pool_.clear();
    pool_.waitForDone();
}

void KeptAreaOutline::setStars(const std::filesystem::path& frame, std::vector<Star> stars) {
    // No alignment starts here; the stars come into play at the next update.
    stars_[frame] = std::move(stars);
    Q_EMIT starsChanged();
}

void KeptAreaOutline::setShown(std::optional<Shown> shown) {
    if (shown_ == shown) return;
    shown_ = std::move(shown);
    Q_EMIT shownChanged();
}

void KeptAreaOutline::cancel() {
    // Just raises the flag. The job still runs through its remaining callbacks and reports its end
    // through updateFinished.
    if (current_) current_->cancelled = true;
}

void KeptAreaOutline::removeAll() {
    stars_.clear();
    transforms_.clear();
    // With no reference set, finishAlignments refuses to cache results still on their way, until
    // an update sets one again.
    transformsReference_.reset();
    setShown(std::nullopt);
}

void KeptAreaOutline::end(const std::shared_ptr<Job>& job) {
    // A cancelled job may end after a newer one has started and must not clear that one. The
    // signal goes out for either.
    if (current_ == job) current_.reset();
    Q_EMIT updateFinished();
}

void KeptAreaOutline::update(const std::optional<Request>& request) {
    cancel();
    auto job = std::make_shared<Job>();
    current_ = job;
    if (!request) {
        setShown(std::nullopt);
        end(job);
        return;
    }
    job->request = *request;

    std::vector<std::int64_t> starCounts;
    for (const StackFrame& frame : request->frames) {
        if (frame.kind != FrameKind::light || !frame.included || !stars_.contains(frame.url)) continue;
        job->stackedLights.push_back(frame.url);
        // Kept parallel to stackedLights, so the index chosen from the counts also finds the path.
        // A light without quality counts as 0 stars.
        starCounts.push_back(frame.quality ? frame.quality->starCount : 0);
    }
    // A single light has nothing to be aligned with, so fewer than two give no outline.
    const auto referenceIndex =
        job->stackedLights.size() >= 2 ? StackingPipeline::referenceIndex(starCounts, {}) : std::nullopt;
    if (!referenceIndex || !stars_.contains(request->shown)) {
        setShown(std::nullopt);
        end(job);
        return;
    }
    job->reference = job->stackedLights[static_cast<std::size_t>(*referenceIndex)];
    // The cached transforms are relative to one reference and mean nothing against another.
    if (transformsReference_ != job->reference) {
        transforms_.clear();
        transformsReference_ = job->reference;
    }

    std::vector<std::filesystem::path> work;
    std::set<std::filesystem::path> seen;
    auto candidates = job->stackedLights;
    candidates.push_back(request->shown);
    for (const auto& url : candidates) {
        // The cache also holds failed alignments, so these are not tried again, and seen stops the
        // shown frame from being aligned twice when it is a light too. With reference A, B cached
        // and C shown, the candidates A, B, C, C leave just C.
        if (url == job->reference || transforms_.contains(url) || !seen.insert(url).second) continue;
        work.push_back(url);
    }
    if (work.empty()) {
        finishAlignments(job, {});
        return;
    }

    struct Collector {
        std::mutex mutex;
        TransformMap results;
        std::atomic<std::size_t> remaining;
    };
    auto collector = std::make_shared<Collector>();
    // Set before the first task starts, or an early finisher could count down from a wrong value.
    collector->remaining = work.size();
    // One copy shared by the tasks, since stars_ may change on the object's thread while they run.
    auto referenceStars = std::make_shared<const std::vector<Star>>(stars_.at(job->reference));
    for (const auto& url : work) {
        const auto found = stars_.find(url);
        std::vector<Star> target = found != stars_.end() ? found->second : std::vector<Star>{};
        pool_.start([this, job, collector, referenceStars, url, target = std::move(target)] {
            // A cancelled task skips the alignment but still counts down below, otherwise the job
            // would never end.
            if (!job->cancelled) {
                const Aligner aligner(2.0, 40, Aligner::ScaleRange{0.9, 1.1}, 100.0);
                const auto estimate = aligner.estimate(*referenceStars, target);
                std::optional<SimilarityTransform> transform;
                if (estimate) transform = estimate->transform;
                const std::lock_guard lock(collector->mutex);
                // A failed estimate is stored as an empty value, which marks the frame as tried.
                collector->results[url] = std::move(transform);
            }
            // fetch_sub returns the value before the subtraction: three tasks see 3, 2 and 1, and
            // the one that sees 1 delivers the results.
            if (collector->remaining.fetch_sub(1) == 1) {
                TransformMap results;
                {
                    const std::lock_guard lock(collector->mutex);
                    results = std::move(collector->results);
                }
                QMetaObject::invokeMethod(
                    this, [this, job, results = std::move(results)] { finishAlignments(job, results); },
                    Qt::QueuedConnection);
            }
        });
    }
}

void KeptAreaOutline::finishAlignments(const std::shared_ptr<Job>& job, const TransformMap& results) {
    // Alignments made against an older reference never enter the cache of a newer one.
    if (transformsReference_ == job->reference)
        for (const auto& [url, transform] : results) transforms_[url] = transform;
    Q_EMIT transformsMerged();
    // Checked after the merge, so alignments finished for a cancelled job still serve the next
    // one.
    if (job->cancelled) {
        end(job);
        return;
    }
    const Request& request = job->request;
    std::optional<SimilarityTransform> shownTransform;
    if (request.shown == job->reference) {
        shownTransform = SimilarityTransform::identity;
    } else if (const auto found = transforms_.find(request.shown); found != transforms_.end()) {
        shownTransform = found->second;
    }
    // The shown frame could not be aligned, so the kept area has no known place on it.
    if (!shownTransform) {
        setShown(std::nullopt);
        end(job);
        return;
    }
    std::vector<SimilarityTransform> lights;
    for (const auto& url : job->stackedLights) {
        if (url == job->reference) {
            // The reference maps onto itself; lights whose alignment failed are left out of the
            // plan.
            lights.push_back(SimilarityTransform::identity);
        } else if (const auto found = transforms_.find(url); found != transforms_.end() && found->second) {
            lights.push_back(*found->second);
        }
    }
    pool_.start([this, job, lights = std::move(lights), shown = *shownTransform] {
        const auto corners = keptAreaCorners(lights, shown, job->request);
        QMetaObject::invokeMethod(this, [this, job, corners] { finishCorners(job, corners); }, Qt::QueuedConnection);
    });
}

void KeptAreaOutline::finishCorners(const std::shared_ptr<Job>& job, const std::array<QPointF, 4>& corners) {
    // Checked again because an update may have arrived while the corners were computed.
    if (!job->cancelled) setShown(Shown{job->request.shown, corners});
    end(job);
}

std::array<QPointF, 4> keptAreaCorners(const std::vector<SimilarityTransform>& lightTransforms,
                                       const SimilarityTransform& shownTransform,
                                       const KeptAreaOutline::Request& request) {
    std::vector<SimilarityTransform> lights = lightTransforms;
    SimilarityTransform shown = shownTransform;
    if (request.crop) {
        // The lights and the shown frame are moved into the crop together, so that the plan and
        // the mapping below share one origin.
        for (auto& transform : lights) transform = transform.inCrop(request.crop->x, request.crop->y);
        shown = shown.inCrop(request.crop->x, request.crop->y);
    }
    const DriftTrim::Plan plan =
        DriftTrim(request.coverage).plan(lights, request.sensorWidth, request.sensorHeight, request.crop);
    const SimilarityTransform onCanvas = plan.canvas.warp(shown);
    const auto x = static_cast<double>(plan.keptArea.x);
    const auto y = static_cast<double>(plan.keptArea.y);
    const auto w = static_cast<double>(plan.keptArea.width);
    const auto h = static_cast<double>(plan.keptArea.height);
    // Pixel centres lie on whole numbers, so the outer edges are half a pixel out: x 10 with width
    // 100 spans 9.5 to 109.5. The points go round the rectangle in order.
    const std::array<PixelPoint, 4> canvasPoints = {PixelPoint{x - 0.5, y - 0.5}, PixelPoint{x + w - 0.5, y - 0.5},
                                                    PixelPoint{x + w - 0.5, y + h - 0.5},
                                                    PixelPoint{x - 0.5, y + h - 0.5}};
    std::array<QPointF, 4> corners;
    for (std::size_t i = 0; i < 4; ++i) {
        const PixelPoint p = onCanvas.apply(canvasPoints[i]);
        // Shifts to coordinates in which the first pixel runs from 0 to 1; with an identity
        // mapping, 9.5 and 109.5 become 10 and 110.
        corners[i] = QPointF(p.x + 0.5, p.y + 0.5);
    }
    return corners;
}

}  // namespace velnor::app
