#pragma once
// The controller's state and its operations, all run on its serial executor.
// Private to the controller's sources.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "app/pipeline/PipelineController.hpp"

namespace velnor::app {

/// A layer build's private work folder: named when made, created (mode 0700,
/// never an existing one) by the first tool run that needs it, and removed
/// with everything in it when the build ends, however it ends.
class ToolWorkFolder {
public:
    ToolWorkFolder();
    ~ToolWorkFolder();
    ToolWorkFolder(const ToolWorkFolder&) = delete;
    ToolWorkFolder& operator=(const ToolWorkFolder&) = delete;

    /// Creates the folder when it does not exist yet and returns its path.
    const std::filesystem::path& create();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool created_ = false;
};

struct PipelineController::Actor {
    /// Passed to every operation started from outside: the operation keeps the
    /// state alive until it ends, even when the controller is gone meanwhile.
    using Keep = std::shared_ptr<Actor>;
    using Channel = EventChannel<Event>;
    using ChannelPtr = std::shared_ptr<Channel>;
    using ChangePtr = std::shared_ptr<const SkyFitChange>;

    explicit Actor(std::shared_ptr<ComputeScheduler> scheduler);

    SerialExecutor& serialExecutor() { return executor; }

    std::shared_ptr<ComputeScheduler> scheduler;
    const std::shared_ptr<ChainEpoch> buildEpoch = std::make_shared<ChainEpoch>();
    const std::shared_ptr<ChainEpoch> viewEpoch = std::make_shared<ChainEpoch>();
    const std::shared_ptr<ChainEpoch> openEpoch = std::make_shared<ChainEpoch>();

    // ---- State (touched on the executor only) ----
    ImagePtr master;
    std::optional<std::filesystem::path> masterURL;
    ToolOutputs tools;
    std::int64_t identityCounter = 0;
    std::optional<BuiltLayers> built;
    std::optional<Snapshot> current;
    std::optional<Snapshot> parked;
    PreviewRendererSetting previewRenderer = PreviewRendererSetting::metal;
    bool metalFailed = false;
    std::optional<double> masterMegapixels;
    std::optional<Size> masterSize;
    Hooks hooks;
    std::shared_ptr<MetalPreviewRenderer> metal;
    std::optional<MetalInputs> metalInputs;
    /// Statistics measured for one snapshot, balance trim and sensor.
    struct ExactStats {
        std::int64_t snapshot = 0;
        std::array<double, 3> trim{};
        std::string sensor;
        SolveStats stats;
    };
    std::optional<ExactStats> exactStats;

    /// Last, so it is stopped first: its thread drains before the state goes.
    SerialExecutor executor;

    std::int64_t nextIdentity() { return ++identityCounter; }

    // ---- Master and plans (PipelineMaster.cpp) ----
    SerialTask<QImage> open(Keep keep, std::filesystem::path path, Generation generation);
    SerialTask<ImagePtr> masterBuffer(Generation generation, CancellationToken cancellation);
    SerialTask<std::vector<ChainStage>> workPlan(Keep keep, Recipe recipe, PipelineConfiguration configuration);
    SerialTask<std::vector<ChainStage>> viewPlan(Keep keep, Recipe recipe);
    std::vector<ChainStage> plan(const Recipe& recipe, const PipelineConfiguration& configuration) const;
    bool rebuildsLayers(const Recipe& recipe, const PostStackPipeline& pipeline) const;
    std::optional<std::int64_t> toolInputIdentity(const Recipe& recipe) const;
    std::optional<Snapshot> keptView(const Recipe& recipe, const BuiltLayers& layers) const;

    // ---- Runs (PipelineRuns.cpp) ----
    SerialTask<void> executeBuild(Keep keep, Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                  PipelineConfiguration configuration, ViewRecipe viewRecipe, Generation generation,
                                  ChannelPtr channel);
    SerialTask<void> executeView(Keep keep, Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                 Generation generation, ChannelPtr channel);
    SerialTask<void> buildBody(Recipe recipe, std::optional<std::int64_t> proxyLongEdge, PostStackPipeline pipeline,
                               ViewRecipe viewRecipe, Generation generation, CancellationToken token,
                               ChannelPtr channel);
    SerialTask<void> publishView(Recipe recipe, BuiltLayers layers, std::optional<std::int64_t> replacing,
                                 std::optional<SkyFitEntry> skyFit, std::optional<std::int64_t> proxyLongEdge,
                                 PostStackPipeline pipeline, Generation generation, CancellationToken cancellation,
                                 ChannelPtr channel);

    // ---- Tool input and layers (PipelineLayers.cpp) ----
    SerialTask<RegionEntry> toolInput(BackgroundEntry background, Recipe recipe, Generation generation,
                                      CancellationToken cancellation);
    SerialTask<ChangePtr> skyFitChange(SkyFitEntry skyFit, RegionEntry region, CancellationToken cancellation);
    SerialTask<PostStackPipeline::Layers> buildLayers(RegionEntry region, ChangePtr change, Recipe recipe,
                                                      PostStackPipeline pipeline, Generation generation,
                                                      CancellationToken cancellation, ChannelPtr channel);
    SerialTask<SharpenEntry> sharpen(RegionEntry region, Recipe recipe, PostStackPipeline pipeline,
                                     ToolWorkFolder& folder, Generation generation, CancellationToken cancellation,
                                     ChannelPtr channel);
    SerialTask<SeparationEntry> separate(ImagePtr image, std::int64_t input, PostStackPipeline pipeline,
                                         ToolWorkFolder& folder, Generation generation,
                                         CancellationToken cancellation, ChannelPtr channel);
    SerialTask<ImagePtr> denoise(ImagePtr image, std::int64_t input, Recipe recipe, PostStackPipeline pipeline,
                                 ToolWorkFolder& folder, Generation generation, CancellationToken cancellation,
                                 ChannelPtr channel);

    // ---- Renders, black levels, tiles and export (PipelineRenders.cpp) ----
    const StatsMeasures& measures() const { return hooks.measures ? *hooks.measures : StatsMeasures::standard(); }
    SerialTask<Snapshot> readySnapshot(Recipe recipe, CancellationToken cancellation);
    SerialTask<Snapshot> exactSnapshot(Recipe recipe, CancellationToken cancellation);
    SerialTask<FitRender> renderFit(Keep keep, Recipe recipe, bool paintingClipping, bool exactStatistics);
    SerialTask<FitRender> renderFitOn(Snapshot snapshot, Recipe recipe, bool paintingClipping,
                                      CancellationToken cancellation);
    SerialTask<FitRender> renderFitOnCPU(Snapshot snapshot, Recipe recipe, bool paintingClipping,
                                         CancellationToken cancellation);
    SerialTask<FitRender> renderFitOnMetal(Snapshot snapshot, Recipe recipe, bool paintingClipping,
                                           CancellationToken cancellation);
    SerialTask<double> autoBlackLevel(Keep keep, Recipe recipe);
    SerialTask<double> blackLevel(Keep keep, std::int64_t x, std::int64_t y, Recipe recipe);
    SerialTask<QImage> renderTile(Keep keep, Recipe recipe, PixelRect tile, std::int64_t snapshot,
                                  bool exactStatistics);
    SerialTask<QImage> renderTileOf(Snapshot snapshot, Recipe recipe, PixelRect tile, CancellationToken cancellation);
    SerialTask<std::optional<double>> clippedBlack(Keep keep, Recipe recipe, std::int64_t snapshot,
                                                   bool exactStatistics);
    SerialTask<std::vector<std::filesystem::path>> exportPicture(Keep keep, Recipe recipe,
                                                                std::filesystem::path destination,
                                                                PipelineConfiguration configuration,
                                                                std::function<void(ExportStage)> onStage);

    /// A copy of the pipeline whose cancellation check asks `token`.
    static PostStackPipeline pipeline(PostStackPipeline pipeline, const CancellationToken& token);
    /// Throws `CancellationError` once the generation is stale.
    static void check(const Generation& generation) {
        if (!generation.isCurrent()) throw CancellationError();
    }
    /// True when either token is.
    static CancellationToken either(CancellationToken a, CancellationToken b) {
        return CancellationToken([a = std::move(a), b = std::move(b)] { return a.isCancelled() || b.isCancelled(); });
    }
};

}  // namespace velnor::app
