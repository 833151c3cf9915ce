// The export of a developed 24-megapixel picture with star layers: the render
// (statistics, stretch, star light, cosmetics, file pictures) apart from the
// writing of the TIFF with its side files, the PNG and the JPEG.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "core/develop/PostStackPipeline.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Being 64-bit, these keep the pixel counts below out of int arithmetic. The nebula's centre in
// layers() is written as 3000 and 2000, so it must follow any change here.
constexpr std::int64_t renderWidth = 6000;
constexpr std::int64_t renderHeight = 4000;

PostStackPipeline pipeline() {
    return PostStackPipeline(std::nullopt,
                             ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                           std::nullopt, std::nullopt, std::nullopt),
                             {});
}

// Starless sky with a nebula, two thousand stars in the star layer, and their sum.
const PostStackPipeline::Layers& layers() {
    // Built on the first call and then shared by the render and write benchmarks. The callers
    // fetch it before their timed loops, so its cost is not measured.
    static const PostStackPipeline::Layers value = [] {
        ImageBuffer base(renderWidth, renderHeight), stars(renderWidth, renderHeight);
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        for (std::int64_t y = 0; y < renderHeight; ++y)
            for (std::int64_t x = 0; x < renderWidth; ++x) {
                const double dx = x - 3000.0, dy = y - 2000.0;
                // A round glow of 0.02 at the centre that falls to 1/e of that about 1,414 pixels
                // out.
                const double nebula = 0.02 * std::exp(-(dx * dx + dy * dy) / 2e6);
                const std::int64_t i = base.index(x, y);
                // Each channel has its own sky level, share of the nebula and noise draw. At the
                // centre, before noise, red is 0.040, green 0.035 and blue 0.032.
                base.pixels[i] = static_cast<float>(0.020 + nebula) + noise(random);
                base.pixels[i + 1] = static_cast<float>(0.025 + 0.5 * nebula) + noise(random);
                base.pixels[i + 2] = static_cast<float>(0.018 + 0.7 * nebula) + noise(random);
            }
        // The margin of 8 must stay larger than the stamp's reach of 6 below, because the star
        // loops write without a bounds check. A centre just under 5992 reaches column 5997 at
        // most.
        std::uniform_real_distribution<double> px(8, renderWidth - 8), py(8, renderHeight - 8), peak(0.02, 0.9);
        for (int s = 0; s < 2000; ++s) {
            const double cx = px(random), cy = py(random), p = peak(random);
            for (std::int64_t y = static_cast<std::int64_t>(cy) - 6; y <= static_cast<std::int64_t>(cy) + 6; ++y)
                for (std::int64_t x = static_cast<std::int64_t>(cx) - 6; x <= static_cast<std::int64_t>(cx) + 6; ++x) {
                    // At 6 pixels from the centre along a row the star has dropped to exp(-12) of
                    // its peak, so cutting it off at the 13 × 13 stamp leaves no visible edge.
                    const float v = static_cast<float>(p * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 3.0));
                    const std::int64_t i = stars.index(x, y);
                    // Added rather than assigned, so overlapping stars sum up.
                    stars.pixels[i] += v;
                    stars.pixels[i + 1] += 0.9f * v;
                    stars.pixels[i + 2] += 0.8f * v;
                }
        }
        // The sum has to be finished before base and stars are moved into the result below.
        ImageBuffer whole = base;
        for (std::size_t i = 0; i < whole.pixels.size(); ++i) whole.pixels[i] += stars.pixels[i];
        return PostStackPipeline::Layers(std::move(base), std::move(stars), std::move(whole));
    }();
    return value;
}

// The flag switches defringe, dehalo and the colour smoothing together; all other settings stay
// the same, so the two render runs differ only in these.
Recipe recipe(bool starCosmetics) {
    Recipe r;
    r.starless = true;
    r.starRendering = StarRendering::scene;
    r.starStretch = 0.8;
    r.saturation = 0.4;
    r.removeGreen = 0.5;
    r.shadowTintRed = 2;
    r.floorLift = 0.02;
    r.defringe = starCosmetics;
    r.dehalo = starCosmetics;
    r.smoothColorRadius = starCosmetics ? 2 : 0;
    return r;
}

void BM_RenderExport(benchmark::State& state) {
    const auto& l = layers();
    const Recipe r = recipe(state.range(0) != 0);
    const PostStackPipeline p = pipeline();
    for (auto _ : state) benchmark::DoNotOptimize(p.render(l, r));
    state.SetItemsProcessed(state.iterations() * renderWidth * renderHeight);
}
BENCHMARK(BM_RenderExport)->ArgName("starCosmetics")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rendered once, without the star cosmetics, so the three writers export the same picture and none
// of them times the render.
const PostStackPipeline::Rendered& rendered() {
    static const PostStackPipeline::Rendered value = pipeline().render(layers(), recipe(false));
    return value;
}

void writeBench(benchmark::State& state, const char* name) {
    const auto& picture = rendered();
    // The process id in the name keeps two runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("velnor-render-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const PostStackPipeline p = pipeline();
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the size of one export, side files included,
        // and not the sum over passes.
        bytes = 0;
        for (const fs::path& file : p.write(picture, dir / name)) bytes += fs::file_size(file);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    // Removed after the loop, so the clean-up is not timed.
    fs::remove_all(dir);
}

// The three writers differ only in the file name they pass on, whose extension is what tells the
// formats apart.
void BM_WriteLayeredTIFF(benchmark::State& state) { writeBench(state, "out.tif"); }
void BM_WritePNG(benchmark::State& state) { writeBench(state, "out.png"); }
void BM_WriteJPEG(benchmark::State& state) { writeBench(state, "out.jpg"); }
// Two fixed passes by wall clock, which also counts time spent waiting for the disk.
BENCHMARK(BM_WriteLayeredTIFF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WritePNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WriteJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace velnor
