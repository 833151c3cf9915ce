// Opening a master that has no recipe of its own, on the real pipeline
// controller, CPU renders, a synthetic master of 24 MP (6000 x 4000) or 2 MP:
// from `open` to the first developed picture, then to the picture of the
// starting tone (the automatic black point measured on the landed run). The
// picture area reports a 1440 x 900 viewport first, as the window's preview
// pane does. Counters, in seconds from `open`: `firstLook` (the quick look at
// the loaded master), `landed` (the first run done), `developed` (its picture
// published), `toneSet` (the toned recipe in place), `toned` (its picture
// published); `measuring`, the time from the landing to the tone in place
// (the measurement runs beside the developed picture's render); and the time
// spent in each stage the window shows before the landing (`stage:<name>`,
// `stage:loading` up to the run's first stage); and `blackLevel`, the tone's
// measured black point.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/model/AppModel.hpp"
#include "bench/app/SyntheticMaster.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

using bench::application;

/// A linear 3:2 master of about `megapixels` million pixels with a sky
/// gradient, noise and stars; its folder holds the settings and caches.
struct OpeningWorld {
    test::TempDir dir{"velnor-opening-bench"};
    fs::path master = dir / "master.tiff";

    explicit OpeningWorld(std::int64_t megapixels) {
        application();
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        bench::writeSyntheticMaster(master, megapixels, 0.02f);
    }
};

/// Runs the event loop until `done` holds; throws after five minutes.
template <class Condition>
void runUntil(Condition done) {
    bench::runUntil(std::move(done), 300'000);
}

constexpr int viewportLongEdge = 1440;

void BM_OpeningToTheTonedPicture(benchmark::State& state) {
    OpeningWorld world(state.range(0));
    std::map<std::string, double> totals;
    for (auto _ : state) {
        Settings settings = Settings::atPath(world.dir / "app.json");
        settings.set("previewRenderer", "cpu");
        AppModel::Services services;
        services.settings = settings;
        auto model = std::make_unique<AppModel>(services);
        model->canvas().pixelLongEdge = viewportLongEdge;

        QElapsedTimer clock;
        std::optional<double> firstLookAt, landedAt, developedAt, toneSetAt, tonedAt;
        // The stages before the run lands follow one another.
        std::string stage = "loading";
        double stageStart = 0;
        std::map<std::string, double> times;
        const auto now = [&] { return static_cast<double>(clock.nsecsElapsed()) / 1e9; };
        const auto endStage = [&](std::string next) {
            times["stage:" + stage] += now() - stageStart;
            stage = std::move(next);
            stageStart = now();
        };
        QObject::connect(model.get(), &AppModel::phaseChanged, [&] {
            const AppModel::Phase& phase = model->phase();
            if (landedAt) return;
            if (phase.kind == AppModel::Phase::Kind::running) {
                endStage(phase.text);
            } else if (phase.kind == AppModel::Phase::Kind::ready && firstLookAt) {
                endStage("");
                landedAt = now();
            }
        });
        QObject::connect(model.get(), &AppModel::fitImageChanged, [&] {
            if (model->fitImage().isNull()) return;
            if (!firstLookAt) {
                firstLookAt = now();
            } else if (landedAt && !developedAt) {
                developedAt = now();
            } else if (developedAt && toneSetAt && !tonedAt) {
                tonedAt = now();
            }
        });
        // The tone is measured side by side with the developed picture's render
        // and may be set before that picture is shown.
        QObject::connect(model.get(), &AppModel::measuringStartingToneChanged, [&] {
            if (model->measuringStartingTone() || !landedAt || toneSetAt) return;
            toneSetAt = now();
        });
        clock.start();
        model->open(world.master);
        runUntil([&] { return tonedAt.has_value() && model->rendersInFlight() == 0; });
        state.PauseTiming();
        if (model->recipe().skyTarget != 0.2) {
            state.SkipWithError("the starting tone was not applied");
            state.ResumeTiming();
            break;
        }
        times["firstLook"] += *firstLookAt;
        times["landed"] += *landedAt;
        times["developed"] += *developedAt;
        times["toneSet"] += *toneSetAt;
        times["toned"] += *tonedAt;
        times["measuring"] += *toneSetAt - *landedAt;
        times["blackLevel"] += model->recipe().blackLevel;
        for (const auto& [name, seconds] : times) totals[name] += seconds;
        if (!model->statusLog().empty()) state.SetLabel(model->statusLog().back());
        model.reset();
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    for (const auto& [name, seconds] : totals) state.counters[name] = seconds / runs;
}
BENCHMARK(BM_OpeningToTheTonedPicture)
    ->ArgName("megapixels")
    ->Arg(24)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace velnor::app
