#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "app/stacking/LivePictureRenderer.hpp"

namespace velnor::app {
namespace {

constexpr std::int64_t frameWidth = 6000;
constexpr std::int64_t frameHeight = 4000;

const ImageBuffer& frame24MP() {
    static const ImageBuffer frame = [] {
        ImageBuffer image(frameWidth, frameHeight);
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = 100.0F + static_cast<float>((i * 2654435761U) % 97);
        return image;
    }();
    return frame;
}

/// A clock that jumps ahead by a minute on every reading, so no work is ever
/// spaced out or dropped, and never sleeps.
LivePictureClock jumpingClock() {
    auto time = std::make_shared<std::atomic<std::int64_t>>(0);
    return {[time] { return LivePictureClock::TimePoint(std::chrono::seconds(time->fetch_add(60))); },
            [](std::chrono::nanoseconds) {}};
}

/// `show()` of a 24 MP light frame: the caller's cost (reduction to 2048 pixels and
/// the hand-over); the picture is built after the timed part.
void BM_LivePictureShow(benchmark::State& state) {
    const ImageBuffer& frame = frame24MP();
    const std::vector<Star> stars(200, Star{1000, 1000, 1});
    LivePictureRenderer renderer([](LivePicture) {}, {}, jumpingClock());
    for (auto _ : state) {
        renderer.show(frame, "light.fits", stars);
        state.PauseTiming();
        renderer.finish();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LivePictureShow)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One aligned 24 MP frame added and one build pass of the stack picture
/// (mean, stretch, 8-bit sRGB picture) until it is delivered.
void BM_LivePictureAddAndBuildPass(benchmark::State& state) {
    const ImageBuffer& frame = frame24MP();
    AlignedFrames::Footprint footprint;
    footprint.sourceWidth = frameWidth;
    footprint.sourceHeight = frameHeight;
    LivePictureRenderer renderer([](LivePicture) {}, {}, jumpingClock());
    for (auto _ : state) {
        renderer.add(frame, footprint);
        renderer.finish();
    }
}
BENCHMARK(BM_LivePictureAddAndBuildPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor::app
