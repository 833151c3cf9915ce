#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include "app/stacking/KeptAreaOutline.hpp"
#include "tests/support/StarField.hpp"

namespace velnor::app {
namespace {

/// One application object for the queued hand-backs of the outline.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "velnor_app_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

std::vector<Star> field(double dx, double dy) { return test::starField(11, dx, dy); }

/// One kept-area update from an empty alignment cache: 300 lights of 40 stars
/// on a 6000 x 4000 sensor, drifting a few pixels from frame to frame.
void BM_KeptAreaUpdate300Lights(benchmark::State& state) {
    application();
    std::vector<StackFrame> frames;
    std::vector<std::vector<Star>> stars;
    for (int i = 0; i < 300; ++i) {
        StackFrame row;
        row.url = "/night/L" + std::to_string(i) + ".fits";
        row.quality = FrameQuality{};
        row.quality->starCount = 40;
        frames.push_back(row);
        stars.push_back(field(0.7 * i - 100, 0.3 * i - 40));
    }
    const auto request =
        KeptAreaOutline::Request::showing(true, false, false, true, frames[150].url, 6000, 4000, frames, std::nullopt, 0.7);
    for (auto _ : state) {
        state.PauseTiming();
        KeptAreaOutline outline;
        for (std::size_t i = 0; i < frames.size(); ++i) outline.setStars(frames[i].url, stars[i]);
        QEventLoop loop;
        QObject::connect(&outline, &KeptAreaOutline::updateFinished, &loop, &QEventLoop::quit);
        state.ResumeTiming();
        outline.update(request);
        loop.exec();
        benchmark::DoNotOptimize(outline.shown());
        state.PauseTiming();
        if (!outline.shown()) state.SkipWithError("no outline");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KeptAreaUpdate300Lights)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor::app
