// Reading a Bayer light after decoding: calibration (dark and flat),
// night hot-pixel map, hot-pixel suppression and demosaic of a 6000 × 4000
// mosaic held in memory (no file I/O), reported in megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/image/FITSFrameReader.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/NightHotPixels.hpp"

namespace {

using namespace velnor;

// Times the steps that turn a raw mosaic into a colour image, first as one chain and then
// calibration, suppression and demosaic each alone. Synthetic planes from fixed seeds stand in for
// the light, dark and flat, so each run works on the same numbers. The steps before demosaic
// change the sample vector in place, so their loops refill it from an untouched light with the
// clock paused. Demosaic only reads its input and returns a new image.
constexpr std::int64_t benchWidth = 6000, benchHeight = 4000;

// Fills a plane with values from `level` up to about `level + spread`. The generator relies on
// unsigned wraparound, and the same seed gives the same plane, so callers pass different seeds for
// planes that should differ.
Samples noisyPlane(float level, float spread, std::uint32_t seed) {
    Samples plane(static_cast<std::size_t>(benchWidth * benchHeight));
    std::uint32_t state = seed;
    for (auto& v : plane) {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly; dividing by 2^24 gives a
        // fraction below 1. With level 0.9 and spread 0.2 the flat lies between 0.9 and 1.1.
        v = level + spread * static_cast<float>(state >> 8) / 16777216.0f;
    }
    return plane;
}

CalibrationSet benchCalibration() {
    CalibrationSet set;
    set.width = benchWidth;
    set.height = benchHeight;
    set.subtrahend = noisyPlane(0.02f, 0.002f, 1);
    set.flat = noisyPlane(0.9f, 0.2f, 2);
    return set;
}

NightHotPixels benchHotPixels() {
    NightHotPixels map;
    map.width = benchWidth;
    map.height = benchHeight;
    map.learnedFrom = 16;
    // Steps of 5003 over 24,000,000 samples give 4798 entries, the last at 23,999,391. Indices
    // rise, and `indices` and `excess` must stay the same length, entry for entry.
    for (std::int64_t i = 0; i < benchWidth * benchHeight; i += 5003) {
        map.indices.push_back(i);
        map.excess.push_back(0.05f);
    }
    return map;
}

void BM_CalibrateSuppressDemosaic6000x4000(benchmark::State& state) {
    const CalibrationSet calibration = benchCalibration();
    const NightHotPixels hotPixels = benchHotPixels();
    const Samples light = noisyPlane(0.1f, 0.02f, 3);
    std::vector<float> samples;
    for (auto _ : state) {
        state.PauseTiming();
        // Without the refill, the second iteration would calibrate samples that are already
        // calibrated. The first assign allocates; later ones reuse the capacity.
        samples.assign(light.begin(), light.end());
        state.ResumeTiming();
        calibration.apply(samples, benchWidth, benchHeight, CancellationToken::none);
        hotPixels.subtract(samples);
        FITSFrameReader::suppressHotPixels(samples, benchWidth, benchHeight);
        ImageBuffer image = FITSFrameReader::demosaic(samples, benchWidth, benchHeight, "RGGB", "bench.fits",
                                                      CancellationToken::none);
        // Keeps the optimiser from dropping the result. The image is freed at the end of the loop
        // body, so its release is timed too.
        benchmark::DoNotOptimize(image.pixels.data());
    }
    // Each iteration counts 24 MP and kIsRate divides by the elapsed time: 100 ms an iteration
    // reads as 240 MP/s.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchWidth * benchHeight / 1e6,
                                                benchmark::Counter::kIsRate);
}
// Wall-clock time makes the rate hold even where a step spreads its work over several threads.
BENCHMARK(BM_CalibrateSuppressDemosaic6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The steps one by one, to see where the time goes.
void BM_CalibrationApply6000x4000(benchmark::State& state) {
    const CalibrationSet calibration = benchCalibration();
    const Samples light = noisyPlane(0.1f, 0.02f, 3);
    std::vector<float> samples;
    for (auto _ : state) {
        state.PauseTiming();
        samples.assign(light.begin(), light.end());
        state.ResumeTiming();
        calibration.apply(samples, benchWidth, benchHeight, CancellationToken::none);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchWidth * benchHeight / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CalibrationApply6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs on the uncalibrated light, unlike the chain, where calibration and the night map come
// first.
void BM_HotPixelSuppression6000x4000(benchmark::State& state) {
    const Samples light = noisyPlane(0.1f, 0.02f, 3);
    std::vector<float> samples;
    for (auto _ : state) {
        state.PauseTiming();
        samples.assign(light.begin(), light.end());
        state.ResumeTiming();
        FITSFrameReader::suppressHotPixels(samples, benchWidth, benchHeight);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchWidth * benchHeight / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HotPixelSuppression6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Demosaic6000x4000(benchmark::State& state) {
    // The light stays const, so no refill or paused clock is needed here.
    const Samples light = noisyPlane(0.1f, 0.02f, 3);
    for (auto _ : state) {
        ImageBuffer image =
            FITSFrameReader::demosaic(light, benchWidth, benchHeight, "RGGB", "bench.fits", CancellationToken::none);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchWidth * benchHeight / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Demosaic6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
