#pragma once
#include <QObject>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/tools/Engines.hpp"
#include "core/tools/StarNetInstaller.hpp"

namespace velnor::app {

/// Downloads and installs the free programs through the tool layer's installer
/// (HTTPS, size and SHA-256 checked, safe unpacking), one worker thread per
/// download, and tracks per program whether a download runs, how far it got or
/// why it failed. GUI thread only.
class ToolDownloads : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { downloading, failed };
        Kind kind = Kind::downloading;
        /// Fraction done, 0 to 1 in hundredths (`downloading`).
        double fraction = 0;
        /// The message shown (`failed`).
        std::string message;

        static State downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
        static State failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
        bool operator==(const State&) const = default;
    };

    /// The standard install root, the system transport and this build's platform key.
    static StarNetInstaller standardInstaller();

    explicit ToolDownloads(StarNetInstaller installer = standardInstaller(), QObject* parent = nullptr);

    const StarNetInstaller& installer() const { return installer_; }
    const std::map<StarNetTool, State>& states() const { return states_; }
    std::optional<State> state(StarNetTool tool) const;
    const std::optional<std::map<StarNetTool, std::string>>& latest() const { return latest_; }
    /// Replaces the newest versions the feed offers; signals only a real change.
    void setLatest(std::optional<std::map<StarNetTool, std::string>> latest);

    /// Starts installing `tool` on a worker thread; `finished` tells the
    /// outcome. A tool that is already downloading starts nothing: false.
    bool download(StarNetTool tool);
    /// Whether any tool is downloading.
    bool isDownloading() const;
    /// The newest version the feed offers when it is newer than `installed`.
    std::optional<std::string> newerVersion(StarNetTool tool, const std::string& installed) const;

    /// Orders versions: runs of digits by value, everything else character by
    /// character, independent of the locale. Negative, 0 or positive.
    static int compareVersions(const std::string& a, const std::string& b);

Q_SIGNALS:
    void statesChanged();
    void latestChanged();
    /// The download of `tool` ended: installed or not.
    void finished(velnor::StarNetTool tool, bool installed);

private:
    void show(double fraction, StarNetTool tool);
    void end(StarNetTool tool, std::optional<std::string> failure);
    void setState(StarNetTool tool, std::optional<State> state);

    StarNetInstaller installer_;
    std::map<StarNetTool, State> states_;
    std::optional<std::map<StarNetTool, std::string>> latest_;
};

}  // namespace velnor::app
