// Star detection on a full 24-megapixel frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/image/ImageBuffer.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/StarDefinition.hpp"
#include "core/stars/StarDetector.hpp"

namespace {

using velnor::ImageBuffer;

// 6000 x 4000 sky (0.05, noise 0.002) with 3000 Gaussian stars of FWHM 3.
const ImageBuffer& field24MP() {
    // Built on the first call and kept for the life of the process, so the three benchmarks below
    // share one image. It is handed out as const: a benchmark that needs other pixels has to copy
    // it first.
    static const ImageBuffer image = [] {
        const std::int64_t w = 6000, h = 4000;
        ImageBuffer img(w, h);
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (float& v : img.pixels) v = 0.05f + noise(rng);
        // Centres stay at least 5 pixels inside the frame, while a star is drawn up to 7 pixels
        // out, so patches can cross the border.
        std::uniform_real_distribution<double> ux(5, w - 5), uy(5, h - 5), brightness(0, 1);
        // For a Gaussian, FWHM is about 2.3548 sigma, so a FWHM of 3 pixels gives a sigma of about
        // 1.27.
        const double sigma = 3.0 / 2.3548;
        for (int k = 0; k < 3000; ++k) {
            const double x = ux(rng), y = uy(rng);
            // Peaks spread evenly in logarithm from 0.02 to 0.8, which makes faint stars common: a
            // draw of 0.5 gives 0.02 × √40, about 0.126.
            const double peak = 0.02 * std::pow(40.0, brightness(rng));
            for (std::int64_t py = std::int64_t(y) - 7; py <= std::int64_t(y) + 7; ++py)
                for (std::int64_t px = std::int64_t(x) - 7; px <= std::int64_t(x) + 7; ++px) {
                    // A star at x = 5.3 starts its patch at column -2; without this check the
                    // index would leave its row or the buffer.
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
                    const float v = float(peak * std::exp(-d2 / (2 * sigma * sigma)));
                    for (int c = 0; c < 3; ++c) img.pixels[std::size_t(img.index(px, py) + c)] += v;
                }
        }
        return img;
    }();
    return image;
}

void BM_StarDetection24MP(benchmark::State& state) {
    const ImageBuffer& image = field24MP();
    const velnor::StarDetector detector(5.0, 2000, 2, 400, state.range(0) != 0);
    std::int64_t detected = 0;
    for (auto _ : state) {
        auto result = detector.analyze(image, velnor::CancellationToken::none);
        detected = result.detected;
        benchmark::DoNotOptimize(result);
    }
    state.counters["stars"] = double(detected);
    state.counters["MP/s"] = benchmark::Counter(double(image.pixelCount()) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StarDetection24MP)->Arg(0)->Arg(1)->ArgName("robustNoise")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameQualityMeasure24MP(benchmark::State& state) {
    const ImageBuffer& image = field24MP();
    // Detection runs once before the loop, so only the quality measurement is timed.
    const auto found = velnor::StarDetector(5.0, 2000, 2, 400).analyze(image, velnor::CancellationToken::none);
    for (auto _ : state) {
        auto q = velnor::FrameQuality::measure(found.stars, found.background, found.detected, image);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_FrameQualityMeasure24MP)->Unit(benchmark::kMillisecond);


// The plateau protection of star definition on the same field with its
// brightest stars clipped flat, as a saturated sensor leaves them.
void BM_StarDefinitionPlateauKeep24MP(benchmark::State& state) {
    static const ImageBuffer clipped = [] {
        ImageBuffer img = field24MP();
        // With the sky at 0.05, a star needs a peak above about 0.25 to be clipped, which is a
        // draw above roughly 0.68, or nearly a third of the stars. The shared field stays as it
        // was, since this works on a copy.
        for (float& v : img.pixels) v = std::min(v, 0.3f);
        return img;
    }();
    const velnor::StarDefinition definition;
    for (auto _ : state) {
        auto keep = definition.plateauKeep(clipped);
        if (!keep) state.SkipWithError("no flat-topped stars in the field");
        benchmark::DoNotOptimize(keep);
    }
}
BENCHMARK(BM_StarDefinitionPlateauKeep24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
