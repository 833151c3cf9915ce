// Milliseconds per preview render of a 2048×1365 proxy: the OpenGL renderer
// against the CPU proxy path. Run under a display (xvfb-run) for the OpenGL case;
// without OpenGL that case is skipped.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <memory>
#include <optional>

#include "app/pipeline/MetalPreviewRenderer.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/stretch/PreviewReadout.hpp"
#include "tests/core/stretch/StretchTestImages.hpp"

using namespace velnor;

namespace {

// The one input of both benchmarks, so that the CPU and the OpenGL path work on the same pixels,
// recipe and statistics.
struct Proxy {
    ImageBuffer image = test::starFreeSky(2048, 1365, 0.020, 0.025, 0.018, 0.001, 5);
    Recipe recipe;
    PostStackStatistics statistics;

    Proxy() {
        recipe.stretchMode = StretchMode::ghs;
        recipe.saturation = 0.3;
        recipe.floorLift = 0.02;
        const StretchLayers layers{image, image, false};
        // Comes after the recipe's fields are set, because the collection reads the recipe: a
        // value changed later would leave statistics that do not match it.
        statistics.ghs = PostStackStatistics::collectGHS(layers, recipe, CancellationToken::none);
    }
};

// Made on the first call, which both benchmarks do before their timed loop, so neither the sky nor
// its statistics are timed.
Proxy& proxy() {
    static Proxy made;
    return made;
}

void cpuPreview(benchmark::State& state) {
    Proxy& p = proxy();
    for (auto _ : state) {
        std::vector<float> picture =
            PostStackPipeline::compose(p.image, nullptr, p.recipe, p.statistics, 2, StretchEvaluation::proxy).combined;
        // One block of bins per channel, one after the other. The picture is interleaved, so i % 3
        // is the channel: sample 4 belongs to channel 1 and is counted in the block that starts at
        // histogramBins.
        std::vector<int> histogram(3 * PreviewReadout::histogramBins);
        for (std::size_t i = 0; i < picture.size(); ++i)
            ++histogram[(i % 3) * PreviewReadout::histogramBins +
                        static_cast<std::size_t>(PreviewReadout::histogramBin(picture[i]))];
        DisplayPicture8 display =
            DisplayImage::displayImage(picture, p.image.width, p.image.height, DisplayColorSpace::sRGB, Parallelism::half);
        benchmark::DoNotOptimize(display.bytes.data());
    }
    // The rate flag divides by the elapsed seconds and the invert flag turns the result over,
    // which leaves milliseconds per iteration. With 100 iterations in 2 s: 0.1 / 2 = 0.05,
    // inverted 20 ms.
    state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(cpuPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void gpuPreview(benchmark::State& state) {
    Proxy& p = proxy();
    // Optional because the constructor may throw. It is filled inside the try block, and a failure
    // is reported as a skipped benchmark before the loop starts.
    std::optional<app::MetalPreviewRenderer> renderer;
    try {
        renderer.emplace();
    } catch (const app::MetalPreviewRenderer::Failure& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    // The upload and the description are made once outside the loop, so the time covers rendering
    // alone.
    const app::MetalPreviewRenderer::Input input = renderer->upload(p.image);
    const PreviewRenderDescription description(p.recipe, p.statistics, false, 2);
    for (auto _ : state) {
        app::MetalPreviewRenderer::Frame frame = renderer->render(input, nullptr, description, false);
        benchmark::DoNotOptimize(frame.image.constBits());
    }
    state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(gpuPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The application object comes first, since Qt's window and OpenGL classes need one, and the
// surface is prepared before any benchmark makes a renderer.
int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    app::MetalPreviewRenderer::prepareSurface();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
