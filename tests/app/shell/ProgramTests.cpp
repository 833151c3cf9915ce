/*
 * Launches the built program as a child process on Qt's offscreen platform and judges it from
 * outside, by its exit status, its recent documents and the files it makes or removes. A
 * ProgramFixture comes first in each test: it prepares the folders and the environment that
 * start() hands to the child. Because the test process uses the same config folder, recents() can
 * read what the child stored. Tests poll with waitFor() until the child has reached a known state,
 * then send it a signal and check how it ends.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/model/RecentDocuments.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/project/ProjectPackage.hpp"
#include "core/util/Settings.hpp"
#include "tests/support/BuiltPaths.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

#include <csignal>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

#ifdef VELNOR_HAS_APP_PROGRAM

namespace {

/// The program run offscreen with folders of its own.
struct ProgramFixture {
    // Declared first because the members below build their paths from it; it is also destroyed
    // last, after the variable pointing into it is restored.
    velnor::test::TempDir dir;
    // Changes the test process's own variable to the folder the child gets, so settings written
    // here reach the child and its recent documents can be read back.
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path runtime = dir / "runtime";
    // A copy, not the live environment: a test that needs another variable inserts it here before
    // calling start().
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    ProgramFixture() {
        fs::create_directories(runtime);
        // The XDG convention wants the runtime folder open to its owner alone, mode 0700.
        fs::permissions(runtime, fs::perms::owner_all);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((dir / "cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    }

    // Returns without waiting, so callers use waitForStarted() before they rely on processId().
    // The caller owns the process; QProcess kills a child still running when it is destroyed, so a
    // failed ASSERT leaves no program behind.
    std::unique_ptr<QProcess> start(const QStringList& arguments, const fs::path& folder = {}) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        if (!folder.empty()) process->setWorkingDirectory(QString::fromStdString(folder.string()));
        // The child's error output appears among the test's own, which helps when a launch fails.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QString::fromStdString(velnor::test::appProgram()), arguments);
        return process;
    }

    // Builds the settings and the list anew on each call, so a poll never asks an object made
    // before the child wrote.
    std::vector<fs::path> recents() const {
        return velnor::app::RecentDocuments(velnor::Settings()).documents();
    }

    // Tests the condition before the clock, so it is evaluated at least once. The thread sleeps
    // between tries and no event loop runs, so conditions must look at outside state such as
    // files, not at queued Qt signals.
    static bool waitFor(const std::function<bool()>& condition, int ms = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > ms) return false;
            QThread::msleep(50);
        }
        return true;
    }
};

}  // namespace

TEST(Program, OpensTheGivenFileAndHandsLaterOnesToTheRunningInstance) {
    ProgramFixture fixture;
    const fs::path m42 = fixture.dir / "M42.tiff";
    const fs::path n = fixture.dir / "N.tiff";
    const fs::path last = fixture.dir / "Last.tiff";
    // Masters that open: only opened documents become recent.
    const std::vector<float> samples(8 * 6 * 3, 0.25f);
    // 8 × 6 pixels with three values each use up the 144 samples.
    const velnor::ImageBuffer picture(8, 6, std::span<const float>(samples));
    for (const auto& file : {m42, n, last}) velnor::TIFFWriter().writeLinear32F(picture, file);
    // Names a file that exists and opens, so the program would list it as recent if it reopened it
    // beside its argument.
    velnor::Settings().set("lastMaster", last.string());

    auto first = fixture.start({QString::fromStdString(m42.string())});
    ASSERT_TRUE(first->waitForStarted());
    // A started process has not necessarily opened anything yet; the recent entry shows that the
    // document is open.
    ASSERT_TRUE(fixture.waitFor([&] { return !fixture.recents().empty(); }));
    EXPECT_EQ(fixture.recents(), std::vector<fs::path>{m42});  // the last master is not reopened

    // A second launch with a relative name hands its absolute path over and ends.
    auto second = fixture.start({QStringLiteral("N.tiff")}, fixture.dir.path());
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    // The first instance was started without this working folder, so the right path shows that the
    // name was made absolute before it was handed over.
    EXPECT_TRUE(fixture.waitFor([&] { return !fixture.recents().empty() && fixture.recents().front() == n; }));

    // SIGTERM takes the window's quit path and ends the program.
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(20000));
    // A program killed by the signal's default action would be reported as CrashExit.
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

TEST(Program, HangupAndInterruptCloseTheWindowAsTerminationDoes) {
    const std::vector<float> samples(8 * 6 * 3, 0.25f);
    const velnor::ImageBuffer picture(8, 6, std::span<const float>(samples));
    for (const int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        // A new fixture for each signal, since recents left by the previous round would end the
        // wait below at once.
        ProgramFixture fixture;
        const fs::path master = fixture.dir / "M42.tiff";
        velnor::TIFFWriter().writeLinear32F(picture, master);
        auto program = fixture.start({QString::fromStdString(master.string())});
        ASSERT_TRUE(program->waitForStarted());
        ASSERT_TRUE(fixture.waitFor([&] { return !fixture.recents().empty(); }));
        // The quit path runs (it saves the open recipe) and the program ends on its own.
        ::kill(static_cast<pid_t>(program->processId()), signal);
        ASSERT_TRUE(program->waitForFinished(20000));
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program->exitCode(), 0);
    }
}

TEST(Program, RemovesTheFrameCachesOfEndedRunsAtStart) {
    ProgramFixture fixture;
    const fs::path temporary = fixture.dir / "tmp";
    fs::create_directories(temporary);
    // Set for the child only, and before start(), so its cleanup looks in this folder and not in
    // the system's temporary one.
    fixture.environment.insert("TMPDIR", QString::fromStdString(temporary.string()));
    // 999999999 is no process number the system hands out; this test's own process runs.
    const std::string uuid = "0F7E5C4A-1B2C-4D3E-8F9A-0B1C2D3E4F5A";
    const fs::path ended = temporary / ("velnor-aligned-999999999-" + uuid);
    // Same prefix and identifier as the other folder; only the process number tells them apart.
    const fs::path running = temporary / ("velnor-aligned-" + std::to_string(::getpid()) + "-" + uuid);
    fs::create_directories(ended);
    // A file inside means the folder can't be removed as an empty one.
    velnor::test::writeFile(ended / "frame-0.f32", "left by a killed run");
    fs::create_directories(running);

    auto program = fixture.start({});
    ASSERT_TRUE(program->waitForStarted());
    EXPECT_TRUE(fixture.waitFor([&] { return !fs::exists(ended); }));
    // Checked after the other folder has gone, so the cleanup has already been at work here.
    EXPECT_TRUE(fs::exists(running));
    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    ASSERT_TRUE(program->waitForFinished(20000));
}

TEST(Program, SigtermEndsItWhileALargeProjectFileIsRead) {
    ProgramFixture fixture;
    // A project file of thousands of versions of long nights, within the bounds: read for a while.
    const velnor::ProjectPackage package(fixture.dir / "Many.velnor");
    fs::create_directories(package.mastersURL());
    {
        std::FILE* out = std::fopen(package.projectFileURL().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // The 300 names take about 12.8 kB, and 4,000 versions each repeat them, so the file comes
        // to about 51 MB.
        std::string lights;
        for (int i = 0; i < 300; ++i)
            lights += (i ? ", " : "") + std::string(R"("/home/observer/night/M31_Light_)") + std::to_string(i) + R"(.fits")";
        std::string text = R"({"versions": [)";
        for (std::uint64_t i = 1; i <= 4'000; ++i) {
            text += (i > 1 ? ", " : "") + std::string(R"({"number": )") + std::to_string(i) +
                    R"(, "record": {"lights": [)" + lights + "]}}";
        }
        text += "]}";
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
        // Closing flushes the buffered text, so the file is complete before the program starts to
        // read it.
        std::fclose(out);
    }
    auto program = fixture.start({QString::fromStdString(package.url().string())});
    ASSERT_TRUE(program->waitForStarted());
    // It listens for later launches once its signal handler is in place; a
    // signal before that, while the libraries load, is not what this tests.
    ASSERT_TRUE(fixture.waitFor([&] { return fs::exists(fixture.runtime / "velnor.socket"); }));
    // The socket shows only that the program listens; the pause gives it time to get into the
    // project file before the signal.
    QThread::msleep(1500);
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    // Waits longer than the 15 seconds allowed below, so a slow end fails with its measured time
    // and only a much slower one counts as a hang.
    ASSERT_TRUE(program->waitForFinished(30000));
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
}

#endif
