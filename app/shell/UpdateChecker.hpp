#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/BuildInfo.hpp"
#include "app/ground/Updater.hpp"
#include "core/tools/ToolDownloadTransport.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// What one check for updates found.
struct UpdateOutcome {
    enum class Kind { newer, upToDate, failed };
    Kind kind = Kind::failed;
    /// The running version.
    std::string current;
    /// The feed's version (newer, up to date).
    std::string latest;
    /// The release's https page; may be empty.
    std::string page;
    /// Why the check failed.
    std::string reason;

    /// "Velnor 0.2.0 is available. You have 0.1.0.", "Velnor 0.1.0 is the
    /// newest version." or "The update check failed: " + the reason.
    std::string message() const;
};

/// The update client: reads the build's update feed (only when the build
/// names one) and tells the user of a newer version with its page. Nothing
/// is downloaded, installed or run. Its two automatic settings are stored in
/// the application's settings ("updates.checkAutomatically", default on;
/// "updates.downloadAutomatically", default off, kept for the settings pane:
/// this client never downloads). GUI thread only; the feed is fetched on a
/// worker thread.
class UpdateChecker final : public Updater {
    Q_OBJECT

public:
    /// Shows an outcome to the user.
    using Announce = std::function<void(const UpdateOutcome&)>;

    struct Parts {
        nlohmann::json info;
        Settings defaults;
        /// Fetches the feed (https only).
        std::shared_ptr<ToolDownloadTransport> transport;
        /// Empty: a message box on the active window.
        Announce announce;

        /// This build's information, the application's settings, the system transport.
        static Parts standard();
    };

    static constexpr const char* checkAutomaticallyKey = "updates.checkAutomatically";
    static constexpr const char* downloadAutomaticallyKey = "updates.downloadAutomatically";

    explicit UpdateChecker(Parts parts, QObject* parent = nullptr);

    /// The build names a feed and no check is running.
    bool canCheckForUpdates() const override;
    /// Fetches the feed and shows what it says, whatever it says.
    void checkForUpdates() override;
    /// At launch: when checks are automatic, fetches the feed and speaks only of a newer version.
    void checkAtLaunch();

    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;

    /// The outcome for a feed text (what a check does once the text is in).
    static UpdateOutcome outcome(const std::string& current, const std::string& feedText);

Q_SIGNALS:
    /// A check ended (after its announcement, when it had one).
    void checked(const velnor::app::UpdateOutcome& outcome);

private:
    void start(bool announceAll);
    void finish(UpdateOutcome outcome, bool announceAll);
    void setChecking(bool checking);
    bool flag(const char* key, bool fallback) const;
    void store(const char* key, bool on);

    Parts parts_;
    bool checking_ = false;
};

}  // namespace velnor::app
