// The window model on the real pipeline controller and a synthetic master of
// 24 MP (6000 x 4000) or 2 MP (1732 x 1155), CPU renders: from a stretch edit
// of the recipe (the sky target) to the fit picture published for it. The
// model reacts to the edit as in the window: a stretch edit needs no view run,
// only the fit render of the published proxy. The picture area reports a
// 1440 x 900 viewport before the master opens, as the window's preview pane
// does, so the proxy is made for that display size. CPU time is the whole
// process's: the lanes and the row loop's workers do the work, the main
// thread mostly waits.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "app/model/AppModel.hpp"
#include "bench/app/SyntheticMaster.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

using bench::application;

/// A linear master with a gradient, noise and stars, and settings of its own.
struct EditWorld {
    test::TempDir dir{"velnor-edit-bench"};
    fs::path master = dir / "master.tiff";

    explicit EditWorld(std::int64_t megapixels) {
        application();
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        bench::writeSyntheticMaster(master, megapixels, 0.0f);
    }
};

/// Runs the event loop until `done` holds; throws after two minutes.
template <class Condition>
void runUntil(Condition done) {
    bench::runUntil(std::move(done), 120'000);
}

/// The long edge, in device pixels, of a 1440 x 900 preview viewport.
constexpr int viewportLongEdge = 1440;

void BM_RecipeEditToPublishedFitRender(benchmark::State& state) {
    EditWorld world(state.range(0));
    Settings settings = Settings::atPath(world.dir / "app.json");
    settings.set("previewRenderer", "cpu");
    AppModel::Services services;
    services.settings = settings;
    AppModel model(services);
    model.canvas().pixelLongEdge = viewportLongEdge;
    model.open(world.master);
    runUntil([&] {
        return model.phase() == AppModel::Phase::ready() && model.chainCompletions() == 1 && !model.fitImage().isNull() &&
               model.rendersInFlight() == 0;
    });

    Recipe recipe = model.recipe();
    for (auto _ : state) {
        recipe.skyTarget = recipe.skyTarget == 0.15 ? 0.2 : 0.15;
        const qint64 picture = model.fitImage().cacheKey();
        model.setRecipe(recipe);
        runUntil([&] {
            return model.fitImage().cacheKey() != picture && model.rendersInFlight() == 0 && !model.viewRunning() &&
                   !model.buildRunning() && !model.workPending();
        });
    }
    state.counters["proxyFactor"] = static_cast<double>(model.proxyFactor());
    if (!model.statusLog().empty()) state.SetLabel(model.statusLog().back());
}
BENCHMARK(BM_RecipeEditToPublishedFitRender)
    ->ArgName("megapixels")
    ->Arg(24)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace velnor::app
