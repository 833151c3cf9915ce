/*
 * Turns frames offered from pipeline threads into small display pictures, built and delivered on
 * one worker thread. show() and add() store their input under lock_ and call schedule(), which
 * queues at most one build job at a time; that job repeats while newer input has arrived.
 * queueMutex_ guards only the job queue and its counters, and the two mutexes are never held
 * together. The destructor lets queued jobs run out before the worker ends, so a picture may still
 * be delivered during it.
 */
#include "app/stacking/LivePictureRenderer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "app/pipeline/PipelineController.hpp"
#include "core/image/DisplayImage.hpp"

namespace velnor::app {

// A steady clock does not jump when the system time is set, so the intervals between pictures
// hold.
LivePictureClock LivePictureClock::steady() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

LivePictureRenderer::LivePictureRenderer(Deliver deliver, Log log, LivePictureClock clock)
    : deliver_(std::move(deliver)), log_(std::move(log)), clock_(std::move(clock)) {
    // Started in the body, not the initializer list, so that every member exists before the worker
    // touches it.
    worker_ = std::thread([this] { workerLoop(); });
}

LivePictureRenderer::~LivePictureRenderer() {
    {
        std::lock_guard guard(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void LivePictureRenderer::workerLoop() {
    // Utility work: below the stacking threads and the interface.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping with nothing left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs unlocked, so that other threads can queue work meanwhile. It counts as
        // completed only afterwards, which is what finish() relies on.
        lock.unlock();
        job();
        lock.lock();
        ++completed_;
        queueChanged_.notify_all();
    }
}

void LivePictureRenderer::enqueue(std::function<void()> job) {
    {
        std::lock_guard guard(queueMutex_);
        jobs_.push_back(std::move(job));
        ++queued_;
    }
    queueChanged_.notify_all();
}

void LivePictureRenderer::finish() {
    if (std::this_thread::get_id() == worker_.get_id()) return;  // would wait for itself
    std::unique_lock lock(queueMutex_);
    // Jobs run in order on one thread, so a count is enough: with 5 queued and 3 completed it
    // waits for the fifth, and jobs queued later do not prolong the wait.
    const std::uint64_t target = queued_;
    queueChanged_.wait(lock, [&] { return completed_ >= target; });
}

void LivePictureRenderer::show(const ImageBuffer& frame, const std::string& name, const std::vector<Star>& stars) {
    if (frame.width < 1 || frame.height < 1) {
        if (log_) log_("Live picture: skipped the empty frame " + name + ".");
        return;
    }
    // Size checks come before the clock is read, so a skipped frame does not use up the interval's
    // slot.
    const std::int64_t factor = LiveStackPreview::factorFor(frame.width, frame.height, maxDimension);
    if (frame.width / factor < 1 || frame.height / factor < 1) {
        if (log_) log_("Live picture: skipped the frame " + name + ", too narrow to reduce.");
        return;
    }
    const auto now = clock_.now();
    {
        std::lock_guard guard(lock_);
        if (lastSubAt_ && now - *lastSubAt_ < subInterval) return;
        // The slot is claimed before the costly reduction, so of several threads arriving together
        // only one goes on; the others' frames are dropped, not queued.
        lastSubAt_ = now;
    }
    ImageBuffer reduced = frame.downsampled(factor);
    // Stars follow the picture's reduction: with a factor of 4, a star at x = 100 lands at x = 25.
    const double scale = 1.0 / static_cast<double>(factor);
    std::vector<QPointF> points;
    points.reserve(stars.size());
    for (const Star& star : stars) points.emplace_back(star.x * scale, star.y * scale);

    std::unique_lock lock(lock_);
    // The first picture to get here, sub-frame or mean, fixes the stretch for the renderer's
    // lifetime, so brightness stays comparable from one picture to the next.
    if (!stretch_) stretch_.emplace(reduced);
    // Replaces a sub-frame not yet drawn, so a slow worker skips pictures instead of piling them
    // up.
    pendingSub_ = PendingSub{name, std::move(reduced), std::move(points)};
    schedule(lock);
}

void LivePictureRenderer::add(const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) {
    std::unique_lock lock(lock_);
    const auto skip = [&](const char* why) {
        if (log_)
            log_("Live picture: skipped an aligned frame of " + std::to_string(frame.width) + " × " +
                 std::to_string(frame.height) + " pixels, " + why + ".");
    };
    if (frame.width < 1 || frame.height < 1) return skip("it is empty");
    if (!preview_) {
        const std::int64_t factor = LiveStackPreview::factorFor(frame.width, frame.height, maxDimension);
        if (frame.width / factor < 1 || frame.height / factor < 1) return skip("too narrow to reduce");
        // The first usable aligned frame sets the size that later ones must match; frames skipped
        // before it leave no trace.
        preview_.emplace(frame.width, frame.height, maxDimension);
        firstWidth_ = frame.width;
        firstHeight_ = frame.height;
    } else if (frame.width != firstWidth_ || frame.height != firstHeight_) {
        return skip("its size differs from the run's first aligned frame");
    }
    preview_->add(frame, footprint);
    if (!stretch_) stretch_.emplace(preview_->meanAndOrigin().picture);
    // The stack supersedes a sub-frame still waiting, except the run's first:
    // a run whose stack starts before any picture was drawn still opens on it.
    if (sequence_ > 0) pendingSub_.reset();
    schedule(lock);
}

// Takes the caller's held lock and releases it on both paths, before enqueue() takes the queue's
// mutex. If a build is already pending or running, marking it stale is enough: ten frames added
// during one build cause one more pass, not ten jobs.
void LivePictureRenderer::schedule(std::unique_lock<std::mutex>& lock) {
    const bool wasBuilding = building_;
    building_ = true;
    if (wasBuilding) {
        stale_ = true;
        lock.unlock();
        return;
    }
    lock.unlock();
    enqueue([this] { buildPictures(); });
}

void LivePictureRenderer::buildPictures() {
    while (buildOnePicture()) {
    }
}

bool LivePictureRenderer::buildOnePicture() {
    bool hasSub = false;
    bool hasPreview = false;
    std::optional<LivePictureClock::TimePoint> lastStack;
    {
        std::lock_guard guard(lock_);
        hasSub = pendingSub_.has_value();
        hasPreview = preview_.has_value();
        lastStack = lastStackAt_;
    }
    if (!hasSub && hasPreview && lastStack) {
        // Paces stack pictures only; a waiting sub-frame is drawn at once. The sleep holds no
        // lock, so frames added meanwhile enter the mean drawn after it.
        const auto wait = stackInterval - (clock_.now() - *lastStack);
        if (wait > std::chrono::nanoseconds::zero()) clock_.sleep(wait);
    }

    std::optional<ImageBuffer> picture;
    LivePicture::Subject subject = LivePicture::Stack{};
    std::int64_t frames = 1;
    std::optional<LivePicture::Placement> placement;
    std::optional<LiveStackStretch> stretch;
    {
        std::lock_guard guard(lock_);
        // Cleared in the same locked section that takes the input: whatever arrived earlier is
        // covered by this pass, and whatever comes later sets the flag again.
        stale_ = false;
        // The stretch is copied and the picture moved or computed here, so the slow conversion
        // below can run without the lock.
        stretch = stretch_;
        if (pendingSub_) {
            PendingSub sub = std::move(*pendingSub_);
            pendingSub_.reset();
            subject = LivePicture::Sub{std::move(sub.name), std::move(sub.stars)};
            picture = std::move(sub.frame);
        } else if (preview_) {
            auto mean = preview_->meanAndOrigin();
            frames = preview_->frames;
            subject = LivePicture::Stack{frames};
            placement = LivePicture::Placement{
                QPointF(static_cast<double>(mean.x), static_cast<double>(mean.y)),
                QSizeF(static_cast<double>(preview_->width), static_cast<double>(preview_->height))};
            picture = std::move(mean.picture);
        }
    }

    if (picture && stretch) {
        stretch->apply(*picture, frames);
        std::optional<QImage> image;
        try {
            auto display = DisplayImage::displayImage(picture->pixels, picture->width, picture->height,
                                                      DisplayColorSpace::sRGB, Parallelism::half);
            image = PipelineController::picture(std::move(display));
        } catch (const std::exception&) {
            image.reset();  // not shown; no number is used up
        }
        if (image && !image->isNull()) {
            LivePicture result;
            {
                std::lock_guard guard(lock_);
                // Numbers are given only to pictures that converted, which keeps the sequence free
                // of gaps.
                ++sequence_;
                if (std::holds_alternative<LivePicture::Stack>(subject)) lastStackAt_ = clock_.now();
                result = LivePicture{std::move(*image), std::move(subject), sequence_, placement};
            }
            // Called outside the lock, so a receiver that calls show() or add() does not deadlock.
            if (deliver_) deliver_(std::move(result));
        }
    }

    std::lock_guard guard(lock_);
    // Both flags are settled under one lock: a concurrent schedule() either marks this build stale
    // in time for another pass or finds none active and queues a new job.
    building_ = stale_;
    return stale_;
}

LivePictureRendering::Factory livePictureRendererFactory(LivePictureRenderer::Log log) {
    return [log = std::move(log)](LivePictureCallback deliver) -> std::unique_ptr<LivePictureRendering> {
        // The log is copied for each renderer, since the factory may be called more than once.
        return std::make_unique<LivePictureRenderer>(std::move(deliver), log);
    };
}

}  // namespace velnor::app
