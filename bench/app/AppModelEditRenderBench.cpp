// The window model on the real pipeline controller and a 24 MP synthetic
// master, CPU renders: from a stretch edit of the recipe to the fit picture
// published for it (the view run, its landing and the render).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "app/model/AppModel.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t masterWidth = 6000;
constexpr std::int64_t masterHeight = 4000;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "velnor-bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* made = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return made ? *made : *QCoreApplication::instance();
}

/// A 24 MP linear master with a gradient, noise and stars, and settings of its own.
struct EditWorld {
    test::TempDir dir{"velnor-edit-bench"};
    fs::path master = dir / "master.tiff";

    EditWorld() {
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
        for (int s = 0; s < 2000; ++s) {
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

/// Runs the event loop until `done` holds; throws after two minutes.
template <class Condition>
void runUntil(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        if (timer.elapsed() > 120'000) throw std::runtime_error("the window model did not settle");
    }
}

void BM_RecipeEditToPublishedFitRender(benchmark::State& state) {
    EditWorld world;
    Settings settings = Settings::atPath(world.dir / "app.json");
    settings.set("previewRenderer", "cpu");
    AppModel::Services services;
    services.settings = settings;
    AppModel model(services);
    model.open(world.master);
    runUntil([&] {
        return model.phase() == AppModel::Phase::ready() && model.chainCompletions() == 1 && !model.fitImage().isNull() &&
               model.rendersInFlight() == 0;
    });

    Recipe recipe = model.recipe();
    for (auto _ : state) {
        const auto landed = model.chainCompletions();
        recipe.skyTarget = recipe.skyTarget == 0.15 ? 0.2 : 0.15;
        model.setRecipe(recipe);
        // The edit reaction starts the run; without one, start it as the reaction would.
        if (!model.viewRunning() && !model.workPending() && !model.buildRunning()) {
            model.startWork(false, false, false);
            model.requestRender();
        }
        const qint64 picture = model.fitImage().cacheKey();
        runUntil([&] {
            return model.chainCompletions() > landed && model.fitImage().cacheKey() != picture &&
                   model.rendersInFlight() == 0 && !model.viewRunning() && !model.buildRunning();
        });
    }
    if (!model.statusLog().empty()) state.SetLabel(model.statusLog().back());
}
BENCHMARK(BM_RecipeEditToPublishedFitRender)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velnor::app
