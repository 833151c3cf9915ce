// Throughput of the three stretch families on a 24-megapixel master (exact and
// tabled curves), and of the box blur at a small and a large radius.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/image/BoxBlur.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/stretch/GHS.hpp"

namespace velnor {
namespace {

constexpr std::int64_t benchWidth = 6000;
constexpr std::int64_t benchHeight = 4000;

// A synthetic master with a different sky level in each channel, a wide central glow and fresh
// noise for each sample. The fixed seed gives the same noise sequence in each run with the same
// standard library. The image is made once and shared; at 72 million floats it takes about 288 MB.
const ImageBuffer& master() {
    static const ImageBuffer image = [] {
        ImageBuffer out(benchWidth, benchHeight);
        std::mt19937 random(42);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        for (std::int64_t y = 0; y < benchHeight; ++y)
            for (std::int64_t x = 0; x < benchWidth; ++x) {
                // The divisor 2e6 is twice sigma squared, so sigma is 1000 pixels. The glow adds
                // 0.02 at the centre and about 0.012 at 1000 pixels from it.
                const double nebula = 0.02 * std::exp(-((x - 3000.0) * (x - 3000.0) + (y - 2000.0) * (y - 2000.0)) / 2e6);
                const std::int64_t i = out.index(x, y);
                // The glow is strongest in the first channel: at the centre the three levels are
                // 0.040, 0.035 and 0.032 before noise.
                out.pixels[i] = static_cast<float>(0.020 + nebula) + noise(random);
                out.pixels[i + 1] = static_cast<float>(0.025 + 0.5 * nebula) + noise(random);
                out.pixels[i + 2] = static_cast<float>(0.018 + 0.7 * nebula) + noise(random);
            }
        return out;
    }();
    return image;
}

std::vector<double> sortedSamples(int channel) {
    const ImageBuffer& image = master();
    std::vector<double> values;
    // Takes about 247 000 of the 24 million pixels. As 97 does not divide the row length of 6000,
    // the sampled columns shift from row to row instead of forming fixed stripes.
    for (std::int64_t i = 0; i < image.pixelCount(); i += 97) values.push_back(image.pixels[i * 3 + channel]);
    std::sort(values.begin(), values.end());
    return values;
}

Stretch::FlatSolution flatSolution() {
    Stretch::FlatStats stats;
    stats.gains = stats.measuredGains = stats.balanceTrim = {1, 1, 1};
    stats.sortedChannels = {sortedSamples(0), sortedSamples(1), sortedSamples(2)};
    // These are the background levels that master() paints, so they must change together with it.
    stats.skyReference.levels = {0.020, 0.025, 0.018};
    auto solution = Stretch::solveFlat(stats, 0.2, 0.5, 0.1, LuminanceWeights::rec709);
    // Set after solving, so the solver's own result does not take this contrast into account.
    solution.contrast = 1.3;
    return solution;
}

Stretch::GHSSolution ghsSolution() {
    Stretch::GHSStats stats;
    stats.gains = stats.balanceTrim = {1, 1, 1};
    // The offsets fit the sky levels set below: level minus offset is 0.0232 in each channel, for
    // example 0.020 + 0.0032 and 0.025 - 0.0018.
    stats.offsets = {-0.0032, 0.0018, -0.0052};
    stats.weights = LuminanceWeights::rec709;
    stats.anchors = Stretch::GHSAnchors{0.0235, 0.022, 0.019, 0.0228};
    stats.skyReference.levels = {0.020, 0.025, 0.018};
    auto solution = Stretch::solveGHS(stats, 0.2, 0.5, 0.1, 0);
    solution.contrast = 1.3;
    return solution;
}

void reportMegapixels(benchmark::State& state) {
    // The pixels of all iterations are divided by the elapsed time, which is wall time for the
    // benchmarks here: 10 passes in 2 seconds give 120 MP/s.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * master().pixelCount() / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_FlatApply(benchmark::State& state) {
    // Solving, with its sampling and sorting, happens before the loop and is not part of the
    // measured time.
    const auto solution = flatSolution();
    // Argument 0 selects the exact curve and 1 the tabled one.
    const StretchEvaluation evaluation{state.range(0) ? StretchEvaluation::Curve::table : StretchEvaluation::Curve::exact,
                                       Parallelism::full};
    for (auto _ : state) benchmark::DoNotOptimize(Stretch::applyFlat(master(), solution, evaluation, true));
    reportMegapixels(state);
}
BENCHMARK(BM_FlatApply)->ArgName("table")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GHSApply(benchmark::State& state) {
    const auto solution = ghsSolution();
    const StretchEvaluation evaluation{state.range(0) ? StretchEvaluation::Curve::table : StretchEvaluation::Curve::exact,
                                       Parallelism::full};
    for (auto _ : state) benchmark::DoNotOptimize(Stretch::applyGHS(master(), solution, evaluation, true));
    reportMegapixels(state);
}
BENCHMARK(BM_GHSApply)->ArgName("table")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContrastApply(benchmark::State& state) {
    // Written by hand to agree with master(): each black lies 0.003, or three noise sigmas, under
    // its channel's median, and 0.003 over the span of 0.03 gives the xMed of 0.1.
    Stretch::ContrastStats stats;
    stats.black = {0.017, 0.022, 0.015};
    stats.gain = stats.balanceTrim = {1, 1, 1};
    stats.span = 0.03;
    stats.xMed = 0.1;
    stats.xDark = 0.08;
    stats.median = {0.02, 0.025, 0.018};
    stats.sigma = {0.001, 0.001, 0.001};
    stats.shadowSigma = 2.8;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Stretch::applyContrast(master(), stats, 0.2, 1.3, StretchEvaluation::export_, true));
    reportMegapixels(state);
}
BENCHMARK(BM_ContrastApply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoxBlur(benchmark::State& state) {
    const ImageBuffer& image = master();
    std::vector<float> plane(static_cast<std::size_t>(image.pixelCount()));
    // Copies the middle channel out of the interleaved pixels into a plane of its own, before
    // timing starts.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = image.pixels[i * 3 + 1];
    const int radius = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(BoxBlur::apply(plane, static_cast<int>(benchWidth), static_cast<int>(benchHeight), radius));
    // The plane has as many samples as the master has pixels, so the rate is right here too, but
    // it counts one channel where the stretches handle three.
    reportMegapixels(state);
}
BENCHMARK(BM_BoxBlur)->ArgName("radius")->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor
