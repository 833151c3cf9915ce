#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/model/PipelineService.hpp"
#include "core/Error.hpp"

namespace velnor::app::testing {

/// The scripted replies of one call of the fake pipeline. Each call takes the
/// next queued reply (the fallback once the queue is empty). While the gate is
/// closed, answers are kept open until `release()`; an open that a later open or
/// `cancelOpen()` overtook ends with `CancellationError` instead, as the real
/// controller's does.
template <class T>
class ScriptedCall {
public:
    using Reply = std::variant<T, std::exception_ptr>;

    ScriptedCall() = default;
    ScriptedCall(const ScriptedCall&) = delete;
    ScriptedCall& operator=(const ScriptedCall&) = delete;
    /// Answers still held end cancelled, as a controller that goes away ends its
    /// work; a held answer would otherwise keep its waiting continuation alive.
    ~ScriptedCall() {
        for (auto& entry : pending_) entry.state->complete(std::nullopt, std::make_exception_ptr(CancellationError()));
    }

    /// Queues the next reply.
    void reply(T value) { replies_.emplace_back(std::move(value)); }
    void fail(std::exception_ptr error) { replies_.emplace_back(std::move(error)); }
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }
    /// The reply once nothing is queued.
    void setFallback(T value) { fallback_ = std::move(value); }

    /// Holds the answers of later calls open until `release()`.
    void hold() { held_ = true; }
    /// Opens the gate and ends every held answer in call order.
    void release() {
        held_ = false;
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& entry : pending) finish(entry);
    }
    /// Answers still held.
    std::size_t heldCount() const { return pending_.size(); }
    /// Calls made.
    int calls() const { return calls_; }

    /// Makes the answer of one call; `stillCurrent` says at release whether the
    /// caller's work was overtaken meanwhile.
    PipelineAnswer<T> answer(std::function<bool()> stillCurrent = {}) {
        ++calls_;
        Pending entry{std::make_shared<detail::TaskState<T>>(), takeReply(), std::move(stillCurrent)};
        PipelineAnswer<T> result(entry.state);
        if (held_) {
            pending_.push_back(std::move(entry));
        } else {
            finish(entry);
        }
        return result;
    }

private:
    struct Pending {
        std::shared_ptr<detail::TaskState<T>> state;
        Reply reply;
        std::function<bool()> stillCurrent;
    };

    Reply takeReply() {
        if (replies_.empty()) return Reply(fallback_);
        Reply next = std::move(replies_.front());
        replies_.pop_front();
        return next;
    }

    static void finish(Pending& entry) {
        if (entry.stillCurrent && !entry.stillCurrent()) {
            entry.state->complete(std::nullopt, std::make_exception_ptr(CancellationError()));
        } else if (auto* error = std::get_if<std::exception_ptr>(&entry.reply)) {
            entry.state->complete(std::nullopt, *error);
        } else {
            entry.state->complete(std::optional<T>(std::in_place, std::move(std::get<T>(entry.reply))), nullptr);
        }
    }

    std::deque<Reply> replies_;
    T fallback_{};
    bool held_ = false;
    std::deque<Pending> pending_;
    int calls_ = 0;
};

/// A pipeline that answers from a script: results per call, the events of each
/// run, gates holding calls open, and the three epochs the cancellations move.
/// Use it on the GUI thread; answers and events arrive through its event loop.
class FakePipelineController final : public PipelineService {
public:
    ScriptedCall<QImage> opens;
    ScriptedCall<std::optional<double>> megapixels;
    ScriptedCall<std::optional<Size>> masterSizes;
    ScriptedCall<std::optional<Size>> imageSizes;
    ScriptedCall<std::optional<CropRect>> builtRegions;
    ScriptedCall<std::optional<GradientRemover::SampleReport>> sampleReports;
    ScriptedCall<std::vector<ChainStage>> workPlans;
    ScriptedCall<std::vector<ChainStage>> viewPlans;
    ScriptedCall<FitRender> fitRenders;
    ScriptedCall<QImage> tileRenders;
    ScriptedCall<std::optional<double>> clippedBlacks;
    /// The recipes and snapshots the full-picture clipping counts were asked for.
    std::vector<Recipe> clippedBlackRecipes;
    std::vector<std::int64_t> clippedBlackSnapshots;
    ScriptedCall<double> autoBlackLevels;
    ScriptedCall<double> blackLevels;
    /// The recipes and points the black-level measurements were asked with.
    std::vector<Recipe> autoBlackLevelRecipes;
    std::vector<std::pair<std::int64_t, std::int64_t>> blackLevelPoints;
    std::vector<Recipe> blackLevelRecipes;
    ScriptedCall<std::vector<std::filesystem::path>> exports;
    /// What each export was asked for, and the stage callback of the newest one.
    std::vector<Recipe> exportRecipes;
    std::vector<std::filesystem::path> exportDestinations;
    std::function<void(ExportStage)> exportStages;

    /// The events of the next build or view runs, one list per run; a run with
    /// nothing scripted ends with `Done` of its recipe.
    std::deque<std::vector<Event>> buildRuns;
    std::deque<std::vector<Event>> viewRuns;

    // What was asked.
    std::vector<std::filesystem::path> openedPaths;
    std::vector<Recipe> buildRecipes;
    std::vector<Recipe> viewRecipes;
    /// The proxy long edge each build and view run was given.
    std::vector<std::optional<std::int64_t>> buildLongEdges;
    std::vector<std::optional<std::int64_t>> viewLongEdges;
    std::vector<Recipe> fitRecipes;
    /// Whether each fit render asked for exact statistics.
    std::vector<bool> fitExactStatistics;

    std::int64_t buildEpoch = 0;
    std::int64_t viewEpoch = 0;
    std::int64_t openEpoch = 0;

    PipelineAnswer<QImage> open(std::filesystem::path master) override;
    PipelineAnswer<std::optional<double>> masterMegapixels() override { return megapixels.answer(); }
    PipelineAnswer<std::optional<Size>> masterSize() override { return masterSizes.answer(); }
    PipelineAnswer<std::optional<Size>> imageSize() override { return imageSizes.answer(); }
    PipelineAnswer<std::optional<CropRect>> builtRegion() override { return builtRegions.answer(); }
    PipelineAnswer<std::optional<GradientRemover::SampleReport>> skySampleReport() override {
        return sampleReports.answer();
    }
    PipelineAnswer<std::vector<ChainStage>> workPlan(Recipe, PipelineConfiguration) override {
        return workPlans.answer();
    }
    PipelineAnswer<std::vector<ChainStage>> viewPlan(Recipe) override { return viewPlans.answer(); }
    Events runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge, PipelineConfiguration configuration,
                    ViewRecipe viewRecipe) override;
    Events runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge) override;
    PipelineAnswer<FitRender> renderFit(Recipe recipe, bool paintingClipping, bool exactStatistics) override;
    PipelineAnswer<QImage> renderTile(Recipe, PixelRect, std::int64_t, bool) override {
        return tileRenders.answer();
    }
    PipelineAnswer<std::optional<double>> clippedBlack(Recipe recipe, std::int64_t snapshot, bool) override {
        clippedBlackRecipes.push_back(std::move(recipe));
        clippedBlackSnapshots.push_back(snapshot);
        return clippedBlacks.answer();
    }
    PipelineAnswer<double> autoBlackLevel(Recipe recipe) override {
        autoBlackLevelRecipes.push_back(std::move(recipe));
        // Like the controller's, a view run started meanwhile stops the measurement.
        const std::int64_t epoch = viewEpoch;
        return autoBlackLevels.answer([this, epoch] { return viewEpoch == epoch; });
    }
    PipelineAnswer<double> blackLevel(std::int64_t x, std::int64_t y, Recipe recipe) override {
        blackLevelPoints.emplace_back(x, y);
        blackLevelRecipes.push_back(std::move(recipe));
        return blackLevels.answer();
    }
    PipelineAnswer<std::vector<std::filesystem::path>> exportPicture(Recipe recipe, std::filesystem::path destination,
                                                                    PipelineConfiguration,
                                                                    std::function<void(ExportStage)> onStage) override {
        exportRecipes.push_back(std::move(recipe));
        exportDestinations.push_back(std::move(destination));
        exportStages = std::move(onStage);
        return exports.answer();
    }

    /// Like the controller's, a cancellation (or a newer run of the kind) ends
    /// the runs of that kind still going with `Cancelled`.
    void cancelBuild() override;
    void cancelView() override;
    void cancelOpen() override { ++openEpoch; }

    /// Yields one more event into the newest build or view run (a run scripted
    /// without an ending event stays open until then).
    void yieldBuild(Event event);
    void yieldView(Event event);
    /// Runs of the kind whose stream has not ended.
    std::size_t openBuildRuns() const { return countOpen(buildChannels_); }
    std::size_t openViewRuns() const { return countOpen(viewChannels_); }

private:
    using Channel = EventChannel<Event>;
    static Events play(std::deque<std::vector<Event>>& runs, const Recipe& recipe,
                       std::vector<std::shared_ptr<Channel>>& channels);
    static void endOpen(std::vector<std::shared_ptr<Channel>>& channels);
    static std::size_t countOpen(const std::vector<std::shared_ptr<Channel>>& channels);

    std::vector<std::shared_ptr<Channel>> buildChannels_;
    std::vector<std::shared_ptr<Channel>> viewChannels_;
};

}  // namespace velnor::app::testing
