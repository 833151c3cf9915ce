#pragma once
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QUndoStack>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/stacking/StackModel.hpp"
#include "core/Error.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/app/workspace/WorkspaceViewFixture.hpp"

namespace velnor::app::testing {

/// The frame size of the centre-area nights: 6000 × 4000 pixels.
inline constexpr std::int64_t nightWidth = 6000;
inline constexpr std::int64_t nightHeight = 4000;

/// The number in a file name such as "light3.fits" (0 without one).
inline int frameNumber(const std::filesystem::path& url) {
    int number = 0;
    for (const char c : url.stem().string())
        if (c >= '0' && c <= '9') number = number * 10 + (c - '0');
    return number;
}

/// 60 stars spread over the frame, brightest first, moved by (30 n, −20 n) for frame n.
inline std::vector<Star> nightStars(int n) {
    std::vector<Star> stars;
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    for (int i = 0; i < 60; ++i) {
        const double x = 300 + next() * 5400, y = 300 + next() * 3400;
        stars.emplace_back(x + 30.0 * n, y - 20.0 * n, 5000.0 - 50.0 * i, 3.0);
    }
    return stars;
}

/// A reduced preview picture of a night frame: a dark sky with a few stars.
inline QImage nightPicture(int n) {
    QImage image(2048, 1365, QImage::Format_RGB32);
    image.fill(QColor(28, 32, 44));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(70, 52, 90));
    painter.drawEllipse(QPointF(1024 + 10 * n, 680 - 7 * n), 420, 260);
    painter.setBrush(Qt::white);
    const double scale = 2048.0 / static_cast<double>(nightWidth);
    for (const Star& star : nightStars(n)) painter.drawEllipse(QPointF(star.x * scale, star.y * scale), 2.5, 2.5);
    return image;
}

/// A stacking model whose previews, star survey and stack job are the test's:
/// every frame previews as a 6000 × 4000 night picture (unless `noPreviews`),
/// lights measure `nightStars` (light 3 with the most stars), and a run holds
/// until it is cancelled or released, handing its live-picture callback out.
struct AreaFixture {
    test::TempDir dir;
    QUndoStack undo;
    std::shared_ptr<std::atomic<bool>> noPreviews = std::make_shared<std::atomic<bool>>(false);
    /// While set, preview loads wait.
    std::shared_ptr<std::atomic<bool>> holdPreviews = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    /// While set, star measurements wait.
    std::shared_ptr<std::atomic<bool>> holdMeasures = std::make_shared<std::atomic<bool>>(false);
    std::mutex liveMutex;
    LivePictureCallback live;
    /// When set, the run's job instead of the held one.
    std::function<LaneTask<StackJob::Result>(const StackPlan&)> job;
    std::unique_ptr<StackModel> model;

    AreaFixture() {
        StackModel::Services services;
        services.previewLoader = [none = noPreviews, hold = holdPreviews](const std::filesystem::path& url,
                                                                          const CancellationToken& token) {
            while (hold->load() && !token.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (none->load() || token.isCancelled()) return std::optional<StackPreview>();
            StackPreview preview;
            preview.url = url;
            preview.image = nightPicture(frameNumber(url));
            preview.width = nightWidth;
            preview.height = nightHeight;
            return std::optional(preview);
        };
        // The night's files are empty stand-ins: nothing here reads them.
        services.checkFrame = [](const std::filesystem::path&) { return std::optional<std::string>(); };
        services.surveyWidth = 2;
        services.measure = [hold = holdMeasures](const std::filesystem::path& url) {
            while (hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int n = frameNumber(url);
            StackModel::Measurement measurement;
            measurement.quality = quality(n == 3 ? 150 : 100, 3.0);
            measurement.stars = nightStars(n);
            return std::optional(measurement);
        };
        services.startJob = [this](const StackPlan& plan, StackJob::Log, StackJob::Progress,
                                   LivePictureCallback callback) {
            if (job) return job(plan);
            {
                const std::lock_guard lock(liveMutex);
                live = std::move(callback);
            }
            return model->scheduler().run(ComputeLane::stack, CancellationToken::none,
                                          [hold = release](const CancellationToken& token) -> StackJob::Result {
                                              while (!token.isCancelled() && !hold->load())
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                              throw CancellationError();
                                          });
        };
        model = std::make_unique<StackModel>(services);
        model->setUndoStack(&undo);
    }
    ~AreaFixture() {
        release->store(true);
        holdPreviews->store(false);
        holdMeasures->store(false);
        model.reset();
    }

    /// Light frames "light1.fits" … on disk (empty files), added as a user would.
    std::vector<std::filesystem::path> addLights(int count) {
        std::vector<std::filesystem::path> lights;
        for (int i = 1; i <= count; ++i)
            lights.push_back(touch(dir.path() / "night" / ("light" + std::to_string(i) + ".fits")));
        model->add(lights, FrameKind::light);
        return lights;
    }

    /// Waits until every light carries its surveyed quality.
    bool waitForSurvey() {
        return waitUntil([this] {
            const auto lights = model->frames(FrameKind::light);
            if (lights.empty()) return false;
            for (const auto& light : lights)
                if (!light.quality) return false;
            return !model->surveyPending();
        });
    }

    /// Waits until the reference light's preview is shown (it gives the crop frame size).
    bool waitForReferencePreview() {
        return waitUntil([this] { return model->previewIsCroppable(); });
    }

    /// Starts a run of the lights that holds until cancelled.
    /// Starts a run into a new project and waits while its version is numbered.
    void startRun() {
        model->setOutputURL(dir.path() / "M31.velnor");
        model->run();
        waitUntil([this] { return !model->isWaitingForHeaders(); });
    }

    /// Hands a live picture to the running job's callback.
    void deliverLive(LivePicture picture) {
        const std::lock_guard lock(liveMutex);
        if (live) live(std::move(picture));
    }
};

/// A live picture of the running mean of `frames` frames.
inline LivePicture stackPicture(std::int64_t sequence, std::int64_t frames) {
    LivePicture picture;
    picture.image = nightPicture(0).scaled(1024, 683);
    picture.subject = LivePicture::Stack{frames};
    picture.sequence = sequence;
    return picture;
}

}  // namespace velnor::app::testing
