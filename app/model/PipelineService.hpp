/*
 * Puts an abstract face over the pipeline controller, so the window model does not depend on which
 * implementation answers it. A call goes through PipelineService to ControllerPipelineService,
 * which passes it to the controller method of the same name and adds no logic. Single results come
 * back as a PipelineAnswer, which wraps the controller's task handle, while the two run calls
 * return an event stream. Because the calls are pure virtual, a new one needs both a declaration
 * in the interface and a forwarding override.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>

#include "app/pipeline/LaneTask.hpp"
#include "app/pipeline/PipelineController.hpp"

namespace velnor::app {

/// An answer of the pipeline that has already ended or ends later; the window
/// model takes it with `then(context, …)` on the GUI thread.
template <class T>
class PipelineAnswer : public TaskHandle<T> {
public:
    /// Takes over a task of the controller.
    PipelineAnswer(TaskHandle<T>&& task) : TaskHandle<T>(std::move(task)) {}
    /// An answer completed through `state` by whoever holds it.
    explicit PipelineAnswer(std::shared_ptr<detail::TaskState<T>> state) : TaskHandle<T>(std::move(state)) {}
};

/// What the window model asks of the pipeline: the controller's calls, behind
/// one abstract face so the model can be driven by a scripted pipeline in tests.
/// Every call is made on the GUI thread; answers arrive there through `then`,
/// events through the stream's handler.
class PipelineService {
public:
    using Event = PipelineController::Event;
    using Events = PipelineController::Events;
    using Size = PipelineController::Size;
    using FitRender = PipelineController::FitRender;
    using ViewRecipe = PipelineController::ViewRecipe;

    // Virtual so that an implementation deleted through a PipelineService pointer is destroyed
    // completely.
    virtual ~PipelineService() = default;

    /// Forgets the previous master and loads this one; the quick first look (null when none).
    virtual PipelineAnswer<QImage> open(std::filesystem::path master) = 0;
    // The optional is the answer itself: an empty one means the call ended without a value, which
    // differs from an answer that has not ended yet. The four queries below have the same form.
    virtual PipelineAnswer<std::optional<double>> masterMegapixels() = 0;
    virtual PipelineAnswer<std::optional<Size>> masterSize() = 0;
    virtual PipelineAnswer<std::optional<Size>> imageSize() = 0;
    virtual PipelineAnswer<std::optional<CropRect>> builtRegion() = 0;
    virtual PipelineAnswer<std::optional<GradientRemover::SampleReport>> skySampleReport() = 0;

    // Takes a configuration, as runBuild does, whereas viewPlan and runView get by with the
    // recipe.
    virtual PipelineAnswer<std::vector<ChainStage>> workPlan(Recipe recipe, PipelineConfiguration configuration) = 0;
    virtual PipelineAnswer<std::vector<ChainStage>> viewPlan(Recipe recipe) = 0;
    // The view recipe travels separately from the build recipe, so the caller must supply both.
    // The long edge may be left empty.
    virtual Events runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                            PipelineConfiguration configuration, ViewRecipe viewRecipe) = 0;
    virtual Events runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge) = 0;

    virtual PipelineAnswer<FitRender> renderFit(Recipe recipe, bool paintingClipping, bool exactStatistics) = 0;
    // The tile has the type that CanvasHost::setVisibleTile receives, so a visible tile can be
    // passed on without conversion.
    virtual PipelineAnswer<QImage> renderTile(Recipe recipe, PixelRect tile, std::int64_t snapshot,
                                              bool exactStatistics) = 0;
    virtual PipelineAnswer<std::optional<double>> clippedBlack(Recipe recipe, std::int64_t snapshot,
                                                               bool exactStatistics) = 0;
    virtual PipelineAnswer<double> autoBlackLevel(Recipe recipe) = 0;
    // Takes whole pixel coordinates, while CanvasHost::makeBlack receives an unrounded point, so a
    // point from there must be turned into whole numbers before this call.
    virtual PipelineAnswer<double> blackLevel(std::int64_t x, std::int64_t y, Recipe recipe) = 0;
    // Answers with a list of paths, so a caller must not assume that one export gives exactly one
    // file.
    virtual PipelineAnswer<std::vector<std::filesystem::path>> exportPicture(
        Recipe recipe, std::filesystem::path destination, PipelineConfiguration configuration,
        std::function<void(ExportStage)> onStage) = 0;

    /// Synchronous; each moves its epoch on by one.
    virtual void cancelBuild() = 0;
    virtual void cancelView() = 0;
    virtual void cancelOpen() = 0;
};

/// The pipeline controller behind the window model's face.
class ControllerPipelineService final : public PipelineService {
public:
    explicit ControllerPipelineService(std::shared_ptr<ComputeScheduler> scheduler)
        : controller_(std::move(scheduler)) {}

    // A reference into this object, valid while the service lives. Calls made through it act on
    // the same controller state as the forwarded ones.
    PipelineController& controller() { return controller_; }

    // The controller's task handle converts implicitly through PipelineAnswer's non-explicit
    // constructor; making that constructor explicit would break these returns.
    PipelineAnswer<QImage> open(std::filesystem::path master) override { return controller_.open(std::move(master)); }
    PipelineAnswer<std::optional<double>> masterMegapixels() override { return controller_.masterMegapixels(); }
    PipelineAnswer<std::optional<Size>> masterSize() override { return controller_.masterSize(); }
    PipelineAnswer<std::optional<Size>> imageSize() override { return controller_.imageSize(); }
    PipelineAnswer<std::optional<CropRect>> builtRegion() override { return controller_.builtRegion(); }
    PipelineAnswer<std::optional<GradientRemover::SampleReport>> skySampleReport() override {
        return controller_.skySampleReport();
    }
    PipelineAnswer<std::vector<ChainStage>> workPlan(Recipe recipe, PipelineConfiguration configuration) override {
        return controller_.workPlan(std::move(recipe), std::move(configuration));
    }
    PipelineAnswer<std::vector<ChainStage>> viewPlan(Recipe recipe) override {
        return controller_.viewPlan(std::move(recipe));
    }
    // Recipes and the configuration are taken by value and moved on, so later edits to the
    // caller's own objects do not reach the build.
    Events runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge, PipelineConfiguration configuration,
                    ViewRecipe viewRecipe) override {
        return controller_.runBuild(std::move(recipe), proxyLongEdge, std::move(configuration),
                                    std::move(viewRecipe));
    }
    Events runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge) override {
        return controller_.runView(std::move(recipe), proxyLongEdge);
    }
    PipelineAnswer<FitRender> renderFit(Recipe recipe, bool paintingClipping, bool exactStatistics) override {
        return controller_.renderFit(std::move(recipe), paintingClipping, exactStatistics);
    }
    PipelineAnswer<QImage> renderTile(Recipe recipe, PixelRect tile, std::int64_t snapshot,
                                      bool exactStatistics) override {
        return controller_.renderTile(std::move(recipe), tile, snapshot, exactStatistics);
    }
    PipelineAnswer<std::optional<double>> clippedBlack(Recipe recipe, std::int64_t snapshot,
                                                       bool exactStatistics) override {
        return controller_.clippedBlack(std::move(recipe), snapshot, exactStatistics);
    }
    PipelineAnswer<double> autoBlackLevel(Recipe recipe) override {
        return controller_.autoBlackLevel(std::move(recipe));
    }
    PipelineAnswer<double> blackLevel(std::int64_t x, std::int64_t y, Recipe recipe) override {
        return controller_.blackLevel(x, y, std::move(recipe));
    }
    PipelineAnswer<std::vector<std::filesystem::path>> exportPicture(
        Recipe recipe, std::filesystem::path destination, PipelineConfiguration configuration,
        std::function<void(ExportStage)> onStage) override {
        return controller_.exportPicture(std::move(recipe), std::move(destination), std::move(configuration),
                                         std::move(onStage));
    }
    // The cancel calls return nothing, so there is no answer to wait for.
    void cancelBuild() override { controller_.cancelBuild(); }
    void cancelView() override { controller_.cancelView(); }
    void cancelOpen() override { controller_.cancelOpen(); }

private:
    // Held by value, so the controller is built and destroyed together with this service.
    PipelineController controller_;
};

}  // namespace velnor::app
