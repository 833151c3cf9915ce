#include "app/shell/AppMain.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/model/AppModel.hpp"
#include "app/pipeline/MetalPreviewRenderer.hpp"
#include "app/settings/SettingsView.hpp"
#include "app/ground/AgentSkillInstaller.hpp"
#include "app/kit/AppAppearance.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/CrashReports.hpp"
#include "app/shell/LaunchStats.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/shell/SingleInstance.hpp"
#include "app/shell/UpdateChecker.hpp"
#include "core/stars/FrameCacheLocation.hpp"
#include "core/util/Settings.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    // Only async-signal-safe calls here; the main loop reads the byte. The
    // interrupted code may be about to look at errno, which write() can change.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

/// The first file named on the command line, made absolute.
std::optional<fs::path> firstFile(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.startsWith(QLatin1Char('-'))) continue;
        std::error_code error;
        fs::path path = fs::absolute(fs::path(argument.toStdString()), error);
        if (error) continue;
        return path.lexically_normal();
    }
    return std::nullopt;
}

}  // namespace

int appMain(int argc, char** argv) {
    // SIGTERM, SIGINT and SIGHUP take the path of closing the window, which
    // saves the open recipe and removes the frame caches. The handler goes
    // in first, so a signal that arrives while the program is still starting
    // waits in the pipe until the window can close, instead of killing it.
    const bool signalPipeOpen = ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (signalPipeOpen) {
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        // A window started under nohup keeps ignoring the closed terminal.
        struct sigaction hangup {};
        if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
    }

    // Each switches on only when this build names its service.
    CrashReports::start();
    LaunchStats::start();

    QApplication application(argc, argv);
    MetalPreviewRenderer::prepareSurface();
    QApplication::setApplicationName(QStringLiteral("Velnor"));
    QApplication::setOrganizationName(QStringLiteral("Velnor"));
    QApplication::setDesktopFileName(QStringLiteral("velnor"));

    const auto launchFile = firstFile(QApplication::arguments());
    SingleInstance instance;
    if (instance.sendToRunning(launchFile)) return 0;
    instance.listen();

    AppDelegate delegate;
    delegate.terminate = [] { QCoreApplication::quit(); };
    AppAppearance::applyStored(application);
    if (launchFile) delegate.openFiles({*launchFile});

    // Renews the agents' copies of the skill that are outdated; touches no model.
    std::thread([] {
        try {
            AgentSkillInstaller::bundled().updateInstalled();
        } catch (...) {
        }
    }).detach();
    // Frame caches that killed stacks of either program left behind go now,
    // not when some later stack happens to cache on disk.
    std::thread([] {
        try {
            (void)FrameCacheLocation::removeStaleCaches(
                FrameCacheLocation::configuredPath(Settings(FrameCacheLocation::defaultsDomain)));
        } catch (...) {
        }
    }).detach();
    UpdateChecker updater(UpdateChecker::Parts::standard());

    AppModel model;
    MainWindow window(model, delegate);
    window.setUpdater(updater);
    window.openSettings = [&model, &updater, &window] { SettingsWindow::open(model, updater, &window); };
    instance.onMessage = [&delegate, &window](const fs::path& path) {
        if (!path.empty()) delegate.openFiles({path});
        window.show();
        window.raise();
        window.activateWindow();
    };

    if (signalPipeOpen) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char drained[16];
            while (::read(signalPipe[0], drained, sizeof drained) > 0) {
            }
            window.quitNonInteractive = true;
            window.close();
        });
    }

    window.show();
    updater.checkAtLaunch();
    return QApplication::exec();
}

}  // namespace velnor::app
