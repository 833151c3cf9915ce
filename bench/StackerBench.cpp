// Sigma-clip stacking throughput over the aligned-frame store.
//
// Memory approach: a memory store hands the stacker views of the frames it
// holds (one band of the whole height, no copy); a disk store reads one band of
// every frame at a time, with one sequential positioned read per frame file,
// into a single reused scratch area of at most 128 MiB. Rows of a band are
// spread over all cores; per pixel nothing is allocated (samples sort in
// per-worker scratch through branch-free sorting networks up to 64 frames; a
// grey band's 32 columns at a time sort side by side, one a vector lane).
//
// Reported: output megapixels per second ("MP/s") and frame bytes read per
// second ("GB/s read"). Disk reads may come from the page cache when the
// frames were just written; drop the caches first to see the device itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <random>

#include "core/stacking/Stacker.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

ImageBuffer benchFrame(std::int64_t w, std::int64_t h, unsigned seed) {
    ImageBuffer frame(w, h);
    std::minstd_rand rng(seed);
    for (auto& v : frame.pixels) v = 0.05f + static_cast<float>(rng() % 1000) * 1e-5f;
    return frame;
}

void fill(AlignedFrames& store, std::int64_t frames, std::int64_t w, std::int64_t h) {
    for (std::int64_t f = 0; f < frames; ++f)
        store.append(benchFrame(w, h, static_cast<unsigned>(f + 1)), std::nullopt,
                     std::array<double, 3>{0.001 * static_cast<double>(f % 7), 0, 0},
                     std::array<double, 3>{1.0 + 0.01 * static_cast<double>(f % 5), 1, 1},
                     std::array<double, 3>{0.01, 0.01, 0.01});
}

void report(benchmark::State& state, std::int64_t frames, std::int64_t w, std::int64_t h) {
    const double pixels = static_cast<double>(w * h) * static_cast<double>(state.iterations());
    state.counters["MP/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
    state.counters["GB/s read"] =
        benchmark::Counter(pixels * 12.0 * static_cast<double>(frames) / 1e9, benchmark::Counter::kIsRate);
}

void BM_StackMemoryStore(benchmark::State& state) {
    const std::int64_t frames = state.range(0), w = state.range(1), h = state.range(2);
    AlignedFrames store(w, h);
    fill(store, frames, w, h);
    const Stacker stacker(3, 2);
    for (auto _ : state) benchmark::DoNotOptimize(stacker.stack(store, CancellationToken::none));
    report(state, frames, w, h);
}

void BM_StackDiskStore(benchmark::State& state) {
    const std::int64_t frames = state.range(0), w = state.range(1), h = state.range(2);
    test::TempDir dir("velnor-bench");
    AlignedFrames store(w, h, dir.path());
    fill(store, frames, w, h);
    const Stacker stacker(3, 2);
    state.counters["band rows"] = static_cast<double>(store.bandRows());
    for (auto _ : state) benchmark::DoNotOptimize(stacker.stack(store, CancellationToken::none));
    report(state, frames, w, h);
}

// A small mono night as the pipeline leaves it: frames kept as one plane each,
// sky-matched alike on their three channels, every frame drifting a little so
// that its footprint's edges split the rows near the borders. Reports the
// whole process's CPU seconds per stack ("cpu_s") beside the wall time.
void BM_StackGreyNight(benchmark::State& state) {
    const std::int64_t frames = state.range(0), w = state.range(1), h = state.range(2);
    AlignedFrames store(w, h);
    std::minstd_rand rng(7);
    for (std::int64_t f = 0; f < frames; ++f) {
        Samples plane(static_cast<std::size_t>(w * h));
        for (auto& v : plane) v = 0.05f + static_cast<float>(rng() % 1000) * 1e-5f;
        const double drift = 0.25 * static_cast<double>(f);
        const AlignedFrames::Footprint footprint{{1, 0, drift, 0.5 * drift}, w, h};
        const double offset = 0.001 * static_cast<double>(f % 7), gain = 1.0 + 0.01 * static_cast<double>(f % 5);
        store.appendGrey(std::move(plane), footprint, std::array<double, 3>{offset, offset, offset},
                         std::array<double, 3>{gain, gain, gain}, std::array<double, 3>{0.01, 0.01, 0.01});
    }
    const Stacker stacker(3, 2);
    double cpu = 0;
    for (auto _ : state) {
        const auto cpuNow = [] {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        };
        const double before = cpuNow();
        benchmark::DoNotOptimize(stacker.stack(store, CancellationToken::none));
        cpu += cpuNow() - before;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    report(state, frames, w, h);
}

BENCHMARK(BM_StackGreyNight)->Args({142, 650, 500})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK(BM_StackMemoryStore)
    ->Args({24, 3000, 2000})
    ->Args({100, 3000, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_StackDiskStore)
    ->Args({24, 3000, 2000})
    ->Args({100, 3000, 2000})
    ->Args({20, 6000, 4000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace velnor
