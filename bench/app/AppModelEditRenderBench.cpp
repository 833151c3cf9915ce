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
#include "core/image/TIFFWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

/// A 3:2 master of about `megapixels` million pixels: 6000 x 4000 for 24.
std::pair<std::int64_t, std::int64_t> masterSize(std::int64_t megapixels) {
    const auto width = static_cast<std::int64_t>(std::lround(std::sqrt(static_cast<double>(megapixels) * 1.5e6)));
    return {width, static_cast<std::int64_t>(std::lround(static_cast<double>(width) / 1.5))};
}

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "velnor-bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* made = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return made ? *made : *QCoreApplication::instance();
}

/// A linear master with a gradient, noise and stars, and settings of its own.
struct EditWorld {
    test::TempDir dir{"velnor-edit-bench"};
    fs::path master = dir / "master.tiff";

    explicit EditWorld(std::int64_t megapixels) {
        const auto [masterWidth, masterHeight] = masterSize(megapixels);
        application();
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ImageBuffer image(masterWidth, masterHeight);
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (std::int64_t y = 0; y < masterHeight; ++y)
            for (std::int64_t x = 0; x < masterWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    image.pixels[image.index(x, y) + c] =
                        0.05f + 0.03f * static_cast<float>(y) / masterHeight + noise(random);
        std::uniform_int_distribution<std::int64_t> across(10, masterWidth - 10), down(10, masterHeight - 10);
        // About 2000 stars on 24 MP, as many per pixel on a smaller master.
        const std::int64_t starCount = std::max<std::int64_t>(1, masterWidth * masterHeight / 12'000);
        for (std::int64_t s = 0; s < starCount; ++s) {
            const std::int64_t cx = across(random), cy = down(random);
            for (std::int64_t dy = -2; dy <= 2; ++dy)
                for (std::int64_t dx = -2; dx <= 2; ++dx)
                    for (int c = 0; c < 3; ++c)
                        image.pixels[image.index(cx + dx, cy + dy) + c] +=
                            0.4f / static_cast<float>(1 + dx * dx + dy * dy);
        }
        TIFFWriter().writeLinear32F(image, master);
    }
};

/// Runs the event loop until `done` holds; throws after two minutes. The
/// main thread sleeps until an event comes (a 20 ms tick at the latest), so
/// the waiting takes no core from the work being measured.
template <class Condition>
void runUntil(Condition done) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(20);
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (timer.elapsed() > 120'000) throw std::runtime_error("the window model did not settle");
    }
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
