// One frame's sky match against the reference on a small night's 650 × 500
// canvas, both held as planes: block sums, the four medians and the fit. The
// frame is the reference drifted by a few pixels, with another gain and level.
// Run it under `taskset -c 0` for the cost of one core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/stacking/SkyLevelMatch.hpp"

namespace velnor {
namespace {

void BM_SkyMatchPlanes(benchmark::State& state) {
    const std::int64_t w = 650, h = 500;
    Samples reference(static_cast<std::size_t>(w * h)), frame(reference.size());
    std::mt19937 rng(23);
    std::normal_distribution<float> sky(0.05f, 0.002f);
    std::uniform_real_distribution<float> star(0.0f, 1.0f);
    for (float& v : reference) v = sky(rng) + (star(rng) < 0.01f ? star(rng) : 0.0f);
    // Drifted by (3, 2) pixels: the canvas's edge rows and columns are uncovered.
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::int64_t sx = x + 3, sy = y + 2;
            frame[static_cast<std::size_t>(y * w + x)] =
                sx < w && sy < h ? 1.1f * reference[static_cast<std::size_t>(sy * w + sx)] + 0.01f : 0.0f;
        }
    const AlignedFrames::Footprint footprint{SimilarityTransform{1, 0, 3, 2}, w, h};
    for (auto _ : state)
        benchmark::DoNotOptimize(SkyLevelMatch::measurePlanes(frame, reference, w, h, footprint, std::nullopt));
    state.SetItemsProcessed(state.iterations() * w * h);  // pixels per second
}
BENCHMARK(BM_SkyMatchPlanes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor
