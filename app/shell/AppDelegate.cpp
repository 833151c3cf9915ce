#include "app/shell/AppDelegate.hpp"

namespace velnor::app {

AppDelegate::AppDelegate(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

void AppDelegate::setOnOpen(std::function<void(const std::filesystem::path&)> onOpen) {
    onOpen_ = std::move(onOpen);
    replay();
}

void AppDelegate::replay() {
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
    if (!isWorking || !isWorking()) return TerminateReply::now;
    quitReply_ = clock_.callAfter(quitGrace, this, [this] {
        if (terminate) terminate();
    });
    return TerminateReply::later;
}

void AppDelegate::reopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && onReopen) onReopen();
}

}  // namespace velnor::app
