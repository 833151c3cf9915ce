// What the application benchmarks share: the Qt application they run in, a
// synthetic linear master to open, and a wait on the model's event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"

namespace velnor::app::bench {

inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "velnor-bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* made = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return made ? *made : *QCoreApplication::instance();
}

/// A 3:2 master of about `megapixels` million pixels: 6000 x 4000 for 24.
inline std::pair<std::int64_t, std::int64_t> masterSize(std::int64_t megapixels) {
    const auto width = static_cast<std::int64_t>(std::lround(std::sqrt(static_cast<double>(megapixels) * 1.5e6)));
    return {width, static_cast<std::int64_t>(std::lround(static_cast<double>(width) / 1.5))};
}

/// Writes a linear master of about `megapixels` million pixels: a sky rising
/// by `acrossSlope` across the frame and by `downSlope` down it, noise, and
/// about 2000 stars on 24 MP, as many per pixel on a smaller master.
inline void writeSyntheticMaster(const std::filesystem::path& master, std::int64_t megapixels, float acrossSlope,
                                 float downSlope = 0.03f) {
    const auto [width, height] = masterSize(megapixels);
    ImageBuffer image(width, height);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.pixels[image.index(x, y) + c] = 0.05f + acrossSlope * static_cast<float>(x) / width +
                                                      downSlope * static_cast<float>(y) / height + noise(random);
    std::uniform_int_distribution<std::int64_t> across(10, width - 10), down(10, height - 10);
    for (std::int64_t s = 0, stars = std::max<std::int64_t>(1, width * height / 12'000); s < stars; ++s) {
        const std::int64_t cx = across(random), cy = down(random);
        for (std::int64_t dy = -2; dy <= 2; ++dy)
            for (std::int64_t dx = -2; dx <= 2; ++dx)
                for (int c = 0; c < 3; ++c)
                    image.pixels[image.index(cx + dx, cy + dy) + c] += 0.4f / static_cast<float>(1 + dx * dx + dy * dy);
    }
    TIFFWriter().writeLinear32F(image, master);
}

/// Runs the event loop until `done` holds; throws after `limitMilliseconds`.
/// The main thread sleeps until an event comes (a 20 ms tick at the latest),
/// so the waiting takes no core from the work being measured.
template <class Condition>
void runUntil(Condition done, qint64 limitMilliseconds) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(20);
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (timer.elapsed() > limitMilliseconds) throw std::runtime_error("the window model did not settle");
    }
}

}  // namespace velnor::app::bench
