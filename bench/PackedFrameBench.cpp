// Packing an aligned frame for the memory store and unpacking its rows, on a
// sky with stars, one sample a pixel (a mono night's plane) or three.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/stars/PackedFrame.hpp"

namespace velnor {
namespace {

// The fixed seed gives the same samples on every call with the same size, so the pack and unpack
// benchmarks work on equal data.
std::vector<float> skyWithStars(std::int64_t w, std::int64_t h, int perPixel) {
    std::vector<float> samples(static_cast<std::size_t>(w * h * perPixel));
    std::mt19937 rng(29);
    std::normal_distribution<float> sky(0.05f, 0.002f);
    std::uniform_real_distribution<float> star(0.0f, 1.0f);
    // About one sample in a hundred gets a star value between 0 and 1 on top of the sky noise. The
    // draw is made for each sample, so the channels of one pixel brighten independently.
    for (float& v : samples) v = sky(rng) + (star(rng) < 0.01f ? star(rng) : 0.0f);
    return samples;
}

// Arguments: width, height, samples a pixel.
void BM_PackedFramePack(benchmark::State& state) {
    const std::int64_t w = state.range(0), h = state.range(1);
    const int perPixel = static_cast<int>(state.range(2));
    const std::vector<float> samples = skyWithStars(w, h, perPixel);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const PackedFrame frame = PackedFrame::pack(samples, w, h, perPixel);
        bytes = frame.bytes();
        // Using the size keeps the compiler from dropping the packing as unused work.
        benchmark::DoNotOptimize(bytes);
    }
    // Items are samples, not pixels: 325,000 for the mono frame and 18,120,192 for the
    // three-sample one.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
    // Packed size over the size as 32-bit floats, so 0.5 means half the memory.
    state.counters["share"] = static_cast<double>(bytes) / static_cast<double>(samples.size() * 4);
}
BENCHMARK(BM_PackedFramePack)->Args({650, 500, 1})->Args({3008, 2008, 3})->Unit(benchmark::kMillisecond);

void BM_PackedFrameUnpackRows(benchmark::State& state) {
    const std::int64_t w = state.range(0), h = state.range(1);
    const int perPixel = static_cast<int>(state.range(2));
    // Packed once before the loop; only the unpacking is timed.
    const PackedFrame frame = PackedFrame::pack(skyWithStars(w, h, perPixel), w, h, perPixel);
    // One buffer serves all rows and must hold a full row of samples, 3008 * 3 = 9024 for the wide
    // frame.
    std::vector<float> row(static_cast<std::size_t>(w * perPixel));
    for (auto _ : state)
        for (std::int64_t y = 0; y < h; ++y) {
            frame.unpackRow(y, row.data());
            benchmark::DoNotOptimize(row.data());
        }
    state.SetItemsProcessed(state.iterations() * w * h * perPixel);
}
BENCHMARK(BM_PackedFrameUnpackRows)->Args({650, 500, 1})->Args({3008, 2008, 3})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor
