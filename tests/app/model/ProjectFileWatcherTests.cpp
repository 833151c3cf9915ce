/*
 * Tests the project file watcher against real files in a temporary folder, mostly with a clock
 * that moves by hand. A change on disk reaches the watcher through the event loop in real time,
 * while the settle wait runs on the clock handed to it. The tests therefore first wait until the
 * watcher reports that it is settling, then advance the manual clock and count callbacks. A final
 * test repeats the replacement on the system clock, where both run in real time.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/model/ProjectFileWatcher.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::app::Clock;
using velnor::app::ProjectFileWatcher;
using velnor::app::testing::ManualClock;
using namespace std::chrono_literals;

using velnor::app::testing::replaceFile;
using velnor::app::testing::waitUntil;

namespace {

// Member order matters: the path is built from the temporary folder, so the folder has to be
// declared first.
struct WatchedPackage {
    velnor::test::TempDir dir;
    fs::path file = dir / "M31.velnor" / "project.json";
    ManualClock clock;
    int calls = 0;

    // The parent folder is created even without the file, because a watcher can be made for a
    // missing file but not for a missing folder.
    WatchedPackage(bool withFile = true) {
        fs::create_directories(file.parent_path());
        if (withFile) velnor::test::writeFile(file, "{}");
    }
    // The callback captures this object, so the package must outlive the watcher. The tests
    // declare the package first, which destroys the watcher before it.
    std::unique_ptr<ProjectFileWatcher> watch(Clock& on) {
        return ProjectFileWatcher::make(file, on, [this] { ++calls; });
    }
};

}  // namespace

TEST(ProjectFileWatcher, AReplacementByRenameCallsBackOnceAfterItSettlesAndIsWatchedAgain) {
    WatchedPackage package;
    auto watcher = package.watch(package.clock);
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->watchesFile());

    replaceFile(package.file, R"({"versions": []})");
    // Advancing before the change is noticed would spend the time before the settle wait had
    // begun.
    ASSERT_TRUE(waitUntil([&] { return watcher->isSettling(); }));
    package.clock.advance(199ms);
    EXPECT_EQ(package.calls, 0);
    package.clock.advance(1ms);
    EXPECT_EQ(package.calls, 1);
    EXPECT_FALSE(watcher->isSettling());
    EXPECT_TRUE(watcher->watchesFile());

    // The new file is watched: a write in place is noticed too.
    {
        std::ofstream out(package.file, std::ios::app);
        out << " ";
    }
    ASSERT_TRUE(waitUntil([&] { return watcher->isSettling(); }));
    package.clock.advance(200ms);
    EXPECT_EQ(package.calls, 2);
}

TEST(ProjectFileWatcher, ABurstOfWritesGivesOneCallback) {
    WatchedPackage package;
    auto watcher = package.watch(package.clock);
    ASSERT_TRUE(watcher);
    // Each real pause lets the change notification arrive before the manual clock moves on by 20
    // ms.
    for (int i = 0; i < 5; ++i) {
        replaceFile(package.file, "{\"n\": " + std::to_string(i) + "}");
        QTest::qWait(20);
        package.clock.advance(20ms);  // five writes within 0.1 s
    }
    ASSERT_TRUE(waitUntil([&] { return watcher->isSettling(); }));
    package.clock.advance(150ms);  // each write restarted the wait
    // The clock now stands at 5 × 20 + 150 = 250 ms. A wait counted from the first write would
    // have ended near 200, but the last write came at 80, so its wait ends between 280 and 300,
    // depending on when it was noticed.
    EXPECT_EQ(package.calls, 0);
    package.clock.advance(50ms);
    EXPECT_EQ(package.calls, 1);
    QTest::qWait(100);
    package.clock.advance(1s);
    EXPECT_EQ(package.calls, 1);
}

TEST(ProjectFileWatcher, StopEndsASettleInProgressAndEveryLaterChange) {
    WatchedPackage package;
    auto watcher = package.watch(package.clock);
    ASSERT_TRUE(watcher);
    replaceFile(package.file, "{}");
    ASSERT_TRUE(waitUntil([&] { return watcher->isSettling(); }));
    watcher->stop();
    package.clock.advance(1s);
    replaceFile(package.file, "{ }");
    QTest::qWait(100);
    package.clock.advance(1s);
    // Covers both halves: the wait that was running when stop was called and the replacement made
    // afterwards.
    EXPECT_EQ(package.calls, 0);
    EXPECT_FALSE(watcher->isSettling());
}

TEST(ProjectFileWatcher, AMissingFileIsWatchedOnceItAppearsAndAMissingFolderMakesNoWatcher) {
    WatchedPackage package(false);
    auto watcher = package.watch(package.clock);
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(watcher->watchesFile());
    replaceFile(package.file, "{}");
    ASSERT_TRUE(waitUntil([&] { return watcher->isSettling(); }));
    package.clock.advance(200ms);
    EXPECT_EQ(package.calls, 1);
    EXPECT_TRUE(watcher->watchesFile());

    EXPECT_FALSE(ProjectFileWatcher::make(package.dir / "gone.velnor" / "project.json", package.clock, [] {}));
}

TEST(ProjectFileWatcher, OnTheSystemClockAReplacementCallsBackOnceItSettled) {
    WatchedPackage package;
    auto watcher = package.watch(Clock::system());
    ASSERT_TRUE(watcher);
    QElapsedTimer timer;
    timer.start();
    replaceFile(package.file, R"({"versions": []})");
    ASSERT_TRUE(waitUntil([&] { return package.calls == 1; }));
    // The timer starts before the replacement, so the elapsed time includes the whole 200 ms wait;
    // the bound leaves 10 ms for timer inaccuracy.
    EXPECT_GE(timer.elapsed(), 190);
    QTest::qWait(400);
    EXPECT_EQ(package.calls, 1);
}
