// The controller's fit render of a 2048-pixel proxy, on the GPU (llvmpipe under
// Xvfb) and on the CPU. The master (4096 × 2732) is built without outside tools.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "app/pipeline/PipelineController.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

/// A controller with a built 4096 × 2732 master, published for the chosen renderer.
struct FitWorld {
    test::TempDir dir{"velnor-fit-bench"};
    std::shared_ptr<ComputeScheduler> scheduler = std::make_shared<ComputeScheduler>();
    PipelineController controller{scheduler};
    Recipe recipe;

    explicit FitWorld(PreviewRendererSetting renderer) {
        ImageBuffer image(4096, 2732);
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        for (float& value : image.pixels) value = 0.06f + noise(random);
        const auto master = dir / "master.tiff";
        TIFFWriter().writeLinear32F(image, master);
        (void)controller.open(master).wait();
        PipelineConfiguration configuration;
        configuration.previewRenderer = renderer;
        bool ended = false;
        bool done = false;
        auto stream = controller.runBuild(recipe, std::nullopt, configuration);
        stream.onEvent([&](const PipelineController::Event& event) {
            if (!event.isEnding()) return;
            ended = true;
            done = std::holds_alternative<PipelineController::Event::Done>(event.value);
        });
        while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (!done) throw std::runtime_error("the build did not publish");
    }
};

void controllerFitRender(benchmark::State& state) {
    const auto renderer = state.range(0) == 0 ? PreviewRendererSetting::metal : PreviewRendererSetting::cpu;
    FitWorld world(renderer);
    Recipe recipe = world.recipe;
    // The first render makes the renderer and uploads the proxy.
    (void)world.controller.renderFit(recipe, false, false).wait();
    for (auto _ : state) {
        recipe.saturation = recipe.saturation == 0 ? 0.2 : 0;
        auto render = world.controller.renderFit(recipe, false, false).wait();
        benchmark::DoNotOptimize(render.image.constBits());
    }
    state.SetLabel(renderer == PreviewRendererSetting::metal ? "metal" : "cpu");
}
BENCHMARK(controllerFitRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor::app
