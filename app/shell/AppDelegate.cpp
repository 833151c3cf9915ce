/*
 * Holds a file to open until a receiver is set, and decides when a quit may end the program. A
 * quit passes through up to two waits, first for exports and then a short grace for other work,
 * each with its own cancellable timer.
 */
#include "app/shell/AppDelegate.hpp"

#include <QPointer>

namespace velnor::app {

AppDelegate::AppDelegate(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

void AppDelegate::setOnOpen(std::function<void(const std::filesystem::path&)> onOpen) {
    onOpen_ = std::move(onOpen);
    replay();
}

void AppDelegate::replay() {
    // The queue is emptied before the first call, so an `onOpen_` that comes back into this class
    // cannot alter the vector being walked.
    const auto queued = std::exchange(pendingOpens_, {});
    for (const auto& url : queued)
        if (onOpen_) onOpen_(url);
}

void AppDelegate::openFiles(const std::vector<std::filesystem::path>& urls) {
    if (urls.empty()) return;
    if (onOpen_) onOpen_(urls.front());
    else pendingOpens_.push_back(urls.front());
}

AppDelegate::TerminateReply AppDelegate::shouldTerminate() {
    if (onQuit) onQuit();
    return answerQuit();
}

AppDelegate::TerminateReply AppDelegate::answerQuit() {
    // A repeated request withdraws the earlier wait first, so two timers never run towards
    // `terminate`.
    cancelQuit();
    if (isExporting && whenExportsEnd && isExporting()) {
        // Exported files are written atomically, but the export is let finish.
        auto over = std::make_shared<bool>(false);
        // The timer and the exports' callback share this flag: whichever comes first sets it and
        // the other returns. `cancelQuit` sets it too, because the closure given to
        // `whenExportsEnd` cannot be taken back.
        exportWaitOver_ = over;
        QPointer<AppDelegate> self(this);
        auto proceed = [self, over] {
            if (!self || *over) return;
            *over = true;
            self->exportWait_.cancel();
            self->finishQuit();
        };
        exportWait_ = clock_.callAfter(exportWait, this, proceed);
        whenExportsEnd(proceed);
        return TerminateReply::later;
    }
    if (!isWorking || !isWorking()) return TerminateReply::now;
    quitReply_ = clock_.callAfter(quitGrace, this, [this] {
        if (terminate) terminate();
    });
    return TerminateReply::later;
}

void AppDelegate::finishQuit() {
    if (isWorking && isWorking()) {
        quitReply_ = clock_.callAfter(quitGrace, this, [this] {
            if (terminate) terminate();
        });
        return;
    }
    if (terminate) terminate();
}

void AppDelegate::cancelQuit() {
    quitReply_.cancel();
    exportWait_.cancel();
    if (exportWaitOver_) *exportWaitOver_ = true;
}

void AppDelegate::reopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && onReopen) onReopen();
}

}  // namespace velnor::app
