#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/stacking/LivePicture.hpp"
#include "core/stacking/LiveStackPreview.hpp"

namespace velnor::app {

/// The time seam of the renderer: a steady clock and a sleep, replaced in tests.
struct LivePictureClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;

    /// std::chrono::steady_clock and std::this_thread::sleep_for.
    static LivePictureClock steady();
};

/// Turns a run's detected sub-frames and aligned frames into live pictures,
/// reduced to at most 2048 pixels on the long side, on one low-priority worker
/// thread. Sub-frame pictures come at most every 3.5 s, stack pictures at most
/// every 2 s; work arriving meanwhile is coalesced into the next picture.
/// `show` and `add` may be called from any thread.
class LivePictureRenderer final : public LivePictureRendering {
public:
    using Deliver = LivePictureCallback;
    using Log = std::function<void(std::string_view)>;

    static constexpr std::int64_t maxDimension = 2048;
    static constexpr std::chrono::milliseconds subInterval{3500};
    static constexpr std::chrono::milliseconds stackInterval{2000};

    /// `deliver` is called on the worker thread, outside the lock, once per
    /// picture in sequence order. `log` receives one line per skipped frame.
    explicit LivePictureRenderer(Deliver deliver, Log log = {}, LivePictureClock clock = LivePictureClock::steady());
    /// Runs what is queued, then ends the worker.
    ~LivePictureRenderer() override;
    LivePictureRenderer(const LivePictureRenderer&) = delete;
    LivePictureRenderer& operator=(const LivePictureRenderer&) = delete;

    /// Offers a full-size detected light frame; dropped when the last accepted one
    /// is less than 3.5 s old, or when a side is zero.
    void show(const ImageBuffer& frame, const std::string& name, const std::vector<Star>& stars) override;
    /// Adds a full-size aligned frame to the running sum. An empty frame, or one
    /// whose size differs from the first added frame, is skipped with a log line.
    void add(const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) override;
    /// Blocks until everything queued so far has run. Returns at once when called
    /// on the worker thread (from the delivery callback).
    void finish() override;

private:
    struct PendingSub {
        std::string name;
        ImageBuffer frame;
        std::vector<QPointF> stars;
    };

    void schedule(std::unique_lock<std::mutex>& lock);
    void enqueue(std::function<void()> job);
    void workerLoop();
    void buildPictures();
    bool buildOnePicture();

    // Worker queue (its own lock, never held while a job runs).
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> jobs_;
    std::uint64_t queued_ = 0;
    std::uint64_t completed_ = 0;
    bool stopping_ = false;

    Deliver deliver_;
    Log log_;
    LivePictureClock clock_;

    // Guarded by lock_.
    std::mutex lock_;
    std::optional<PendingSub> pendingSub_;
    std::optional<LiveStackPreview> preview_;
    std::int64_t firstWidth_ = 0;
    std::int64_t firstHeight_ = 0;
    std::optional<LiveStackStretch> stretch_;
    bool building_ = false;
    bool stale_ = false;
    std::int64_t sequence_ = 0;
    std::optional<LivePictureClock::TimePoint> lastSubAt_;
    std::optional<LivePictureClock::TimePoint> lastStackAt_;

    std::thread worker_;
};

/// Makes a `LivePictureRenderer` for each stack run that shows live pictures;
/// skipped frames are reported to `log`.
LivePictureRendering::Factory livePictureRendererFactory(LivePictureRenderer::Log log = {});

}  // namespace velnor::app
