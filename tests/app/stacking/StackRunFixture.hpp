#pragma once
// A stacking model on a manual clock whose chime, settings and job are the test's, and the small night it
// stacks: shared by the run tests of the model and those of the review they end in.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QUndoStack>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/stacking/StackModel.hpp"
#include "tests/app/stacking/StackModelFixture.hpp"
#include "tests/app/support/SmallStackNight.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {


using testing::row;
namespace fs = std::filesystem;

/// A player that counts its plays.
struct CountingPlayer : SoundPlaying {
    int plays = 0;
    void play() override { ++plays; }
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline FrameMetadata exposure(double seconds) {
    FrameMetadata m;
    m.exposureSeconds = seconds;
    return m;
}

/// A model on a manual clock whose chime, settings and job are the test's.
struct RunFixture {
    test::TempDir dir;
    /// Kept masters wait in the data folder.
    test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
    testing::ManualClock clock;
    QUndoStack undo;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>(Settings::atPath(dir.path() / "app.json"));
    std::shared_ptr<CountingPlayer> player = std::make_shared<CountingPlayer>();
    /// When set, replaces the stack job.
    std::function<LaneTask<StackJob::Result>(const StackPlan&, StackJob::Log, StackJob::Progress, LivePictureCallback)>
        job;
    int jobsStarted = 0;
    std::unique_ptr<StackModel> model;

    RunFixture() {
        StackModel::Services services;
        services.clock = &clock;
        services.previewLoader = [](const fs::path&, const CancellationToken&) { return std::optional<StackPreview>(); };
        services.chime = StackChime{settings, player};
        services.defaults = settings;
        services.startJob = [this](const StackPlan& plan, StackJob::Log log, StackJob::Progress progress,
                                   LivePictureCallback live) {
            ++jobsStarted;
            if (job) return job(plan, std::move(log), std::move(progress), std::move(live));
            return StackJob::run(plan, model->scheduler(), std::move(log), std::move(progress), std::move(live));
        };
        model = std::make_unique<StackModel>(services);
        model->setUndoStack(&undo);
    }

    fs::path package() const { return dir.path() / "proj.velnor"; }

    /// Two lights with their exposure read (the files need not exist), stacked into `package()`.
    void twoLightsIntoTheProject() {
        std::vector<StackFrame> frames = {testing::row(dir.path() / "a.fits"), testing::row(dir.path() / "b.fits")};
        for (auto& r : frames) r.metadata = exposure(1);
        model->setFrames(frames);
        model->setOutputURL(package());
    }

    /// Waits until a run no longer waits for the project file that numbers its version.
    void waitForStart() {
        for (int i = 0; i < 6000 && model->isWaitingForHeaders(); ++i) QTest::qWait(10);
        ASSERT_FALSE(model->isWaitingForHeaders());
    }

    /// Waits until the run has ended (phase no longer running).
    void waitForEnd() {
        waitForStart();
        QSignalSpy spy(model.get(), &StackModel::phaseChanged);
        for (int i = 0; i < 600 && model->phase().isRunning(); ++i) spy.wait(1000);
        ASSERT_FALSE(model->isWaitingForHeaders());
        ASSERT_FALSE(model->phase().isRunning());
    }
};

/// Waits until the model has taken in the versions it asked the project-file worker for.
inline void waitForVersions(StackModel& model) {
    for (int i = 0; i < 500 && model.isReadingVersions(); ++i) QTest::qWait(10);
    ASSERT_FALSE(model.isReadingVersions());
}

/// Eight 256 × 256 FITS lights (30 s, shifts of a few pixels) and three biases, shared by the suite.
class StackRunControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nightDir = new test::TempDir();
        night = new test::SampleNight::Written(velnor::app::testing::writeSmallStackNight(nightDir->path() / "night"));
    }
    static void TearDownTestSuite() {
        delete night;
        delete nightDir;
    }
    /// The night's frames as rows with their exposure read.
    static std::vector<StackFrame> rows() {
        std::vector<StackFrame> out;
        for (const auto& l : night->lights) {
            StackFrame f = row(l);
            f.metadata = exposure(30);
            out.push_back(f);
        }
        for (const auto& b : night->biases) {
            StackFrame f = row(b, FrameKind::bias);
            f.metadata = exposure(0.001);
            out.push_back(f);
        }
        return out;
    }
    static inline test::TempDir* nightDir = nullptr;
    static inline test::SampleNight::Written* night = nullptr;
};

}  // namespace velnor::app
