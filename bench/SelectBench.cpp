// The upper median of a sky match's block list: about 320 000 block means of
// a 650 × 500 canvas (every block of it), as the sky match takes four times
// for each frame of a small night. Run it under `taskset -c 0` for the cost
// of one core.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/image/ParallelSelect.hpp"

namespace velnor {
namespace {

void BM_UpperMedianOfBlockMeans(benchmark::State& state) {
    const std::size_t n = 647 * 497;
    std::vector<double> values(n);
    std::mt19937 rng(11);
    std::normal_distribution<double> sky(0.05, 0.002);
    std::uniform_real_distribution<double> star(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) values[i] = sky(rng) + (star(rng) < 0.03 ? star(rng) : 0.0);
    for (auto _ : state) benchmark::DoNotOptimize(kthSmallest(std::span<const double>(values), n / 2));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_UpperMedianOfBlockMeans)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velnor
