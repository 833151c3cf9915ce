// A project folder swapped for a link while a run writes a version into it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/project/ProjectPackage.hpp"
#include "tests/cli/ProgramRunner.hpp"
#include "tests/support/FolderSwap.hpp"
#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

/// Waits until a file whose name starts with `prefix` is created in the
/// watched folder; false when the program ended first or time ran out.
bool createdIn(int watch, pid_t program, const std::string& prefix) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                return false;
            continue;
        }
        alignas(inotify_event) char events[4096];
        const ssize_t length = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

TEST(ProjectFolderSwap, ARunWritesNothingOutsideItsProjectAndSaysItsFolderMoved) {
    test::TempDir home("velnor-cli-swap");
    const fs::path dir = fs::canonical(home.path());
    test::SampleNight::Parameters parameters;
    parameters.width = 512;
    parameters.height = 384;
    parameters.lights = 4;
    parameters.darks = parameters.flats = parameters.biases = 0;
    parameters.starCount = 60;
    parameters.defects = {};
    parameters.seed = 7;
    const auto night = test::SampleNight(parameters).write(dir / "night");

    const ProjectPackage project(dir / "P.velnor");
    fs::create_directories(project.mastersURL());
    fs::create_directories(project.previewsURL());
    test::writeFile(project.previewURL(5), "the window's picture of an earlier master");
    const ProjectPackage other(dir / "other.velnor");
    fs::create_directories(other.mastersURL());
    fs::create_directories(other.previewsURL());
    test::writeFile(other.masterURL(5), "the other project's master");
    test::writeFile(other.mastersURL() / "v5.preview.tiff", "the other project's preview");
    test::writeFile(other.previewURL(5), "the other project's stored preview");
    const auto before = test::folderSnapshot(other.url());
    std::vector<std::string> args;
    for (const auto& light : night.lights) args.push_back(light.string());
    args.insert(args.end(), {"-o", project.masterURL(5).string(), "--no-quality-gate"});
    // The run opened its project when it started; the moment its master's
    // temporary file appears (the preview still to be developed, nothing in
    // place yet) the program is held while the project folder becomes a
    // link to the other one.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, project.mastersURL().c_str(), IN_CREATE), 0);
    auto program = test::startProgram(args, dir, dir);
    const bool writing = createdIn(watch, program->pid(), ".v5.tiff.tmp-");
    ::close(watch);
    if (writing) {
        ::kill(program->pid(), SIGSTOP);
        test::swapForLink(project.url(), other.url(), dir / "moved.velnor");
        ::kill(program->pid(), SIGCONT);
    }
    const auto outcome = program->wait();
    ASSERT_TRUE(writing) << outcome.standardError;

    EXPECT_EQ(test::folderSnapshot(other.url()), before);
    // It never ends well naming a master that is not in its project.
    EXPECT_NE(outcome.status, 0) << outcome.standardOutput;
    EXPECT_NE(outcome.standardError.find("The project folder " + project.url().string() + " was moved or replaced"),
              std::string::npos)
        << outcome.standardError;
    // Everything it wrote is in the folder it opened.
    const ProjectPackage moved(dir / "moved.velnor");
    EXPECT_TRUE(fs::exists(moved.masterURL(5)));
    EXPECT_TRUE(fs::exists(moved.mastersURL() / "v5.preview.tiff"));
    EXPECT_FALSE(fs::exists(moved.previewURL(5)));
}

}  // namespace
}  // namespace velnor
