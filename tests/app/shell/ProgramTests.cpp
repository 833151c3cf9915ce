#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <filesystem>
#include <functional>

#include "app/model/RecentDocuments.hpp"
#include "core/util/Settings.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

#include <csignal>

namespace fs = std::filesystem;

#ifdef VELNOR_APP_PROGRAM

namespace {

/// The program run offscreen with folders of its own.
struct ProgramFixture {
    velnor::test::TempDir dir;
    velnor::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path runtime = dir / "runtime";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    ProgramFixture() {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((dir / "cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    }

    std::unique_ptr<QProcess> start(const QStringList& arguments, const fs::path& folder = {}) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        if (!folder.empty()) process->setWorkingDirectory(QString::fromStdString(folder.string()));
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(VELNOR_APP_PROGRAM), arguments);
        return process;
    }

    std::vector<fs::path> recents() const {
        return velnor::app::RecentDocuments(velnor::Settings()).documents();
    }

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
    for (const auto& file : {m42, n, last}) velnor::test::writeFile(file, "not a picture");
    velnor::Settings().set("lastMaster", last.string());

    auto first = fixture.start({QString::fromStdString(m42.string())});
    ASSERT_TRUE(first->waitForStarted());
    ASSERT_TRUE(fixture.waitFor([&] { return !fixture.recents().empty(); }));
    EXPECT_EQ(fixture.recents(), std::vector<fs::path>{m42});  // the last master is not reopened

    // A second launch with a relative name hands its absolute path over and ends.
    auto second = fixture.start({QStringLiteral("N.tiff")}, fixture.dir.path());
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(fixture.waitFor([&] { return !fixture.recents().empty() && fixture.recents().front() == n; }));

    // SIGTERM takes the window's quit path and ends the program.
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

#endif
