/*
 * Runs tool installations on worker threads and mirrors their progress into a map of states that
 * belongs to the GUI thread. A download first enters its state, then the worker queues progress
 * and one final report to the application object, whose event loop applies them here. The end
 * removes the entry on success or turns it into a failure message, then announces the outcome.
 * Version comparison is separate and serves to tell whether the feed offers something newer than
 * what is installed.
 */
#include "app/pipeline/ToolDownloads.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <cmath>
#include <exception>

#include "app/pipeline/PipelineConfiguration.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

namespace {

/// The text without control characters, so a hostile error text cannot break the line.
std::string withoutControls(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    // `unsigned char` matters: the bytes of non-ASCII UTF-8 letters, 0x80 and up, could otherwise
    // be negative and be dropped as control characters.
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
    return clean;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

StarNetInstaller ToolDownloads::standardInstaller() { return PipelineConfiguration::standardInstaller(); }

ToolDownloads::ToolDownloads(StarNetInstaller installer, QObject* parent)
    : QObject(parent), installer_(std::move(installer)) {}

std::optional<ToolDownloads::State> ToolDownloads::state(StarNetTool tool) const {
    const auto it = states_.find(tool);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void ToolDownloads::setState(StarNetTool tool, std::optional<State> state) {
    // An unchanged state signals nothing. No state removes the entry, which stands for a tool that
    // is neither downloading nor failed.
    if (this->state(tool) == state) return;
    if (state) states_.insert_or_assign(tool, *state);
    else states_.erase(tool);
    Q_EMIT statesChanged();
}

void ToolDownloads::setLatest(std::optional<std::map<StarNetTool, std::string>> latest) {
    if (latest == latest_) return;
    latest_ = std::move(latest);
    Q_EMIT latestChanged();
}

bool ToolDownloads::isDownloading() const {
    for (const auto& [tool, state] : states_)
        if (state.kind == State::Kind::downloading) return true;
    return false;
}

bool ToolDownloads::download(StarNetTool tool) {
    if (const auto current = state(tool); current && current->kind == State::Kind::downloading) return false;
    // Entered before the worker starts, so a second call for this tool is turned away at once. It
    // also replaces the message of an earlier failure.
    setState(tool, State::downloading(0));
    QPointer<ToolDownloads> self(this);
    // The worker keeps its own copy of the installer, so it never touches this object;
    // every report is delivered on the GUI thread and dropped once this object is gone.
    QThread* worker = QThread::create([installer = installer_, self, tool] {
        std::optional<std::string> failure;
        // An exception that left the thread's function would end the program, so every kind
        // becomes a message for the final report.
        try {
            installer.install(tool, [self, tool](double fraction) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, tool, fraction] {
                        if (self) self->show(fraction, tool);
                    },
                    Qt::QueuedConnection);
            });
        } catch (const std::exception& error) {
            failure = withoutControls(Strings::Settings::downloadFailed(error));
        } catch (...) {
            failure = "Download failed: unknown error";
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, tool, failure] {
                if (self) self->end(tool, failure);
            },
            Qt::QueuedConnection);
    });
    // The worker has no parent, so it deletes itself once its thread has finished.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    return true;
}

void ToolDownloads::show(double fraction, StarNetTool tool) {
    const auto current = state(tool);
    // A progress report that arrives after the end must not bring the entry back.
    if (!current || current->kind != State::Kind::downloading) return;
    // Rounds down to hundredths, 0.237 to 0.23, so small advances do not signal and 1 appears only
    // when the fraction reaches it.
    const double value = std::floor(fraction * 100) / 100;
    if (value == current->fraction) return;
    setState(tool, State::downloading(value));
}

void ToolDownloads::end(StarNetTool tool, std::optional<std::string> failure) {
    if (failure) setState(tool, State::failed(*failure));
    else setState(tool, std::nullopt);
    // Comes after the state change, so a listener that asks for the state already sees the result.
    Q_EMIT finished(tool, !failure);
}

int ToolDownloads::compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Compare the runs by value: skip leading zeros, then longer is larger, then digit by digit.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // In 1.10 against 1.9 the runs 10 and 9 have two digits and one, so the result is 1.
            // Nothing is converted to an integer, so a long run cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj)
                if (a[si] != b[sj]) return a[si] < b[sj] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // All compared parts were equal, so the text with something left is the larger: 2.0 against
    // 2.0.1 gives -1, while 1.02 and 1.2 both end here and give 0.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::optional<std::string> ToolDownloads::newerVersion(StarNetTool tool, const std::string& installed) const {
    if (!latest_) return std::nullopt;
    const auto it = latest_->find(tool);
    if (it == latest_->end()) return std::nullopt;
    if (compareVersions(it->second, installed) > 0) return it->second;
    return std::nullopt;
}

}  // namespace velnor::app
