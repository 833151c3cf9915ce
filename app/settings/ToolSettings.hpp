#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/pipeline/InstalledTools.hpp"
#include "app/pipeline/PipelineConfiguration.hpp"
#include "app/pipeline/ProcessTools.hpp"
#include "app/pipeline/ToolDownloads.hpp"
#include "core/tools/Engines.hpp"
#include "core/tools/LicenseAcceptances.hpp"
#include "core/tools/StarNetInstaller.hpp"
#include "core/tools/StarNetLicense.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

/// What the tool settings need of the application's window model: whether an
/// image is open, its pending processing settings, and the notice that the
/// outside-tool settings changed so the open image is rebuilt. A missing
/// function reads as no image, default settings, or nothing to do.
struct ToolSettingsHost {
    std::function<bool()> hasImage;
    std::function<ProcessSettings()> processDraft;
    std::function<void(const ProcessSettings&)> setProcessDraft;
    std::function<void()> toolSettingsChanged;
};

/// The outside-tool settings of the settings window: which engine removes
/// stars and which denoises, what the last probe of the outside programs
/// found, the licence review waiting for the user, the alert after an
/// accepted download, and the downloads of the free programs.
///
/// Engine choices and the paths of downloaded programs are stored in the
/// application's settings ("starRemovalEngine", "denoiseEngine",
/// "starNet2ToolPath", "deepSNRToolPath"); accepted licence texts go to the
/// licence record by checksum. No free program is started before its current
/// licence text is accepted: the probe relies on the tool layer's check, and
/// choosing an engine never stands in for the check made when it runs.
///
/// GUI thread only; the probe runs on a worker thread and its result comes
/// back queued. Probes are numbered and only the newest one's result is kept.
class ToolSettings : public QObject {
    Q_OBJECT
public:
    /// Finds the outside programs for a configuration; slow, called off the GUI thread.
    using Probe = std::function<InstalledTools(const PipelineConfiguration&)>;
    /// Deletes a downloaded program's folder; throws when it cannot.
    using Remove = std::function<void(StarNetTool)>;

    /// `InstalledTools::probe`: starts the programs found, as far as their terms allow.
    static Probe standardProbe();

    /// Where the settings read and write, and how programs are found and installed.
    struct Parts {
        Settings defaults;
        LicenseAcceptances licenseAcceptances;
        /// The installer of the downloads (its root is where downloads are placed).
        StarNetInstaller installer;
        Probe probe;
        /// Empty: the installer's own removal.
        Remove remove;

        /// The application's settings, the standard licence record, the
        /// standard install root with the system transport and this build's
        /// platform key, and the real probe.
        static Parts standard();
    };

    /// One pending review of a free program's licence terms.
    struct LicenseReview {
        StarNetLicense license;
        /// The engine choice waiting for the terms; run after acceptance.
        std::function<void()> thenChoose;
        /// Run when the user declines.
        std::function<void()> ifDeclined;
        /// The program whose download led to this review.
        std::optional<StarNetTool> downloaded;

        /// The tool identifier of the licence: "starnet2" or "deepsnr".
        std::string id() const;
    };

    explicit ToolSettings(ToolSettingsHost host, Parts parts = Parts::standard(), QObject* parent = nullptr);

    const Settings& defaults() const { return defaults_; }
    const LicenseAcceptances& licenseAcceptances() const { return licenseAcceptances_; }
    ToolDownloads* downloads() const { return downloads_; }

    /// What the newest finished probe found; nothing before the first one ends.
    const std::optional<InstalledTools>& installed() const { return installed_; }
    /// The licence review waiting for the user; nothing when none.
    const std::optional<LicenseReview>& review() const { return review_; }
    /// Replaces the pending review. Clearing it this way drops it: nothing is
    /// recorded and its decline step does not run. Always notifies.
    void setReview(std::optional<LicenseReview> review);
    /// The installed-program alert that is up; nothing when none.
    const std::optional<InstalledToolAlert>& installedAlert() const { return installedAlert_; }
    /// The last failure to record an acceptance, remove a declined download
    /// or save a setting, for a failed status line; cleared when a review ends.
    const std::optional<std::string>& failure() const { return failure_; }

    /// Reads the engine selection again and probes the outside programs on a
    /// worker thread. `then`, when given, runs on the GUI thread once the
    /// newest probe's result is in place.
    void probe(std::function<void()> then = {});

    /// The engine in use: the cached selection, else the settings read now.
    StarRemovalEngine starRemoval() const;
    DenoiseEngine denoise() const;

    /// Makes `engine` the engine of its role; a free program whose licence
    /// text was found and is not accepted is chosen only after its review.
    void choose(StarRemovalEngine engine);
    void choose(DenoiseEngine engine);

    /// The option label: the engine's name, followed by its problem when it has one.
    std::string choice(StarRemovalEngine engine) const;
    std::string choice(DenoiseEngine engine) const;
    /// Why the engine in use cannot run; nothing while it is missing, before
    /// the first probe, or when it has no problem.
    std::optional<std::string> starRemovalWarning() const;
    std::optional<std::string> denoiseWarning() const;
    /// The engine in use is not installed and no other engine is usable.
    bool starRemovalMissing() const;
    bool denoiseMissing() const;
    /// Another engine than the one in use is usable.
    bool canSwitchStarRemoval() const;
    bool canSwitchDenoise() const;

    /// What keeps an engine from running, given the last probe: "not
    /// installed", "not licensed", "too old" or "terms not accepted";
    /// nothing when it has no problem or nothing was probed yet.
    std::optional<std::string> problem(StarRemovalEngine engine) const;
    std::optional<std::string> problem(DenoiseEngine engine) const;

    /// Opens a review of `license` on the user's request.
    void reviewTerms(const StarNetLicense& license);
    /// Ends the pending review: records the acceptance and applies what waited
    /// for it, or runs the decline step; then probes again. Nothing pending: nothing happens.
    void finishReview(bool accepted);

    /// Downloads and installs a free program; once installed, stores its path,
    /// probes, and asks for its terms when they are not accepted. A program
    /// already downloading starts nothing.
    void download(StarNetTool tool);

    /// Moves the alert prepared by an accepted download into `installedAlert`.
    void showInstalledAlert();
    bool showsInstalledAlert() const { return installedAlert_.has_value(); }
    /// False dismisses the alert; true does nothing.
    void setShowsInstalledAlert(bool shows);

    /// Turns the program's step on in the open image's pending processing
    /// settings: StarNet2 separates stars with no tightening, DeepSNR denoises
    /// at the default strength. Settings already like that are not written.
    void turnOn(StarNetTool tool);

    /// The settings key of a downloaded program's path: "starNet2ToolPath" or "deepSNRToolPath".
    static const char* pathKey(StarNetTool tool);

Q_SIGNALS:
    void enginesChanged();
    void installedChanged();
    void reviewChanged();
    void installedAlertChanged();
    void failureChanged();
    /// The newest probe's result is in place (changed or not).
    void probeFinished();

private:
    PipelineConfiguration configuration() const;
    void setEngines(std::optional<ToolSelection> engines);
    void setInstalled(std::optional<InstalledTools> installed);
    void setInstalledAlert(std::optional<InstalledToolAlert> alert);
    void setFailure(std::optional<std::string> failure);
    void probed(std::uint64_t number, InstalledTools result);
    void chooseNeeding(std::optional<StarNetTool> tool, std::function<void()> write);
    void store(const char* key, const std::string& value);
    void downloadFinished(StarNetTool tool, bool installed);
    void afterDownload(StarNetTool tool);
    void removeDownload(StarNetTool tool);
    const InstalledTools::FreeTool* freeTool(StarNetTool tool) const;
    bool usable(StarRemovalEngine engine) const;
    bool usable(DenoiseEngine engine) const;
    void notifyHost() const;

    ToolSettingsHost host_;
    Settings defaults_;
    LicenseAcceptances licenseAcceptances_;
    Probe probe_;
    Remove remove_;
    ToolDownloads* downloads_ = nullptr;

    std::optional<ToolSelection> engines_;
    std::optional<InstalledTools> installed_;
    std::optional<LicenseReview> review_;
    std::optional<InstalledToolAlert> installedAlert_;
    std::optional<InstalledToolAlert> acceptedDownload_;
    std::optional<std::string> failure_;

    std::uint64_t probeNumber_ = 0;
    std::vector<std::function<void()>> waiting_;
    std::set<StarNetTool> downloading_;
};

}  // namespace velnor::app
