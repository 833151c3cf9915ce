// Mosaic joining: placement by shared stars and the whole join of two panels.
//
// The scene is a synthetic sky cut into two panels that overlap by half a
// frame (layout scale 1.5), the second 2 % brighter. Placement detects stars
// only in the padded predicted overlaps (two candidates, two strips each);
// the join then warps both panels onto the canvas (row-parallel), matches the
// second panel's levels to the first and feather-blends them (row-parallel).
// Everything happens in memory: no file is read or written.
//
// Reported: canvas megapixels per second ("MP/s").
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "core/mosaic/MosaicJoiner.hpp"
#include "tests/core/mosaic/MosaicSky.hpp"

namespace velnor {
namespace {

struct Scene {
    std::vector<MosaicPanel> panels;
};

/// Two `width` × `height` panels overlapping by half their width.
const Scene& scene(std::int64_t width, std::int64_t height) {
    static std::map<std::int64_t, Scene> cache;
    if (const auto found = cache.find(width); found != cache.end()) return found->second;
    const auto sky = test::MosaicSky::render(width * 3 / 2 + 32, height + 32, 150, 77);
    Scene s;
    s.panels.push_back(sky.panel(1, 16, 16, width, height, 6, 1.0, 0.01, 1));
    s.panels.push_back(sky.panel(2, 16 + width / 2, 16, width, height, 6, 1.02, 0.01, 2));
    return cache.emplace(width, std::move(s)).first->second;
}

void BM_MosaicPlacement(benchmark::State& state) {
    const std::int64_t width = state.range(0), height = width * 2 / 3;
    const Scene& s = scene(width, height);
    const MosaicPlacement placement = test::standardPlacement();
    for (auto _ : state) benchmark::DoNotOptimize(placement.place(s.panels, 1.5, 1.0, CancellationToken::none));
}
BENCHMARK(BM_MosaicPlacement)->Arg(1500)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MosaicJoin(benchmark::State& state) {
    const std::int64_t width = state.range(0), height = width * 2 / 3;
    const Scene& s = scene(width, height);
    const MosaicJoiner joiner(test::standardPlacement());
    std::int64_t canvasPixels = 0;
    for (auto _ : state) {
        auto result = joiner.join(s.panels, 1.5, 1.0, {}, CancellationToken::none);
        canvasPixels = result.report.canvasWidth * result.report.canvasHeight;
        benchmark::DoNotOptimize(result.master.pixels.data());
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(canvasPixels) * 1e-6 *
                                                    static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MosaicJoin)->Arg(1500)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor
