#pragma once
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>

#include "app/pipeline/ComputeScheduler.hpp"
#include "app/stacking/StackPreview.hpp"

class QTimer;

namespace velnor::app {

/// The most recently used previews, oldest first and newest last: at most 8,
/// at most one per file.
struct PreviewCache {
    static constexpr std::size_t capacity = 8;

    std::vector<StackPreview> entries;

    /// The entry of that file, which becomes the newest; nothing when there is none.
    std::optional<StackPreview> lookup(const std::filesystem::path& url);
    /// Replaces any entry of the same file and appends the preview as the newest,
    /// dropping the oldest when more than 8 would remain.
    void insert(StackPreview preview);
    /// The entry of that file, leaving the order alone.
    std::optional<StackPreview> peek(const std::filesystem::path& url) const;
};

/// The picture of the frame selected in the stacking workspace. Lives on the
/// GUI thread. Answers from the cache at once, else loads the frame on the
/// interactive lane once it has been asked for and not replaced for 0.15 s. A
/// preview of a frame no longer wanted is never shown.
class FramePreviews : public QObject {
    Q_OBJECT
public:
    /// Makes one frame's preview on a lane thread, polling the token.
    using Loader = std::function<std::optional<StackPreview>(const std::filesystem::path&, const CancellationToken&)>;

    /// How long the selection must stay still before a load starts.
    static constexpr int settleMilliseconds = 150;

    /// Loads with `StackPreviewLoader::load`.
    explicit FramePreviews(QObject* parent = nullptr);
    /// Loads with the given loader.
    explicit FramePreviews(Loader loader, QObject* parent = nullptr);
    ~FramePreviews() override;

    /// Shows the preview of `url`, or nothing for none. `scheduler` does the
    /// work and must outlive the loads it is given. Cheap when nothing changes.
    void show(const std::optional<std::filesystem::path>& url, ComputeScheduler& scheduler);

    /// The preview on screen.
    const std::optional<StackPreview>& shown() const { return shown_; }
    /// Whether a load has been asked for and has not ended.
    bool isLoading() const { return isLoading_; }

    /// The recent previews (the owner peeks for frame sizes and empties it).
    PreviewCache& cache() { return cache_; }
    const PreviewCache& cache() const { return cache_; }

Q_SIGNALS:
    /// Sent every time `shown` is set.
    void shownChanged();
    /// Sent when `isLoading` changes.
    void isLoadingChanged(bool isLoading);

private:
    struct Load;

    void setShown(std::optional<StackPreview> preview);
    void setLoading(bool loading);
    void cancelLoad();
    void startLoad(const std::filesystem::path& url, ComputeScheduler& scheduler);
    void finishLoad(const std::filesystem::path& url, std::optional<StackPreview> preview);

    Loader loader_;
    std::optional<StackPreview> shown_;
    bool isLoading_ = false;
    std::optional<std::filesystem::path> wanted_;
    std::shared_ptr<Load> load_;
    std::optional<std::filesystem::path> loadingURL_;
    PreviewCache cache_;
};

}  // namespace velnor::app
