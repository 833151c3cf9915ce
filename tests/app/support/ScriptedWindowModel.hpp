#pragma once
#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/model/AppModel.hpp"
#include "core/util/Settings.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app::testing {

/// Opens `url` and waits until the project file that opening it reads (for a
/// project package or a version master) has been read: the open proper has then begun.
inline void openRead(AppModel& model, const std::filesystem::path& url) {
    model.open(url);
    ASSERT_TRUE(waitUntil([&] { return !model.isReadingProjectFile(); }));
}

/// What a window model on the scripted pipeline and a manual clock needs: a
/// temporary folder of its own holding the configuration folder and the
/// settings file. Fixtures build on it, set up what the model reads when it is
/// made, then make it with `makeModel()`.
struct ScriptedWindowModel {
    velnor::test::TempDir dir;
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ManualClock clock;
    std::shared_ptr<FakePipelineController> fake = std::make_shared<FakePipelineController>();
    Settings settings = Settings::atPath(dir / "app.json");
    std::unique_ptr<AppModel> model;

    /// A model on this pipeline, clock and settings.
    std::unique_ptr<AppModel> makeModel() {
        AppModel::Services services;
        services.pipeline = fake;
        services.clock = &clock;
        services.settings = settings;
        return std::make_unique<AppModel>(services);
    }

    /// Lets queued calls and their answers run, `rounds` times over.
    static void settle(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
    }

    /// Opens a document and lets its first run land.
    void openAndLand(const std::filesystem::path& url) {
        using namespace std::chrono_literals;
        openRead(*model, url);
        ASSERT_TRUE(waitUntil([&] { return model->phase().kind != AppModel::Phase::Kind::loading; }));
        settle();
        clock.advance(1s);
        settle();
        ASSERT_EQ(model->phase(), AppModel::Phase::ready());
    }

    /// Scripts a development whose published picture is `width` × `height`
    /// and whose fit render is `fit`, a 1/`factor` copy of it.
    void scriptPicture(std::int64_t width, std::int64_t height, QImage fit, std::int64_t factor = 4,
                       std::int64_t snapshot = 0) {
        fake->imageSizes.setFallback(PipelineService::Size{width, height});
        PipelineService::FitRender render;
        render.image = std::move(fit);
        render.proxyFactor = factor;
        render.snapshot = snapshot;
        render.layerWidth = width;
        render.layerHeight = height;
        fake->fitRenders.setFallback(render);
    }
};

}  // namespace velnor::app::testing
