// Star-pattern matching and frame resampling on a 6000 × 4000 field.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/stars/Aligner.hpp"

namespace velnor {
namespace {

constexpr double kWidth = 6000;
constexpr double kHeight = 4000;

std::vector<Star> randomField(int count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(20, kWidth - 20), uy(20, kHeight - 20), lf(0, 5);
    std::vector<Star> stars;
    stars.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) stars.emplace_back(ux(rng), uy(rng), std::pow(10.0, lf(rng)));
    std::sort(stars.begin(), stars.end(), [](const Star& l, const Star& r) { return l.flux > r.flux; });
    return stars;
}

SimilarityTransform smallTurn() {
    const double r = 0.4 * std::numbers::pi / 180;
    SimilarityTransform t{std::cos(r), std::sin(r), 12.3, -7.8};
    QuadraticDistortion d;
    d.x[3] = 0.05;
    d.y[5] = -0.04;
    d.x[4] = 0.03;
    t.distortion = d;
    return t;
}

/// The frame's view of the field: moved, bent, with position noise, 10 % of
/// the stars lost and as many strays added.
std::vector<Star> observed(const std::vector<Star>& reference, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 0.15);
    std::uniform_real_distribution<double> u(0, 1);
    const SimilarityTransform t = smallTurn();
    std::vector<Star> target;
    for (const Star& s : reference) {
        if (u(rng) < 0.1) continue;
        const PixelPoint p = t.apply({s.x, s.y});
        target.emplace_back(p.x + n(rng), p.y + n(rng), s.flux * (1 + 0.05 * n(rng)));
    }
    const std::vector<Star> strays = randomField(static_cast<int>(reference.size() / 10), seed + 1);
    target.insert(target.end(), strays.begin(), strays.end());
    std::sort(target.begin(), target.end(), [](const Star& l, const Star& r) { return l.flux > r.flux; });
    return target;
}

const Aligner kAligner(2.0, 40, {0.9, 1.1}, 100.0);

void BM_EstimateMatched(benchmark::State& state) {
    const std::vector<Star> reference = randomField(static_cast<int>(state.range(0)), 1);
    const std::vector<Star> target = observed(reference, 2);
    int votes = 0;
    for (auto _ : state) {
        const auto found = kAligner.estimate(reference, target);
        votes = found ? found->votes : -1;
        benchmark::DoNotOptimize(found);
    }
    state.counters["votes"] = votes;
}
BENCHMARK(BM_EstimateMatched)->Arg(500)->Arg(3000)->Unit(benchmark::kMillisecond);

/// The worst case of the voting search: two unrelated fields, so no hypothesis
/// reaches early acceptance and every pair is tried.
void BM_EstimateUnrelated(benchmark::State& state) {
    const std::vector<Star> reference = randomField(static_cast<int>(state.range(0)), 3);
    const std::vector<Star> target = randomField(static_cast<int>(state.range(0)), 4);
    for (auto _ : state) benchmark::DoNotOptimize(kAligner.estimate(reference, target));
}
BENCHMARK(BM_EstimateUnrelated)->Arg(500)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_Warp(benchmark::State& state) {
    const std::int64_t w = 6000, h = 4000;
    ImageBuffer frame(w, h);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.04f, 0.06f);
    for (float& v : frame.pixels) v = u(rng);
    SimilarityTransform t = smallTurn();
    if (state.range(0) == 0) t.distortion.reset();
    for (auto _ : state) benchmark::DoNotOptimize(kAligner.warp(frame, t, {w, h}));
    state.SetItemsProcessed(state.iterations() * w * h);  // pixels per second
    state.SetLabel(state.range(0) ? "with distortion" : "similarity only");
}
BENCHMARK(BM_Warp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A small mono frame (650 × 500) warped as its one plane, as each light of a
/// mono night is: run it under `taskset -c 0` for the cost of one core.
void BM_WarpPlane(benchmark::State& state) {
    const std::int64_t w = 650, h = 500;
    Samples plane(static_cast<std::size_t>(w * h));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.04f, 0.06f);
    for (float& v : plane) v = u(rng);
    SimilarityTransform t = smallTurn();
    t.tx = 3.3;
    t.ty = -2.1;
    if (state.range(0) == 0) t.distortion.reset();
    for (auto _ : state)
        benchmark::DoNotOptimize(kAligner.warpPlane(plane, w, h, t, {w, h}, CancellationToken::none));
    state.SetItemsProcessed(state.iterations() * w * h);  // pixels per second
    state.SetLabel(state.range(0) ? "with distortion" : "similarity only");
}
BENCHMARK(BM_WarpPlane)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor
