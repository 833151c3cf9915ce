#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/stacking/StackJob.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

/// One whole stack run of the application on the sample night generator's
/// default night (12 lights of 1600 x 1200 with 5 darks, 5 flats and 5 biases):
/// calibration masters, the stacking pipeline, the float master and its record.
/// Writing the night is not timed.
void BM_StackJobDefaultNight(benchmark::State& state) {
    test::TempDir dir;
    const auto night = test::SampleNight().write(dir.path() / "night");
    StackPlan plan;
    plan.lights = night.lights;
    plan.darks = night.darks;
    plan.flats = night.flats;
    plan.biases = night.biases;
    plan.autoCropCoverage = 0.7;
    int run = 0;
    for (auto _ : state) {
        plan.outputURL = dir.path() / "proj.velnor" / "masters" / ("v" + std::to_string(++run) + ".tiff");
        auto result = StackJob::perform(plan, {}, {}, {}, {}, CancellationToken::none);
        benchmark::DoNotOptimize(result.report.aligned);
    }
    state.counters["lights"] = static_cast<double>(plan.lights.size());
}
BENCHMARK(BM_StackJobDefaultNight)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace velnor::app
