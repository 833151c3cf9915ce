/*
 * Loads the preview of the frame asked for last and keeps recent ones in a small cache. show()
 * answers from the shown preview or the cache when it can; otherwise it starts a load that waits
 * for a settling timer, runs on the interactive lane and ends in finishLoad(). wanted_ holds the
 * latest request and loadingURL_ the load under way; the two may differ. The previous preview
 * stays shown while a new one loads.
 */
#include "app/stacking/FramePreviews.hpp"

#include <algorithm>
#include <utility>

#include <QTimer>

namespace velnor::app {

std::optional<StackPreview> PreviewCache::lookup(const std::filesystem::path& url) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.url == url; });
    if (found == entries.end()) return std::nullopt;
    // Moves the entry to the back: entries run from least to most recently used, and insert()
    // evicts from the front.
    StackPreview preview = std::move(*found);
    entries.erase(found);
    entries.push_back(preview);
    return preview;
}

void PreviewCache::insert(StackPreview preview) {
    std::erase_if(entries, [&](const auto& e) { return e.url == preview.url; });
    // Measured after the old entry for the same path is gone, so replacing one evicts nothing.
    // With a capacity of 3, inserting B into A, B, C gives A, C, B; inserting D then gives C, B,
    // D.
    const bool full = entries.size() >= capacity;
    entries.push_back(std::move(preview));
    if (full) entries.erase(entries.begin());
}

// Unlike lookup(), leaves the order alone, so peeking does not protect an entry from eviction.
std::optional<StackPreview> PreviewCache::peek(const std::filesystem::path& url) const {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.url == url; });
    if (found == entries.end()) return std::nullopt;
    return *found;
}

/// One load: its settling timer, then its lane run. Cancelling stops the
/// timer and turns the run's token.
struct FramePreviews::Load {
    QTimer* timer = nullptr;
    // Empty until the timer fires; cancelling before that means the loader never runs.
    std::optional<LaneTask<std::optional<StackPreview>>> task;
    bool cancelled = false;

    void cancel() {
        cancelled = true;
        if (timer) {
            timer->stop();
            timer->deleteLater();
            timer = nullptr;
        }
        if (task) task->cancel();
    }
};

FramePreviews::FramePreviews(QObject* parent) : FramePreviews(Loader(&StackPreviewLoader::load), parent) {}

FramePreviews::FramePreviews(Loader loader, QObject* parent) : QObject(parent), loader_(std::move(loader)) {}

FramePreviews::~FramePreviews() { cancelLoad(); }

void FramePreviews::show(const std::optional<std::filesystem::path>& url, ComputeScheduler& scheduler) {
    wanted_ = url;
    if (!url) {
        cancelLoad();
        setShown(std::nullopt);
        setLoading(false);
        loadingURL_.reset();
        return;
    }
    // Leaves a load for another path running. If A is shown while B loads, asking for A returns
    // here, and B later goes into the cache without being shown.
    if (shown_ && shown_->url == *url) return;
    if (loadingURL_ == url) return;
    cancelLoad();
    if (auto cached = cache_.lookup(*url)) {
        setShown(std::move(cached));
        setLoading(false);
        loadingURL_.reset();
        return;
    }
    setLoading(true);
    loadingURL_ = url;
    startLoad(*url, scheduler);
}

void FramePreviews::cancelLoad() {
    if (load_) load_->cancel();
}

void FramePreviews::startLoad(const std::filesystem::path& url, ComputeScheduler& scheduler) {
    auto load = std::make_shared<Load>();
    load->timer = new QTimer(this);
    load->timer->setSingleShot(true);
    load->timer->setTimerType(Qt::PreciseTimer);
    load_ = load;
    ComputeScheduler* lanes = &scheduler;
    // The lambda shares ownership of the load, which therefore outlives its replacement in load_.
    // The scheduler is held by plain pointer and must still exist when the timer fires.
    connect(load->timer, &QTimer::timeout, this, [this, load, url, lanes] {
        // Deleted later because this code runs inside the timer's own signal.
        load->timer->deleteLater();
        load->timer = nullptr;
        if (load->cancelled || loadingURL_ != url) return;
        load->task.emplace(lanes->run(ComputeLane::interactive, CancellationToken::none,
                                      [loader = loader_, url](const CancellationToken& token) {
                                          return loader(url, token);
                                      }));
        load->task->then(this, [this, url](TaskOutcome<std::optional<StackPreview>> outcome) {
            std::optional<StackPreview> preview;
            try {
                preview = outcome.get();
            } catch (...) {
                preview.reset();  // a failed or cancelled load shows nothing
            }
            finishLoad(url, std::move(preview));
        });
    });
    // Requests that follow each other faster than this delay cancel one another before the loader
    // starts.
    load->timer->start(settleMilliseconds);
}

void FramePreviews::finishLoad(const std::filesystem::path& url, std::optional<StackPreview> preview) {
    if (loadingURL_ != url) return;  // a newer request or a clearing owns the state
    loadingURL_.reset();
    setLoading(false);
    // Cached by copy before the move below empties it, and even when the user has moved on to
    // another frame.
    if (preview) cache_.insert(*preview);
    if (wanted_ == url) setShown(std::move(preview));
}

void FramePreviews::setShown(std::optional<StackPreview> preview) {
    // Signals on every call, even for an equal value, whereas setLoading() signals changes alone.
    shown_ = std::move(preview);
    Q_EMIT shownChanged();
}

void FramePreviews::setLoading(bool loading) {
    if (isLoading_ == loading) return;
    isLoading_ = loading;
    Q_EMIT isLoadingChanged(loading);
}

}  // namespace velnor::app
