/*
 * Checks how external programs are found, run and ended, using small shell scripts written into
 * temporary folders. locate picks a program, run sends its output to a log and turns a bad exit
 * into a Failure, and answer returns the standard output of a successful probe. Several scripts
 * start a background sleep and record its process id in a file, which the test reads afterwards to
 * see that the process is gone. Those sleeps last 30 seconds, so one that was not ended would
 * still be found running.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/tools/ExternalTool.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;
using velnor::test::ScopedEnv;

namespace {

// Writes a /bin/sh script and returns its path; with executable false it gets mode 0644, which
// makes a file that exists but cannot be run.
fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body, bool executable = true) {
    const fs::path p = dir / name;
    test::writeFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
}

// Alive and not a zombie waiting for its reaper.
bool processAlive(pid_t pid) {
    // Signal 0 delivers nothing and just tests that the process exists. A zombie passes that test
    // too, so the state in /proc decides.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    // Reached when the process vanished after the first check and its status file can no longer be
    // read.
    return false;
}

}  // namespace

TEST(ExternalTool, LocateRules) {
    test::TempDir a, b, std_;
    const auto inA = script(a, "tool", "exit 0");
    const auto inB = script(b, "tool", "exit 0");
    const auto notExec = script(std_, "plain", "exit 0", false);
    const auto standard = script(std_, "tool", "exit 0");

    {  // explicit non-executable path gives nothing even with the tool on PATH
        ScopedEnv g("PATH", std::string(a.path().c_str()));
        // An explicit path is final: there is no fallback to PATH or to the standard locations
        // when it cannot be run.
        EXPECT_EQ(ExternalTool::locate("tool", notExec.string(), {standard}), std::nullopt);
        EXPECT_EQ(ExternalTool::locate("tool", inB.string(), {standard}), inB);
    }
    {  // PATH order, empty entries dropped, relative entries ignored
        std::string path = a.path().string() + "::relative:" + b.path().string();
        ScopedEnv g("PATH", std::string(path.c_str()));
        EXPECT_EQ(ExternalTool::locate("tool", std::nullopt, {standard}), inA);
        // With the first hit gone, the search has to get past the empty and the relative entry to
        // reach the second folder.
        fs::remove(inA);
        EXPECT_EQ(ExternalTool::locate("tool", std::nullopt, {standard}), inB);
    }
    {  // no PATH: only the standard locations
        ScopedEnv g("PATH", std::nullopt);
        // The first standard location exists but is not executable, so the search moves on to the
        // next one.
        EXPECT_EQ(ExternalTool::locate("tool", std::nullopt, {notExec, standard}), standard);
        EXPECT_EQ(ExternalTool::locate("tool", std::nullopt, {}), std::nullopt);
    }
    {  // a folder named like the tool is not a program
        test::TempDir c;
        // Folders normally carry execute bits, so a check of the mode alone would take this one
        // for a program.
        fs::create_directory(c / "tool");
        ScopedEnv g("PATH", std::string(c.path().c_str()));
        EXPECT_EQ(ExternalTool::locate("tool", std::nullopt, {}), std::nullopt);
    }
}

TEST(ExternalTool, FailureDiagnosticIsLastThreeNonEmptyLines) {
    test::TempDir dir;
    const auto prog = script(dir, "noisy",
                             "head -c 20000 /dev/zero | tr '\\0' 'x'; echo; echo alpha; echo; echo beta; "
                             "printf 'gam\\033[1mma\\n'; echo delta >&2; exit 2");
    try {
        ExternalTool::run(prog, {}, dir / "log.txt");
        FAIL() << "expected Failure";
    } catch (const ExternalTool::Failure& f) {
        // The log ends with beta, an empty line, the gamma line and delta. The empty line is
        // skipped, the escape byte is dropped while its "[1m" stays, and delta counts although it
        // came through standard error.
        EXPECT_EQ(f.diagnostic(), "beta gam[1mma delta");
    }
    const auto silent = script(dir, "silent", "exit 1");
    try {
        ExternalTool::run(silent, {}, dir / "log2.txt");
        FAIL();
    } catch (const ExternalTool::Failure& f) {
        EXPECT_EQ(f.diagnostic(), "");
    }
}

TEST(ExternalTool, RunSuccessLogsBothStreamsAndReplacesOldLog) {
    test::TempDir dir;
    test::writeFile(dir / "log.txt", "old content that must go\n");
    const auto prog = script(dir, "ok", "echo \"$1|$2\" >&2; exit 0");
    // The space, dollar sign and semicolon must arrive as typed, which shows that no shell
    // interprets the arguments on the way.
    ExternalTool::run(prog, {"a b", "$HOME;rm"}, dir / "log.txt");
    EXPECT_EQ(test::readFile(dir / "log.txt"), "a b|$HOME;rm\n");
    EXPECT_THROW(ExternalTool::run(dir / "missing", {}, dir / "log.txt"), std::system_error);
    EXPECT_THROW(ExternalTool::run(prog, {}, dir / "no-such-folder" / "log.txt"), fs::filesystem_error);
}

TEST(ExternalTool, CancellationTerminatesTheGroupAndNeverReportsFailure) {
    test::TempDir dir;
    // The child starts a grandchild and both record their process ids.
    const auto prog = script(dir, "sleepy", "sleep 30 & echo $! > \"$1/grandchild\"; echo $$ > \"$1/child\"; wait");
    // Cancelled once both are recorded (a loaded machine can take a while to
    // start the script), or after ten seconds at the latest.
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    const auto recorded = [&] {
        std::error_code error;
        // On error file_size returns the largest possible value, which is above zero, so the error
        // has to be tested too. An empty file does not count, because the shell creates it before
        // echo fills it.
        return fs::file_size(dir / "child", error) > 0 && !error;
    };
    EXPECT_THROW(ExternalTool::run(prog, {dir.path().string()}, dir / "log.txt",
                                   [&] {
                                       // The time is taken once, at the first call that asks for
                                       // cancellation; later calls keep answering true without
                                       // moving it.
                                       if (!cancelledAt && (recorded() || std::chrono::steady_clock::now() - started >
                                                                              std::chrono::seconds(10)))
                                           cancelledAt = std::chrono::steady_clock::now();
                                       return cancelledAt.has_value();
                                   }),
                 CancellationError);
    // Stops here if the ten seconds ran out, since the process id read below may then be missing.
    ASSERT_TRUE(recorded()) << "the script never recorded its process ids";
    EXPECT_LT(std::chrono::steady_clock::now() - *cancelledAt, std::chrono::seconds(3));
    // A signalled process needs a moment to end, so it gets a short pause before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t grandchild = std::stoi(test::readFile(dir / "grandchild"));
    EXPECT_FALSE(processAlive(grandchild));
}

// A stand-in that leaves a helper behind and then ends on its own, well or badly.
struct LeftoverCase {
    // Becomes the suffix of the test name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    const char* helper;  // started in the background; its process id is recorded
    // With 0 run has to return normally, with any other status it has to throw Failure; the helper
    // must be gone either way.
    int exitStatus;
};

class ExternalToolLeftovers : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(ExternalToolLeftovers, RunEndsHelpersTheProgramLeftRunning) {
    const LeftoverCase& c = GetParam();
    test::TempDir dir;
    const auto prog = script(dir, "forks",
                             std::string(c.helper) + " & echo $! > \"$1/helper\"; exit " + std::to_string(c.exitStatus));
    if (c.exitStatus == 0)
        EXPECT_NO_THROW(ExternalTool::run(prog, {dir.path().string()}, dir / "log.txt"));
    else
        EXPECT_THROW(ExternalTool::run(prog, {dir.path().string()}, dir / "log.txt"), ExternalTool::Failure);
    const pid_t helper = std::stoi(test::readFile(dir / "helper"));
    // There is no pause here, so the helper must already have ended when run returns.
    EXPECT_FALSE(processAlive(helper));
}

// An ignored signal stays ignored across exec, and exec keeps the process id. The id recorded in
// the last case is therefore that of a sleep that SIGTERM does not end.
INSTANTIATE_TEST_SUITE_P(
    Endings, ExternalToolLeftovers,
    ::testing::Values(LeftoverCase{"Success", "sleep 30", 0}, LeftoverCase{"Failure", "sleep 30", 3},
                      // Deaf to the polite request: ended by force after the grace.
                      LeftoverCase{"IgnoresTermination", "(trap '' TERM; exec sleep 30)", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExternalTool, AnswerEndsHelpersTheProbeLeftRunning) {
    test::TempDir dir;
    // The helper's standard output goes elsewhere, so it does not hold the answer's pipe open
    // after the script ends.
    const auto probe = script(dir, "probe", "sleep 30 >/dev/null & echo $! > \"$1/helper\"; echo 1.0");
    EXPECT_EQ(ExternalTool::answer(probe, {dir.path().string()}), std::optional<std::string>("1.0\n"));
    EXPECT_FALSE(processAlive(std::stoi(test::readFile(dir / "helper"))));
}

TEST(ExternalTool, AnswerOnlyOnSuccess) {
    test::TempDir dir;
    // Standard error is left out of the answer and the trailing newline is kept.
    EXPECT_EQ(ExternalTool::answer(script(dir, "v", "echo 1.2.3; echo noise >&2"), {}), std::optional<std::string>("1.2.3\n"));
    // Output written before a bad exit is discarded.
    EXPECT_EQ(ExternalTool::answer(script(dir, "bad", "echo 1.2.3; exit 3"), {}), std::nullopt);
    EXPECT_EQ(ExternalTool::answer(dir / "missing", {}), std::nullopt);
    // More than the pipe buffer is read without blocking.
    auto big = ExternalTool::answer(script(dir, "big", "head -c 200000 /dev/zero"), {});
    ASSERT_TRUE(big);
    // The bytes are all zero, so the full size also shows that the answer is not cut at a null
    // byte.
    EXPECT_EQ(big->size(), 200000u);
}

TEST(ExternalTool, LogTailReadsLast16KiBAsUtf8) {
    test::TempDir dir;
    std::string text(20000, 'a');
    // Index 20000 - 16384 = 3616 is the first byte inside the tail.
    text[20000 - 16384] = static_cast<char>(0xBF);  // a continuation byte cut by the boundary
    test::writeFile(dir / "log", text);
    auto tail = ExternalTool::logTail(dir / "log");
    EXPECT_EQ(tail.substr(0, 3), "\xEF\xBF\xBD");
    // The stray byte becomes the three-byte replacement character and the other 16383 bytes stay,
    // which gives 16386.
    EXPECT_EQ(tail.size(), 16383u + 3u);
    EXPECT_THROW(ExternalTool::logTail(dir / "nope"), fs::filesystem_error);
}
