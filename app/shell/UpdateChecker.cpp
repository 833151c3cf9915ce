/*
 * Fetches the update feed, compares its version with the running one and reports the result. A
 * check asked for by the user and one made at launch share the same path: start() fetches and
 * judges the feed on a detached thread, then hands the outcome to finish() through the
 * application's event queue. The flag checking_ is set for that whole stretch and keeps a second
 * check from starting. The two automatic settings are read from and written to the stored defaults
 * on each call.
 */
#include "app/shell/UpdateChecker.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include <thread>

#include "app/shell/UpdateFeed.hpp"
#include "core/tools/CurlTransport.hpp"

namespace velnor::app {

namespace {

void showInMessageBox(const UpdateOutcome& outcome) {
    QMessageBox box(outcome.kind == UpdateOutcome::Kind::failed ? QMessageBox::Warning : QMessageBox::Information,
                    QStringLiteral("Software Update"), QString::fromStdString(outcome.message()), QMessageBox::Ok,
                    QApplication::activeWindow());
    // Stays null unless there is a newer version with a page, so the test after exec() fails for
    // the other outcomes.
    QPushButton* open = nullptr;
    if (outcome.kind == UpdateOutcome::Kind::newer && !outcome.page.empty())
        open = box.addButton(QStringLiteral("Open Release Page"), QMessageBox::AcceptRole);
    box.exec();
    const QUrl page(QString::fromStdString(outcome.page), QUrl::StrictMode);
    // Only an https page is ever opened, and only in the browser.
    if (open && box.clickedButton() == open && page.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(page);
}

}  // namespace

std::string UpdateOutcome::message() const {
    switch (kind) {
    case Kind::newer: return "Velnor " + latest + " is available. You have " + current + ".";
    case Kind::upToDate: return "Velnor " + current + " is the newest version.";
    // Leaves the switch for the return below, which gives every path a value.
    case Kind::failed: break;
    }
    return "The update check failed: " + reason;
}

UpdateChecker::Parts UpdateChecker::Parts::standard() {
    return Parts{BuildInfo::info(), Settings(), std::make_shared<CurlTransport>(), {}};
}

UpdateChecker::UpdateChecker(Parts parts, QObject* parent) : Updater(parent), parts_(std::move(parts)) {
    // Fills in the message box when no announcer was given, so finish() can call announce without
    // testing it.
    if (!parts_.announce) parts_.announce = showInMessageBox;
}

bool UpdateChecker::canCheckForUpdates() const {
    // The transport test matters to start(), whose thread dereferences the pointer unchecked.
    return !checking_ && parts_.transport && UpdateFeed::isConfigured(BuildInfo::identifier, parts_.info);
}

void UpdateChecker::checkForUpdates() {
    if (canCheckForUpdates()) start(true);
}

void UpdateChecker::checkAtLaunch() {
    if (canCheckForUpdates() && automaticallyChecksForUpdates()) start(false);
}

// Turns each standard exception into a failed outcome, so callers need not catch what parse()
// throws. A failed parse leaves latest and page empty, because they are filled in after it.
UpdateOutcome UpdateChecker::outcome(const std::string& current, const std::string& feedText) {
    UpdateOutcome result;
    result.current = current;
    try {
        const UpdateFeed::Release release = UpdateFeed::parse(feedText);
        result.latest = release.version;
        result.page = release.page;
        result.kind = UpdateFeed::isNewer(release.version, current) ? UpdateOutcome::Kind::newer
                                                                    : UpdateOutcome::Kind::upToDate;
    } catch (const std::exception& error) {
        result.kind = UpdateOutcome::Kind::failed;
        result.reason = error.what();
    }
    return result;
}

// Both callers test canCheckForUpdates() first; start() itself does not. The thread works on
// copies of the address, the version and the shared transport, so it never reads parts_ and the
// checker may be destroyed while the fetch runs.
void UpdateChecker::start(bool announceAll) {
    setChecking(true);
    const std::string address = UpdateFeed::address(parts_.info);
    const std::string current = BuildInfo::string(parts_.info, BuildInfo::shortVersionKey);
    QPointer<UpdateChecker> guard(this);
    std::thread([guard, address, current, transport = parts_.transport, announceAll] {
        UpdateOutcome result;
        try {
            result = outcome(current, transport->data(address));
        } catch (const std::exception& error) {
            result.current = current;
            result.kind = UpdateOutcome::Kind::failed;
            result.reason = error.what();
        }
        // The guard is tested inside the queued call, on the thread that owns qApp, and not on the
        // worker. If the checker has gone by then, the result is dropped.
        QMetaObject::invokeMethod(
            qApp,
            [guard, result = std::move(result), announceAll]() mutable {
                if (guard) guard->finish(std::move(result), announceAll);
            },
            Qt::QueuedConnection);
    }).detach();
}

void UpdateChecker::finish(UpdateOutcome result, bool announceAll) {
    // Comes before the announcement because the message box blocks until it is closed;
    // canCheckForUpdates() no longer counts this check as running by then.
    setChecking(false);
    if (announceAll || result.kind == UpdateOutcome::Kind::newer) parts_.announce(result);
    Q_EMIT checked(result);
}

void UpdateChecker::setChecking(bool checking) {
    // Compares the answer before and after the change, so the signal goes out when availability
    // really flips and not on each write of checking_.
    const bool could = canCheckForUpdates();
    checking_ = checking;
    if (could != canCheckForUpdates()) Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
}

// A missing value and a settings read that throws both give the fallback.
bool UpdateChecker::flag(const char* key, bool fallback) const {
    try {
        return parts_.defaults.boolean(key).value_or(fallback);
    } catch (const std::exception&) {
        return fallback;
    }
}

void UpdateChecker::store(const char* key, bool on) {
    try {
        parts_.defaults.set(key, on);
    } catch (const std::exception&) {
        // An unwritable settings file keeps the old value; the switch shows it next time.
    }
}

bool UpdateChecker::automaticallyChecksForUpdates() const { return flag(checkAutomaticallyKey, true); }
void UpdateChecker::setAutomaticallyChecksForUpdates(bool on) { store(checkAutomaticallyKey, on); }
bool UpdateChecker::automaticallyDownloadsUpdates() const { return flag(downloadAutomaticallyKey, false); }
void UpdateChecker::setAutomaticallyDownloadsUpdates(bool on) { store(downloadAutomaticallyKey, on); }

}  // namespace velnor::app
