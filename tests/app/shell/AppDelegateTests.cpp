/*
 * Checks how the application delegate queues opens and settles a quit, how a stored appearance
 * value maps to a look, and how a second launch passes its file to the first. The delegate tests
 * replace its hooks with lambdas that count or record, and move a ManualClock by hand, so waits of
 * seconds cost no real time and can be tested to the millisecond. A quit may be answered at once,
 * after a short grace for work in flight, or after a longer wait for an export, and the tests
 * follow it until terminate has run once. The single-instance tests use a real local socket, so
 * they need the Qt event loop to turn before a message arrives.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/kit/AppAppearance.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/SingleInstance.hpp"
#include "tests/app/support/ManualClock.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;
using velnor::app::AppDelegate;
using velnor::app::SingleInstance;
using velnor::app::testing::ManualClock;

TEST(AppDelegate, QueuedOpensReplayInOrderAndOnlyTheFirstUrlCounts) {
    ManualClock clock;
    AppDelegate delegate(clock);
    // With no hook set, each call queues at most one path: the first of two here, none for the
    // empty list, and one for the last call, so three calls leave two entries.
    delegate.openFiles({"/a.tiff", "/ignored.tiff"});
    delegate.openFiles({});
    delegate.openFiles({"/b.velnor"});
    EXPECT_EQ(delegate.pendingOpens(), (std::vector<fs::path>{"/a.tiff", "/b.velnor"}));

    std::vector<fs::path> opened;
    // Setting the hook replays the queue inside the call itself. The checks below follow directly,
    // with no event loop or clock step between.
    delegate.setOnOpen([&](const fs::path& url) { opened.push_back(url); });
    EXPECT_EQ(opened, (std::vector<fs::path>{"/a.tiff", "/b.velnor"}));
    EXPECT_TRUE(delegate.pendingOpens().empty());

    // With a hook in place an open goes straight to it. Two replayed paths plus /c.tiff make
    // three; /d.tiff is dropped just as /ignored.tiff was.
    delegate.openFiles({"/c.tiff", "/d.tiff"});
    EXPECT_EQ(opened.back(), fs::path("/c.tiff"));
    EXPECT_EQ(opened.size(), 3u);
    // A fresh hook replays an empty queue.
    delegate.setOnOpen([&](const fs::path& url) { opened.push_back(url); });
    EXPECT_EQ(opened.size(), 3u);
}

TEST(AppDelegate, QuitRunsTheHookThenEndsAtOnceOrAfterTheGrace) {
    for (bool working : {false, true}) {
        ManualClock clock;
        AppDelegate delegate(clock);
        std::vector<std::string> steps;
        int terminated = 0;
        delegate.terminate = [&] { ++terminated; };
        // Before the window is shown there is no hook: the answer is now.
        EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::TerminateReply::now);

        // The two hooks write to one list so that their order can be compared. The earlier
        // shouldTerminate call left no entry, because neither was set then.
        delegate.onQuit = [&] { steps.push_back("hook"); };
        delegate.isWorking = [&] {
            steps.push_back("asked");
            return working;
        };
        const auto reply = delegate.shouldTerminate();
        EXPECT_EQ(steps, (std::vector<std::string>{"hook", "asked"}));  // asked after the hook ran
        if (!working) {
            EXPECT_EQ(reply, AppDelegate::TerminateReply::now);
            continue;
        }
        EXPECT_EQ(reply, AppDelegate::TerminateReply::later);
        // The two steps add up to 500 ms and pin the boundary: nothing at 499, terminate on the
        // next millisecond.
        clock.advance(std::chrono::milliseconds(499));
        EXPECT_EQ(terminated, 0);
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(terminated, 1);
    }
}

TEST(AppDelegate, QuitWaitsForTheExportBeforeItsAnswer) {
    // One way for a quit to end while an export runs. endsAfter is counted from the quit request,
    // not from the end of the export.
    struct Row {
        bool exportEnds;      // the export ends before the wait runs out
        bool stillWorking;    // other work is in flight when the wait is over
        std::chrono::milliseconds endsAfter;
    };
    // An export that ends at 3000 ms terminates there, or one quitGrace later if other work
    // remains. An export that never ends in time is given up after exportWait, again with
    // quitGrace added for other work.
    for (const Row& row : {Row{true, false, std::chrono::milliseconds(3000)},
                           Row{true, true, std::chrono::milliseconds(3000) + AppDelegate::quitGrace},
                           Row{false, false, AppDelegate::exportWait},
                           Row{false, true, AppDelegate::exportWait + AppDelegate::quitGrace}}) {
        SCOPED_TRACE(std::to_string(row.exportEnds) + std::to_string(row.stillWorking));
        ManualClock clock;
        AppDelegate delegate(clock);
        int terminated = 0;
        bool exporting = true;
        std::vector<std::function<void()>> waiting;
        delegate.terminate = [&] { ++terminated; };
        delegate.onQuit = [] {};
        delegate.isWorking = [&] { return row.stillWorking; };
        delegate.isExporting = [&] { return exporting; };
        // The callbacks are kept, not run, so the test decides when the export ends.
        delegate.whenExportsEnd = [&](std::function<void()> then) { waiting.push_back(std::move(then)); };

        using std::chrono::milliseconds;
        // The answer is later even in the rows where isWorking is false, since a running export
        // alone is enough to hold the quit.
        EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::TerminateReply::later);
        clock.advance(milliseconds(2999));
        EXPECT_EQ(terminated, 0);
        clock.advance(milliseconds(1));
        // The flag drops before the callbacks run, so that a callback asking isExporting again
        // sees a finished export.
        if (row.exportEnds) {
            exporting = false;
            for (auto& then : waiting) then();
        }
        // For the first row this is 3000 - 3000 = 0, so terminate must already have run inside the
        // callback. For the second it is quitGrace, tested one millisecond before its end and then
        // at it.
        const milliseconds remaining = row.endsAfter - milliseconds(3000);
        if (remaining > milliseconds(0)) {
            EXPECT_EQ(terminated, 0);
            clock.advance(remaining - milliseconds(1));
            EXPECT_EQ(terminated, 0);
            clock.advance(milliseconds(1));
        }
        EXPECT_EQ(terminated, 1);
        // The export ending after the wait ran out answers nothing twice.
        for (auto& then : waiting) then();
        // Moving on by a full exportWait would fire a timer left over from the first answer, and
        // the count would then pass one.
        clock.advance(AppDelegate::exportWait);
        EXPECT_EQ(terminated, 1);
    }
}

TEST(AppDelegate, AWithdrawnQuitEndsNothing) {
    // With false the quit is withdrawn during the grace for work in flight; with true, during the
    // wait for an export.
    for (bool exporting : {false, true}) {
        SCOPED_TRACE(exporting);
        ManualClock clock;
        AppDelegate delegate(clock);
        int terminated = 0;
        std::vector<std::function<void()>> waiting;
        delegate.terminate = [&] { ++terminated; };
        delegate.onQuit = [] {};
        delegate.isWorking = [] { return true; };
        delegate.isExporting = [&] { return exporting; };
        delegate.whenExportsEnd = [&](std::function<void()> then) { waiting.push_back(std::move(then)); };
        ASSERT_EQ(delegate.shouldTerminate(), AppDelegate::TerminateReply::later);
        delegate.cancelQuit();
        // Callbacks handed out before the withdrawal can't be taken back, so a late one must do
        // nothing. The clock then runs past both waits together to show that no timer is left
        // either.
        for (auto& then : waiting) then();
        clock.advance(AppDelegate::exportWait + AppDelegate::quitGrace);
        EXPECT_EQ(terminated, 0);
        // Answered again, it ends as before.
        waiting.clear();
        // The list was emptied first, so the callbacks run next belong to this new quit and not to
        // the withdrawn one. With work still reported in flight, the end comes one quitGrace
        // later.
        ASSERT_EQ(delegate.answerQuit(), AppDelegate::TerminateReply::later);
        for (auto& then : waiting) then();
        clock.advance(AppDelegate::quitGrace);
        EXPECT_EQ(terminated, 1);
    }
}

TEST(AppDelegate, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
    ManualClock clock;
    AppDelegate delegate(clock);
    int reopened = 0;
    // Must be harmless without a hook, and isn't remembered: the final count of one comes from the
    // later reopen(false) alone.
    delegate.reopen(false);  // no hook yet
    delegate.onReopen = [&] { ++reopened; };
    delegate.reopen(true);
    delegate.reopen(false);
    EXPECT_EQ(reopened, 1);
}

// The match is exact and case-sensitive. A missing value means dark, while an unknown one such as
// "Dark" falls to the platform look, the same as "system".
TEST(AppAppearance, StoredValuesChooseTheLook) {
    using velnor::app::AppAppearance::Look;
    using velnor::app::AppAppearance::lookFor;
    EXPECT_EQ(lookFor(std::nullopt), Look::dark);
    EXPECT_EQ(lookFor("dark"), Look::dark);
    EXPECT_EQ(lookFor("light"), Look::light);
    EXPECT_EQ(lookFor("system"), Look::platform);
    EXPECT_EQ(lookFor("Dark"), Look::platform);
}

TEST(SingleInstance, AcceptsOnlyOneAbsolutePathOfAnExistingItem) {
    velnor::test::TempDir dir;
    const fs::path file = dir / "M42.tiff";
    std::ofstream(file) << "x";
    const QByteArray path = QByteArray::fromStdString(file.string());
    EXPECT_EQ(SingleInstance::parse(path + "\n"), file);
    // A lone newline is a valid message that carries no file. It gives an empty path, which
    // differs from the refusal tested below.
    EXPECT_EQ(SingleInstance::parse("\n"), fs::path());
    // In turn: no newline, one too many, a relative path, a file that doesn't exist, a second
    // line, an overlong path, and an embedded NUL. The last needs its explicit length of 7, or the
    // array would end at the NUL and test nothing but "/tmp".
    for (const QByteArray& bad : {path, path + "\n\n", QByteArray("M42.tiff\n"), path + "x\n",
                                  path + "\nrm -rf x\n", QByteArray(5000, '/') + "\n", QByteArray("/tmp\0x\n", 7)})
        EXPECT_FALSE(SingleInstance::parse(bad)) << bad.left(40).toStdString();
}

TEST(SingleInstance, ASecondLaunchHandsItsFileToTheFirst) {
    velnor::test::TempDir dir;
    const fs::path file = dir / "N.tiff";
    std::ofstream(file) << "x";
    // The process id keeps test runs going on side by side from claiming each other's name.
    const QString name = QStringLiteral("velnor-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    std::vector<fs::path> received;
    first.onMessage = [&](const fs::path& path) { received.push_back(path); };

    SingleInstance second(name);
    EXPECT_FALSE(second.listen());  // the name is taken

    // A raw peer sending garbage is dropped; the sender below gets through.
    QLocalSocket garbage;
    garbage.connectToServer(name);
    ASSERT_TRUE(garbage.waitForConnected(1000));
    // Well formed up to its newline but relative, so parse refuses it and it must not show up in
    // received.
    garbage.write("relative/path\n");
    garbage.flush();

    EXPECT_TRUE(second.sendToRunning(file));
    QElapsedTimer timer;
    // A successful send doesn't mean that onMessage has run. Both instances live in this thread,
    // so events are processed here until the path arrives or five seconds pass.
    timer.start();
    while (received.empty() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(received, std::vector<fs::path>{file});
}
