// A whole stacking run over a synthetic night of Bayer FITS lights with
// darks, flats and bias: 24 lights of 3008 × 2008 (and, when
// VELNOR_PIPELINE_BENCH_LARGE=1 is set, 24 lights of 6000 × 4000), with the
// aligned frames in memory and in a cache folder.
//
// Reported per run: seconds of each stage (first pass; gate, matching, hot
// pixels, reference and store; second pass; stacking and crop), the process's
// peak resident memory during the run ("peak MB", reset before each run where
// the kernel allows it), and the ratio of the whole run to the decode floor:
// one read + calibrate + demosaic pass over all lights through the same
// prefetch lanes, measured in the same benchmark.
//
// Where the time beyond the floor goes: the run reads every light twice (the
// first pass keeps only stars), detects stars on every frame, warps every
// matched frame with a Catmull–Rom kernel, measures its sky match, writes it
// to the store (a disk store writes 12 bytes per pixel per frame) and finally
// sigma-clips the store band by band.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <sys/resource.h>

#include "core/image/OrderedPrefetch.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;

struct BenchNight {
    test::TempDir folder{"velnor-pipeline-bench"};
    test::SampleNight::Written written;
    CalibrationSet calibration;

    BenchNight(std::int64_t width, std::int64_t height) {
        test::SampleNight::Parameters p;
        p.width = width;
        p.height = height;
        p.lights = 24;
        p.defects = test::SampleNight::standardDefects(p.lights);
        written = test::SampleNight(p).write(folder.path());
        calibration = CalibrationSet::build(written.darks, written.flats, written.biases, Stacker(3, 2), {});
    }
};

BenchNight& nightOf(std::int64_t width, std::int64_t height) {
    static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<BenchNight>> nights;
    auto& night = nights[{width, height}];
    if (!night) night = std::make_unique<BenchNight>(width, height);
    return *night;
}

/// Resets the kernel's peak-RSS mark of this process (Linux: "5" into clear_refs).
void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    if (clear) clear << "5";
}

/// Peak resident memory in megabytes since the last reset (VmHWM), else since start.
double peakMemoryMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// One read + calibrate + demosaic pass over the lights through the prefetch lanes.
double decodeFloorSeconds(const BenchNight& night, std::int64_t pixels) {
    const ImageLoader loader(night.calibration, std::nullopt, std::nullopt, std::nullopt);
    std::vector<ImageLoader> lanes;
    const int width = OrderedPrefetch::frameLanes(32 * pixels);
    for (int i = 0; i < width; ++i) lanes.push_back(loader.withOwnContext());
    const auto start = Clock::now();
    OrderedPrefetch::forEach<ImageBuffer>(
        static_cast<std::int64_t>(night.written.lights.size()), width, CancellationToken::none,
        [&](std::int64_t i, int lane) {
            return lanes[static_cast<std::size_t>(lane)].load(night.written.lights[static_cast<std::size_t>(i)],
                                                              CancellationToken::none);
        },
        [](std::int64_t, ImageBuffer&& frame) { benchmark::DoNotOptimize(frame.pixels.data()); });
    return seconds(start, Clock::now());
}

void BM_PipelineRun(benchmark::State& state) {
    const std::int64_t width = state.range(0), height = state.range(1);
    const bool inMemory = state.range(2) != 0;
    BenchNight& night = nightOf(width, height);
    test::TempDir cache("velnor-pipeline-bench-cache");

    const double floor = decodeFloorSeconds(night, width * height);
    std::map<std::string, double> stage;
    double total = 0, peak = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now(), judged = start, aligning = start, stacking = start;
        StackingPipeline pipeline(
            StarDetector(5, 400, 4, 2500, true), Aligner(2.0, 40, {0.9, 1.1}, 100.0), Stacker(3, 2),
            night.calibration, std::nullopt, std::nullopt, 0.9, true, QualityGate::Thresholds{}, {}, nullptr,
            [&](const StackingPipeline::Progress& e) {
                using Kind = StackingPipeline::Progress::Kind;
                if (e.kind == Kind::judged) judged = Clock::now();
                if (e.kind == Kind::aligning && e.completed == 1) aligning = Clock::now();
                if (e.kind == Kind::stacking) stacking = Clock::now();
            },
            nullptr, nullptr);
        pipeline.cacheDirectory = cache.path();
        pipeline.inMemoryFrameBudgetBytes = inMemory ? std::int64_t{1} << 46 : 0;
        resetPeakMemory();
        start = Clock::now();
        auto result = pipeline.run(night.written.lights, CancellationToken::none);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(result.master.pixels.data());
        peak = std::max(peak, peakMemoryMB());
        stage["pass 1 s"] += seconds(start, judged);
        stage["match+store s"] += seconds(judged, aligning);
        stage["pass 2 s"] += seconds(aligning, stacking);
        stage["stack s"] += seconds(stacking, end);
        total += seconds(start, end);
    }
    const double runs = static_cast<double>(state.iterations());
    for (const auto& [name, value] : stage) state.counters[name] = value / runs;
    state.counters["run s"] = total / runs;
    state.counters["floor s"] = floor;
    state.counters["ratio to floor"] = total / runs / floor;
    state.counters["peak MB"] = peak;
}

void registerRuns() {
    for (int inMemory : {1, 0})
        benchmark::RegisterBenchmark(inMemory ? "BM_PipelineRun/3008x2008/memory" : "BM_PipelineRun/3008x2008/disk",
                                     BM_PipelineRun)
            ->Args({3008, 2008, inMemory})
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
    const char* large = std::getenv("VELNOR_PIPELINE_BENCH_LARGE");
    if (large && std::string(large) == "1")
        for (int inMemory : {1, 0})
            benchmark::RegisterBenchmark(inMemory ? "BM_PipelineRun/6000x4000/memory" : "BM_PipelineRun/6000x4000/disk",
                                         BM_PipelineRun)
                ->Args({6000, 4000, inMemory})
                ->Unit(benchmark::kSecond)
                ->Iterations(1)
                ->UseRealTime();
}

const int registered = (registerRuns(), 0);

}  // namespace
}  // namespace velnor
