// The pipeline controller on a 24 MP master with the RC-Astro stand-in: a build,
// the cached rebuild after a stretch-only edit, the CPU fit render of its proxy
// (2000 × 1334 pixels) and a full-resolution export.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/pipeline/PipelineController.hpp"
#include "bench/app/SyntheticMaster.hpp"
#include "core/tools/StarSeparator.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// The private world: the stand-in on PATH, temporary folders inside the
/// benchmark's own folder, a 24 MP linear master and an event loop.
struct World {
    // Declared before master because members are made in this order and master's path is built
    // from dir. Members are destroyed in reverse, so the folder goes last.
    test::TempDir dir{"velnor-build-bench"};
    fs::path master = dir / "master.tiff";

    World() {
        const fs::path bin = dir / "bin";
        const fs::path temp = dir / "tmp";
        fs::create_directories(bin);
        fs::create_directories(temp);
        // The copy has to carry the name rc-astro, and PATH is then replaced rather than extended,
        // so a search of PATH looks in this one folder.
        fs::copy_file(velnor::test::fakeRcAstro(), bin / "rc-astro");
        ::setenv("PATH", bin.c_str(), 1);
        ::setenv("TMPDIR", temp.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", temp.c_str(), 1);
        StarSeparator::setStandardLocations(std::vector<fs::path>{});

        // masterSize(24) gives sqrt(24 × 1.5e6) = 6000 by 6000 / 1.5 = 4000 pixels. The slope of
        // 0.03 lets the sky rise from 0.05 at the left edge to almost 0.08 at the right, and it
        // stays level from top to bottom.
        bench::writeSyntheticMaster(master, 24, 0.03f, 0.0f);
        bench::application();
    }
};

// Built on the first call and shared afterwards. The benchmarks call it before their timed loops,
// so writing the master is not measured.
World& world() {
    static World made;
    return made;
}

Recipe starlessRecipe() {
    Recipe recipe;
    recipe.removeGradient = true;
    recipe.starless = true;
    recipe.starDefinition = 1;
    return recipe;
}

/// Runs the build to its ending, running the event loop meanwhile.
void buildToTheEnd(PipelineController& controller, const Recipe& recipe,
                   const PipelineConfiguration& configuration = {}) {
    // Both flags are captured by reference in the event callback, so this function has to stay in
    // its loop until an ending event has arrived.
    bool ended = false;
    bool done = false;
    auto stream = controller.runBuild(recipe, std::nullopt, configuration);
    stream.onEvent([&](const PipelineController::Event& event) {
        if (!event.isEnding()) return;
        ended = true;
        // Of the endings, Done alone counts as success. Another ending leaves the flag false, and
        // the throw below keeps a failed build from being reported as a fast one.
        done = std::holds_alternative<PipelineController::Event::Done>(event.value);
    });
    while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!done) throw std::runtime_error("the build did not publish");
}

void BM_Build24MPWithTheStandIn(benchmark::State& state) {
    World& w = world();
    auto scheduler = std::make_shared<ComputeScheduler>();
    for (auto _ : state) {
        // A new controller in each iteration keeps the build from reusing what an earlier
        // controller held. The scheduler is shared, and opening the master is part of the measured
        // time.
        PipelineController controller(scheduler);
        (void)controller.open(w.master).wait();
        buildToTheEnd(controller, starlessRecipe());
    }
}
BENCHMARK(BM_Build24MPWithTheStandIn)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CachedRebuildAfterAStretchEdit(benchmark::State& state) {
    World& w = world();
    auto scheduler = std::make_shared<ComputeScheduler>();
    PipelineController controller(scheduler);
    (void)controller.open(w.master).wait();
    Recipe recipe = starlessRecipe();
    buildToTheEnd(controller, recipe);
    for (auto _ : state) {
        // Switches between 0.15 and 0.2, so each rebuild gets a recipe that differs from the one
        // before in its sky target alone. The exact comparison works because the value compared
        // was assigned from the same literal.
        recipe.skyTarget = recipe.skyTarget == 0.15 ? 0.2 : 0.15;
        buildToTheEnd(controller, recipe);
    }
}
BENCHMARK(BM_CachedRebuildAfterAStretchEdit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

/// One controller with the master built for CPU fit renders.
struct Built {
    // The scheduler has to precede the controller, whose initializer takes it.
    std::shared_ptr<ComputeScheduler> scheduler = std::make_shared<ComputeScheduler>();
    PipelineController controller{scheduler};
    Recipe recipe = starlessRecipe();

    Built() {
        (void)controller.open(world().master).wait();
        PipelineConfiguration configuration;
        configuration.previewRenderer = PreviewRendererSetting::cpu;
        buildToTheEnd(controller, recipe, configuration);
    }
};

// Shared by the fit render and the export, and built by whichever runs first. Its constructor
// calls world(), so World is complete before Built is and is destroyed after it at exit: the
// controller goes before the folder it worked in.
Built& built() {
    static Built made;
    return made;
}

void BM_CpuFitRenderOfTheProxy(benchmark::State& state) {
    Built& b = built();
    // A copy, so that switching the saturation below leaves the shared recipe as the export
    // expects it.
    Recipe recipe = b.recipe;
    (void)b.controller.renderFit(recipe, false, false).wait();  // statistics completed once
    for (auto _ : state) {
        recipe.saturation = recipe.saturation == 0 ? 0.2 : 0;
        auto render = b.controller.renderFit(recipe, false, false).wait();
        benchmark::DoNotOptimize(render.image.constBits());
    }
}
BENCHMARK(BM_CpuFitRenderOfTheProxy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Export24MPTiffWithStarLayers(benchmark::State& state) {
    Built& b = built();
    const fs::path destination = world().dir / "export.tiff";
    for (auto _ : state) {
        auto written = b.controller.exportPicture(b.recipe, destination, PipelineConfiguration{}, {}).wait();
        benchmark::DoNotOptimize(written.data());
    }
}
BENCHMARK(BM_Export24MPTiffWithStarLayers)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace velnor::app
