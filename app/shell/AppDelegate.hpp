#pragma once
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ground/Clock.hpp"

namespace velnor::app {

/// Receives the program's application events (files to open, quit, reopen)
/// and hands those about the document to the window model through closures
/// the main window installs. Files that arrive before the main window is
/// shown wait in `pendingOpens`. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    /// How the delegate answers a request to quit.
    enum class TerminateReply { now, later };

    /// Time a quit with work in flight waits before the program ends.
    static constexpr std::chrono::milliseconds quitGrace{500};
    /// The longest a quit waits for exports in flight before it answers.
    static constexpr std::chrono::milliseconds exportWait{10000};

    explicit AppDelegate(Clock& clock = Clock::system(), QObject* parent = nullptr);

    /// Opens a file in the window model. Setting it replays `pendingOpens`, oldest first.
    void setOnOpen(std::function<void(const std::filesystem::path&)> onOpen);
    const std::function<void(const std::filesystem::path&)>& onOpen() const { return onOpen_; }
    /// The quit hook: prepares the model for the program's end.
    std::function<void()> onQuit;
    /// Whether the model still has work in flight.
    std::function<bool()> isWorking;
    /// Whether an export is still being written.
    std::function<bool()> isExporting;
    /// Calls back once no export is being written.
    std::function<void(std::function<void()>)> whenExportsEnd;
    /// Shows the main window again.
    std::function<void()> onReopen;
    /// Ends the program (asked `quitGrace` after a `later` reply).
    std::function<void()> terminate;

    const std::vector<std::filesystem::path>& pendingOpens() const { return pendingOpens_; }

    /// The system asks to open files: only the first is used, at once or once
    /// `onOpen` is set.
    void openFiles(const std::vector<std::filesystem::path>& urls);
    /// The user quits: runs the quit hook, then answers `now` when nothing is
    /// in flight, else `later`, and calls `terminate` after `quitGrace`. An
    /// export being written is waited for first, up to `exportWait`; then the
    /// program ends at once, or after `quitGrace` when work is still in flight.
    TerminateReply shouldTerminate();
    /// The answer of `shouldTerminate` without running the quit hook (again).
    TerminateReply answerQuit();
    /// Withdraws a `later` answer: the program is not ended after all.
    void cancelQuit();
    /// The program was asked to show itself again while no window is visible.
    void reopen(bool hasVisibleWindows);

private:
    void replay();
    /// Ends the program now, or after `quitGrace` when work is in flight.
    void finishQuit();

    Clock& clock_;
    std::function<void(const std::filesystem::path&)> onOpen_;
    std::vector<std::filesystem::path> pendingOpens_;
    PendingCall quitReply_;
    PendingCall exportWait_;
    /// Set once the quit waiting for exports went on or was withdrawn.
    std::shared_ptr<bool> exportWaitOver_;
};

}  // namespace velnor::app
