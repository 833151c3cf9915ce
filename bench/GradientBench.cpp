// Background gradient removal on a 24 MP master (6000 × 4000): the sky-box
// sampling pass, the fit on the box levels, and the application of the fitted
// surface, each timed on its own, plus a whole refit with a kept grid.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/GradientSurface.hpp"
#include "core/gradient/SkyBoxGrid.hpp"

using namespace velnor;

namespace {

// Times the stages of gradient removal on one synthetic master. The master and its sky-box grid
// are built on first use and kept for the whole process, so repeated calls of a benchmark function
// do not rebuild them. Sampling reads the master, the fit works only on the grid's box levels, and
// the application subtracts a surface with fixed coefficients, so it does not depend on the fit.
// The refit hands the kept grid to a remover configured like the one that made it.
constexpr std::int64_t kWidth = 6000, kHeight = 4000;

// Sampling, the kept grid and the refit all take their remover from here, so a grid is never
// paired with a remover of other settings.
GradientRemover pipelineRemover() {
    return GradientRemover(96, 1.5, 4, 2, GradientRemover::ColorFreedom::perChannel());
}

// Degree-2 sky gradient, hashed noise of 2e-4, a bright nebula and a few thousand stars.
const ImageBuffer& master() {
    // The static is initialised once, on the first call, and the returned reference stays valid
    // until the program ends. The benchmarks call this before their timed loops, so building it is
    // not measured.
    static const ImageBuffer image = [] {
        ImageBuffer img(kWidth, kHeight);
        // The xorshift steps below need a non-zero start: from zero the state would stay zero and
        // the noise would be constant.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        auto noise = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The top 53 bits divided by 2^53 give a value in [0, 1), stretched to ±3.46e-4. A
            // uniform spread of that half-width has a standard deviation of 3.46e-4 / √3, about
            // 2e-4.
            return (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 2 * 3.46e-4;
        };
        for (std::int64_t y = 0; y < kHeight; ++y) {
            // Pixel centres map into the open range -1 to 1: row 0 gives -0.99975 and row 3999
            // gives 0.99975.
            const double v = 2.0 * (y + 0.5) / kHeight - 1;
            for (std::int64_t x = 0; x < kWidth; ++x) {
                const double u = 2.0 * (x + 0.5) / kWidth - 1;
                const double dx = (x - 3400.0) / 350.0, dy = (y - 1800.0) / 250.0;
                const double nebula = 0.03 * std::exp(-0.5 * (dx * dx + dy * dy));
                // The slopes differ between channels, so the gradient carries a colour cast as
                // well as a brightness change. The first channel runs from about 0.028 at the
                // middle of the left edge to 0.060 in the right corners.
                const double sky[3] = {0.04 + 0.012 * u + 0.008 * v * v, 0.05 + 0.010 * u + 0.010 * v * v,
                                       0.06 + 0.006 * u + 0.006 * v * v};
                // The noise is drawn anew for each channel, while the nebula adds the same amount
                // to all three.
                for (int c = 0; c < 3; ++c)
                    img.pixels[static_cast<std::size_t>(img.index(x, y) + c)] = static_cast<float>(sky[c] + nebula + noise());
            }
        }
        for (int s = 0; s < 4000; ++s) {
            // Multiplying by a prime and taking the remainder scatters the stars repeatably. Star
            // 1 lands at x = 7919 % 5990 + 5 = 1934 and y = 104729 % 3990 + 5 = 994. The margin of
            // 5 keeps the 9 × 9 stamp below inside the image without bounds checks.
            const std::int64_t cx = static_cast<std::int64_t>((s * 7919) % (kWidth - 10)) + 5;
            const std::int64_t cy = static_cast<std::int64_t>((s * 104729) % (kHeight - 10)) + 5;
            // Peaks take 17 levels from 0.05 to about 0.52; star 1 gets 0.05 + 0.5 · 14 / 17,
            // about 0.46.
            const double peak = 0.05 + 0.5 * ((s * 31) % 17) / 17.0;
            for (std::int64_t y = cy - 4; y <= cy + 4; ++y)
                for (std::int64_t x = cx - 4; x <= cx + 4; ++x) {
                    const double r2 = static_cast<double>((x - cx) * (x - cx) + (y - cy) * (y - cy));
                    // A Gaussian of sigma 1.5 (4.5 = 2 · 1.5²), added to what is there, so
                    // overlapping stars sum up.
                    for (int c = 0; c < 3; ++c)
                        img.pixels[static_cast<std::size_t>(img.index(x, y) + c)] += static_cast<float>(peak * std::exp(-r2 / 4.5));
                }
        }
        return img;
    }();
    return image;
}

const SkyBoxGrid& grid() {
    static const SkyBoxGrid g = pipelineRemover().skyBoxes(master(), CancellationToken::none);
    return g;
}

void BM_GradientSampling(benchmark::State& state) {
    const auto& image = master();
    const GradientRemover remover = pipelineRemover();
    for (auto _ : state) benchmark::DoNotOptimize(remover.skyBoxes(image, CancellationToken::none));
    // Read after the loop, so the extra sampling pass that may build the shared grid stays out of
    // the timing.
    state.counters["boxes"] = static_cast<double>(grid().boxes.size());
}
BENCHMARK(BM_GradientSampling)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-channel fit on the box levels as the removal runs it: structure search,
// quantile polynomial per channel, colour cast, boundary correction.
void BM_GradientFit(benchmark::State& state) {
    using GR = GradientRemover;
    const auto& boxes = grid().boxes;
    const std::size_t n = boxes.size();
    // The boxes are spread into parallel arrays before the timing; index k means the same box in
    // `cells`, `us`, `vs` and each channel of `medians`.
    std::vector<GR::GridCell> cells(n);
    std::vector<double> us(n), vs(n);
    GR::Channels medians(3, std::vector<double>(n));
    for (std::size_t k = 0; k < n; ++k) {
        cells[k] = boxes[k].cell;
        us[k] = boxes[k].u;
        vs[k] = boxes[k].v;
        for (int c = 0; c < 3; ++c) medians[static_cast<std::size_t>(c)][k] = boxes[k].levels[static_cast<std::size_t>(c)];
    }
    std::size_t masked = 0;
    for (auto _ : state) {
        const auto mask = GR::structureBoxes(cells, us, vs, medians, 12, 1.0);
        masked = mask.boxes.size();
        std::vector<double> su, sv;
        GR::Channels sm(3);
        for (std::size_t k = 0; k < n; ++k) {
            // The mask holds box indices. Masked boxes are left out of all the compacted arrays
            // together, so `su`, `sv` and `sm` stay aligned, but their k no longer names a grid
            // box.
            if (mask.boxes.count(static_cast<int>(k))) continue;
            su.push_back(us[k]);
            sv.push_back(vs[k]);
            for (int c = 0; c < 3; ++c) sm[static_cast<std::size_t>(c)].push_back(medians[static_cast<std::size_t>(c)][k]);
        }
        GR::Rows rows, edgeRows;
        for (std::size_t k = 0; k < su.size(); ++k) {
            rows.push_back(GR::terms(su[k], sv[k], 2));
            edgeRows.push_back(GR::boundaryTerms(su[k], sv[k]));
        }
        GR::Channels models(3);
        std::vector<double> pedestal(3);
        for (std::size_t c = 0; c < 3; ++c) {
            models[c] = GR::fitQuantile(rows, sm[c], 0.25, 8, 0);
            std::vector<double> values;
            for (std::size_t k = 0; k < su.size(); ++k) values.push_back(GR::evalPoly(models[c], su[k], sv[k]));
            // Partial ordering is enough for the middle value of the modelled sky and cheaper than
            // a full sort. With an even count it takes the upper one: of 10 values, the sixth
            // smallest.
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
            pedestal[c] = values[values.size() / 2];
        }
        // Needs the models and pedestals of all three channels, so it cannot move into the loop
        // above.
        const auto cast = GR::fitColorCast(su, sv, sm, models, pedestal, 4, 0.25, 8);
        for (std::size_t c = 0; c < 3; ++c) {
            std::vector<double> z;
            // The boundary terms are fitted to what the channel's polynomial leaves over, not to
            // the levels themselves.
            for (std::size_t k = 0; k < su.size(); ++k) z.push_back(sm[c][k] - GR::evalPoly(models[c], su[k], sv[k]));
            benchmark::DoNotOptimize(GR::fitQuantile(edgeRows, z, 0.25, 8, 1e-9));
        }
        benchmark::DoNotOptimize(cast);
    }
    state.counters["boxes"] = static_cast<double>(n);
    state.counters["objectBoxes"] = static_cast<double>(masked);
}
BENCHMARK(BM_GradientFit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Subtracting a fitted surface (degree 4 after the colour cast, with edge terms) from every pixel.
void BM_GradientApplication(benchmark::State& state) {
    const auto& image = master();
    const std::vector<float> live = image.luminance();
    // Fifteen coefficients, as many as a polynomial of degree 4 in two variables has: 1 + 2 + 3 +
    // 4 + 5.
    const std::vector<double> model{0.04, 0.012, 0.0, 0.0, 0.0, 0.008, 1e-5, -2e-5, 3e-5, 1e-5, 2e-6, -1e-6, 3e-6, 1e-6, 2e-6};
    const std::vector<double> edge{1e-4, -1e-4, 2e-4, 1e-4, 5e-5, -5e-5, 1e-4, 2e-5};
    const GradientSurface surface{{model, model, model}, {edge, edge, edge}, {0.04, 0.05, 0.06}};
    for (auto _ : state) benchmark::DoNotOptimize(surface.subtracted(image, live, CancellationToken::none));
    // Counts input bytes only: 6000 × 4000 pixels with three floats each make 288 MB an iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.pixels.size() * sizeof(float)));
}
BENCHMARK(BM_GradientApplication)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a change of sky samples costs: the whole removal with the kept grid.
void BM_GradientRefitWithGrid(benchmark::State& state) {
    const auto& image = master();
    // Copies the grid once, outside the timing.
    const std::optional<SkyBoxGrid> kept = grid();
    const GradientRemover remover = pipelineRemover();
    for (auto _ : state)
        benchmark::DoNotOptimize(remover.remove(image, {}, {}, kept, {}, CancellationToken::none));
}
BENCHMARK(BM_GradientRefitWithGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
