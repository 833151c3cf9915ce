// The project card's version list at 1,000 versions: the work on the window's
// thread of one frame after the list changes (the change handled, then the
// events it leaves, the window's repaint among them). CPU time is the window's
// thread's own; real time also counts waiting for a core. Runs on a QApplication of its own, on the
// offscreen platform unless another is set.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>
#include <QThreadPool>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/stacking/StackModel.hpp"
#include "app/workspace/StackOutputCard.hpp"
#include "core/project/ProjectPackage.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;

constexpr int versionCount = 1000;

/// A version's record about as large as a 29 MB project file holds: 400 lights and 20 left out.
StackRecord record(int number) {
    StackRecord r;
    r.alignedCount = 380;
    for (int i = 0; i < 400; ++i)
        r.lights.push_back("/data/nights/2026-12-14/M31/Light_20261214-2215" + std::to_string(number) + "_120s_" +
                           std::to_string(i) + ".fits");
    r.excludedLights = std::vector<std::string>(20, "/data/nights/2026-12-14/M31/Light_cloudy_120s.fits");
    r.stackedAt = IsoDate::parse("2026-12-14T22:00:00Z").value() + std::chrono::minutes(number);
    r.masterWidth = 6000;
    r.masterHeight = 4000;
    return r;
}

/// The card in a column as tall as a window's, over a model with the project's
/// package and its last version loaded; every master file exists.
struct Column {
    test::TempDir dir;
    ProjectPackage package{dir.path() / "M31.velnor"};
    std::vector<ProjectVersion> versions;
    StackModel model;
    QScrollArea area;
    StackOutputCard* card = nullptr;

    Column() {
        fs::create_directories(package.mastersURL());
        for (int n = 1; n <= versionCount + 1; ++n) {
            if (n <= versionCount) versions.emplace_back(n, record(n), std::nullopt);
            test::writeFile(package.masterURL(n), std::string(static_cast<std::size_t>(n), 'x'));
        }
        model.setLoadedPackage(package);
        model.setLoadedRecordMaster(package.masterURL(versionCount));
        model.setOutputURL(package.url());
        card = new StackOutputCard(model, [] {});
        area.setWidget(card);
        area.setWidgetResizable(true);
        area.resize(320, 900);
        area.show();
        settle();
    }
    /// Lets the worker's answers in and paints them, untimed.
    void settle() {
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        benchmark::DoNotOptimize(area.grab());
    }
    /// One frame: the events the change left, the window's repaint among them.
    void frame() { QApplication::processEvents(); }
};

using VersionList = std::vector<ProjectVersion>;
using Make = std::function<VersionList(const VersionList& versions)>;

/// Times the frame in which the column's list turns from what `before` makes
/// of the project's 1,000 versions into what `after` makes of them.
void frameAfterChange(benchmark::State& state, const Make& before, const Make& after) {
    Column column;
    for (auto _ : state) {
        state.PauseTiming();
        column.model.setVersions(before(column.versions));
        column.settle();
        VersionList changed = after(column.versions);
        state.ResumeTiming();
        column.model.setVersions(std::move(changed));
        column.frame();
    }
}

VersionList none(const VersionList&) { return {}; }
VersionList all(const VersionList& versions) { return versions; }

/// The list of 1,000 versions arrives (a project opened).
void BM_VersionListOpen(benchmark::State& state) { frameAfterChange(state, none, all); }
BENCHMARK(BM_VersionListOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// A stack adds version 1,001 to 1,000.
void BM_VersionListAddOne(benchmark::State& state) {
    frameAfterChange(state, all, [](const VersionList& versions) {
        VersionList more = versions;
        more.emplace_back(versionCount + 1, record(versionCount + 1), std::nullopt);
        return more;
    });
}
BENCHMARK(BM_VersionListAddOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// Version 500 of 1,000 is deleted: the list read back after the removal arrives.
void BM_VersionListDeleteOne(benchmark::State& state) {
    frameAfterChange(state, all, [](const VersionList& versions) {
        VersionList fewer = versions;
        fewer.erase(fewer.begin() + versionCount / 2);
        return fewer;
    });
}
BENCHMARK(BM_VersionListDeleteOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace velnor::app

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
