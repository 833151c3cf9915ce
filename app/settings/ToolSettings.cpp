/*
 * Keeps the chosen engines, the outside programs found and the licence reviews in step with the
 * stored settings. A probe runs on a worker thread and its result is queued back to the
 * application's thread, where it replaces `installed_`. Choosing an engine or finishing a download
 * may open a review, which carries the work to do on acceptance or refusal until `finishReview`
 * runs it. Setters emit signals for the views, and `notifyHost` tells the application that stored
 * settings or terms have changed.
 */
#include "app/settings/ToolSettings.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/ground/Strings.hpp"
#include "core/develop/ParameterDescriptor.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor::app {

namespace {

constexpr const char* starRemovalKey = "starRemovalEngine";
constexpr const char* denoiseKey = "denoiseEngine";

/// The text without control characters, so an error text from outside stays one line.
std::string withoutControls(const std::string& text) {
    // The bytes are read as unsigned so that UTF-8 text survives: both bytes of "é" (0xC3 0xA9)
    // are above 0x20 and stay. A line break is dropped without a replacement, so "a\nb" becomes
    // "ab".
    std::string clean;
    clean.reserve(text.size());
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) clean.push_back(static_cast<char>(c));
    return clean;
}

/// Why a file operation failed, for the user: the system's reason and the path it concerned.
std::string reasonOf(const std::exception& error) {
    // For file errors the message is put together from the error code and first path, giving for
    // example "Permission denied (/some/folder)", instead of the longer text of `what()`.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string reason = file->code().message();
        if (!file->path1().empty()) reason += " (" + file->path1().string() + ")";
        return withoutControls(reason);
    }
    return withoutControls(error.what());
}

/// What keeps a free program from running.
std::optional<std::string> freeProblem(const InstalledTools::FreeTool& tool) {
    using Kind = StarNetTools::Status::Kind;
    // A ready program still has a problem while its terms are not accepted, so both fields have to
    // be looked at.
    switch (tool.status.kind) {
        case Kind::tooOld: return "too old";
        case Kind::notInstalled: return "not installed";
        case Kind::termsNotAccepted: return "terms not accepted";
        case Kind::ready: return tool.termsAccepted ? std::nullopt : std::optional<std::string>("terms not accepted");
    }
    return std::nullopt;
}

/// A free program is usable when it is ready, or found and waiting only for
/// terms that can be shown to the user.
bool freeUsable(const InstalledTools::FreeTool& tool) {
    using Kind = StarNetTools::Status::Kind;
    // This is wider than having no problem: a program whose terms are open but whose licence text
    // was found has a problem and is still usable, because choosing it opens the review.
    if (tool.status.kind == Kind::ready) return tool.termsAccepted || tool.license.has_value();
    if (tool.status.kind == Kind::termsNotAccepted) return tool.license.has_value();
    return false;
}

}  // namespace

ToolSettings::Probe ToolSettings::standardProbe() {
    return [](const PipelineConfiguration& configuration) { return InstalledTools::probe(configuration); };
}

ToolSettings::Parts ToolSettings::Parts::standard() {
    // The last part, the removal function, is left empty here and filled in by the constructor.
    return Parts{Settings(), LicenseAcceptances::standard(), ToolDownloads::standardInstaller(), standardProbe(), {}};
}

std::string ToolSettings::LicenseReview::id() const { return std::string(toString(license.tool)); }

ToolSettings::ToolSettings(ToolSettingsHost host, Parts parts, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      defaults_(std::move(parts.defaults)),
      licenseAcceptances_(std::move(parts.licenseAcceptances)),
      probe_(parts.probe ? std::move(parts.probe) : standardProbe()),
      remove_(std::move(parts.remove)),
      downloads_(new ToolDownloads(std::move(parts.installer), this)) {
    // The default removal goes through the installer that `downloads_` owns, so it can only be set
    // once `downloads_` exists.
    if (!remove_) {
        remove_ = [downloads = downloads_](StarNetTool tool) { downloads->installer().remove(tool); };
    }
    connect(downloads_, &ToolDownloads::finished, this, &ToolSettings::downloadFinished);
}

const char* ToolSettings::pathKey(StarNetTool tool) {
    return tool == StarNetTool::starNet2 ? "starNet2ToolPath" : "deepSNRToolPath";
}

PipelineConfiguration ToolSettings::configuration() const {
    // Built anew on each call, so it reflects settings and acceptances written just before.
    return PipelineConfiguration::current(defaults_, licenseAcceptances_);
}

// MARK: - Observed state

void ToolSettings::setEngines(std::optional<ToolSelection> engines) {
    // An unchanged value emits nothing, which spares the views needless updates and ends repeated
    // clearing.
    if (engines_ == engines) return;
    engines_ = std::move(engines);
    Q_EMIT enginesChanged();
}

void ToolSettings::setInstalled(std::optional<InstalledTools> installed) {
    if (installed_ == installed) return;
    installed_ = std::move(installed);
    Q_EMIT installedChanged();
}

void ToolSettings::setReview(std::optional<LicenseReview> review) {
    // Unlike the other setters this one always emits, even when the review was already empty. A
    // review holds callbacks, and `std::function` objects cannot be compared with each other.
    review_ = std::move(review);
    Q_EMIT reviewChanged();
}

void ToolSettings::setInstalledAlert(std::optional<InstalledToolAlert> alert) {
    if (installedAlert_ == alert) return;
    installedAlert_ = alert;
    Q_EMIT installedAlertChanged();
}

void ToolSettings::setFailure(std::optional<std::string> failure) {
    if (failure_ == failure) return;
    failure_ = std::move(failure);
    Q_EMIT failureChanged();
}

void ToolSettings::notifyHost() const {
    if (host_.toolSettingsChanged) host_.toolSettingsChanged();
}

// MARK: - Probe

void ToolSettings::probe(std::function<void()> then) {
    // The configuration is read here, before the thread starts, so the worker sees one fixed copy.
    // The engines are published at once, without waiting for the programs to be examined.
    const PipelineConfiguration current = configuration();
    setEngines(current.tools);
    // Each probe gets a higher number, and only the result with the latest number is accepted.
    // With probes 4 and 5 running, the result of 4 is dropped whenever it arrives, and callbacks
    // handed to probe 4 wait for the result of 5.
    const std::uint64_t number = ++probeNumber_;
    if (then) waiting_.push_back(std::move(then));
    QPointer<ToolSettings> self(this);
    // The worker owns copies of the probe and the configuration and never touches this object.
    QThread* worker = QThread::create([run = probe_, current, self, number] {
        InstalledTools result;
        try {
            result = run(current);
        } catch (...) {
            // A probe that fails reports nothing found.
        }
        // The result is posted to the application object, not to this one, which may be gone by
        // then. `self` is checked only when the posted call runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, number, result = std::move(result)]() mutable {
                if (self) self->probed(number, std::move(result));
            },
            Qt::QueuedConnection);
    });
    // The thread object has no parent and deletes itself when it finishes, so destroying the
    // settings does not destroy a running thread.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void ToolSettings::probed(std::uint64_t number, InstalledTools result) {
    // An older probe may finish after a newer one started: its view of the
    // programs and their terms is out of date.
    if (number != probeNumber_) return;
    setInstalled(std::move(result));
    // The list is emptied before the callbacks run, so one that starts another probe adds to a new
    // list and not to the one being walked.
    auto waiting = std::exchange(waiting_, {});
    for (auto& then : waiting) then();
    Q_EMIT probeFinished();
}

// MARK: - Engines

StarRemovalEngine ToolSettings::starRemoval() const {
    // Before the first probe `engines_` is empty and the stored configuration answers instead.
    return engines_ ? engines_->starRemoval : configuration().tools.starRemoval;
}

DenoiseEngine ToolSettings::denoise() const { return engines_ ? engines_->denoise : configuration().tools.denoise; }

const InstalledTools::FreeTool* ToolSettings::freeTool(StarNetTool tool) const {
    // The result is null until a probe has finished, and the pointer leads into `installed_`, so
    // it must not be kept across another probe.
    if (!installed_) return nullptr;
    return tool == StarNetTool::starNet2 ? &installed_->starNet2 : &installed_->deepSNR;
}

std::optional<std::string> ToolSettings::problem(StarRemovalEngine engine) const {
    // An empty result means either that there is no problem or that nothing has been probed yet.
    // Callers that must tell these apart check `installed_` themselves, as `usable` does.
    if (!installed_) return std::nullopt;
    if (engine == StarRemovalEngine::starXTerminator) return installed_->rcAstroProblem("sxt");
    return freeProblem(installed_->starNet2);
}

std::optional<std::string> ToolSettings::problem(DenoiseEngine engine) const {
    if (!installed_) return std::nullopt;
    if (engine == DenoiseEngine::noiseXTerminator) return installed_->rcAstroProblem("nxt");
    return freeProblem(installed_->deepSNR);
}

bool ToolSettings::usable(StarRemovalEngine engine) const {
    if (!installed_) return false;
    if (engine == StarRemovalEngine::starXTerminator) return !problem(engine);
    return freeUsable(installed_->starNet2);
}

bool ToolSettings::usable(DenoiseEngine engine) const {
    if (!installed_) return false;
    if (engine == DenoiseEngine::noiseXTerminator) return !problem(engine);
    return freeUsable(installed_->deepSNR);
}

bool ToolSettings::canSwitchStarRemoval() const {
    if (!installed_) return false;
    const auto current = starRemoval();
    // The current engine is skipped: if it is the only usable one there is nothing to switch to,
    // and the result is false.
    for (const auto engine : allStarRemovalEngines)
        if (engine != current && usable(engine)) return true;
    return false;
}

bool ToolSettings::canSwitchDenoise() const {
    if (!installed_) return false;
    const auto current = denoise();
    for (const auto engine : allDenoiseEngines)
        if (engine != current && usable(engine)) return true;
    return false;
}

bool ToolSettings::starRemovalMissing() const {
    // Missing means that the chosen engine is not installed and no other one is usable. If another
    // engine is usable, `starRemovalWarning` reports the problem instead, so the two never apply
    // together.
    if (!installed_ || canSwitchStarRemoval()) return false;
    return problem(starRemoval()) == std::optional<std::string>("not installed");
}

bool ToolSettings::denoiseMissing() const {
    if (!installed_ || canSwitchDenoise()) return false;
    return problem(denoise()) == std::optional<std::string>("not installed");
}

std::optional<std::string> ToolSettings::starRemovalWarning() const {
    if (!installed_ || starRemovalMissing()) return std::nullopt;
    const auto engine = starRemoval();
    const auto reason = problem(engine);
    if (!reason) return std::nullopt;
    return Strings::Settings::cannotRun(Strings::Settings::engineName(engine), *reason);
}

std::optional<std::string> ToolSettings::denoiseWarning() const {
    if (!installed_ || denoiseMissing()) return std::nullopt;
    const auto engine = denoise();
    const auto reason = problem(engine);
    if (!reason) return std::nullopt;
    return Strings::Settings::cannotRun(Strings::Settings::engineName(engine), *reason);
}

std::string ToolSettings::choice(StarRemovalEngine engine) const {
    return Strings::Settings::engineChoice(Strings::Settings::engineName(engine), problem(engine));
}

std::string ToolSettings::choice(DenoiseEngine engine) const {
    return Strings::Settings::engineChoice(Strings::Settings::engineName(engine), problem(engine));
}

void ToolSettings::store(const char* key, const std::string& value) { defaults_.set(key, value); }

void ToolSettings::choose(StarRemovalEngine engine) {
    // Only the free engine has terms to review. For the other one `needed` is empty and the choice
    // is stored directly.
    const std::optional<StarNetTool> needed =
        engine == StarRemovalEngine::starNet2 ? std::optional<StarNetTool>(StarNetTool::starNet2) : std::nullopt;
    const std::string value(toString(engine));
    chooseNeeding(needed, [this, value] { store(starRemovalKey, value); });
}

void ToolSettings::choose(DenoiseEngine engine) {
    const std::optional<StarNetTool> needed =
        engine == DenoiseEngine::deepSNR ? std::optional<StarNetTool>(StarNetTool::deepSNR) : std::nullopt;
    const std::string value(toString(engine));
    chooseNeeding(needed, [this, value] { store(denoiseKey, value); });
}

void ToolSettings::chooseNeeding(std::optional<StarNetTool> tool, std::function<void()> write) {
    // Writing comes first, because the engines are then read back from the settings. A failed
    // write leaves the shown engines as they were and does not notify the host.
    auto apply = [this, write = std::move(write)] {
        try {
            write();
        } catch (const std::exception& error) {
            setFailure(Strings::Settings::settingNotSaved(reasonOf(error)));
            return;
        }
        setEngines(configuration().tools);
        notifyHost();
    };
    const InstalledTools::FreeTool* free = tool ? freeTool(*tool) : nullptr;
    // Without a probe or a licence text nothing can be reviewed: the choice is
    // stored, and the program is still refused when it would run.
    if (!free || !free->license || free->termsAccepted) {
        apply();
        return;
    }
    // The store step travels with the review and runs only on acceptance, so declining leaves the
    // old engine chosen.
    setReview(LicenseReview{*free->license, std::move(apply), {}, std::nullopt});
}

// MARK: - Reviews

void ToolSettings::reviewTerms(const StarNetLicense& license) {
    // A review opened this way has no follow-up: accepting records the terms and notifies the
    // host, and declining changes nothing.
    setReview(LicenseReview{license, {}, {}, std::nullopt});
}

void ToolSettings::finishReview(bool accepted) {
    // A second answer finds no review and is ignored.
    if (!review_) return;
    // The review is moved out before it is cleared, because its callbacks and licence are needed
    // below.
    LicenseReview review = std::move(*review_);
    setReview(std::nullopt);
    setFailure(std::nullopt);
    if (accepted) {
        bool recorded = true;
        try {
            licenseAcceptances_.accept(review.license);
        } catch (const std::exception& error) {
            recorded = false;
            setFailure(Strings::Settings::acceptanceFailed(reasonOf(error)));
        }
        if (recorded) {
            if (review.downloaded) {
                const StarNetTool tool = *review.downloaded;
                // `configuration()` already includes the acceptance recorded above, so this asks
                // about the state after it.
                if (configuration().tools.runs(tool)) {
                    const ProcessSettings draft = host_.processDraft ? host_.processDraft() : ProcessSettings{};
                    const bool stepOn = tool == StarNetTool::starNet2 ? draft.starless : draft.denoiseStrength.has_value();
                    const bool imageOpen = host_.hasImage && host_.hasImage();
                    // Turning the step on is offered only for an open image that does not use it
                    // yet: with an image open and `starless` already true, the value is false.
                    acceptedDownload_ = InstalledToolAlert{tool, imageOpen && !stepOn};
                } else {
                    acceptedDownload_.reset();
                }
            }
            // `thenChoose` notifies the host itself once its write has succeeded, so the host is
            // not told twice.
            if (review.thenChoose) review.thenChoose();
            else notifyHost();
        } else if (review.downloaded) {
            // The waiting choice stays unapplied; the downloaded program's path
            // is stored all the same, and it is refused until its terms are accepted.
            notifyHost();
        }
    } else if (review.ifDeclined) {
        review.ifDeclined();
    }
    // Acceptance or removal has made the last probe out of date. The new one starts from the event
    // loop, after the present calls have returned, and is dropped if this object is destroyed
    // first.
    QTimer::singleShot(0, this, [this] { probe(); });
}

// MARK: - Downloads

void ToolSettings::download(StarNetTool tool) {
    // Only downloads that really started are remembered, which lets `downloadFinished` tell them
    // from others.
    if (!downloads_->download(tool)) return;
    downloading_.insert(tool);
}

void ToolSettings::downloadFinished(StarNetTool tool, bool installed) {
    // The entry is removed on failure too, so a later attempt starts afresh. A finish signal for a
    // download not begun here is ignored.
    if (downloading_.erase(tool) == 0 || !installed) return;
    try {
        // The path is stored before the probe, since the probe takes its configuration from the
        // settings.
        store(pathKey(tool), downloads_->installer().program(tool).string());
    } catch (const std::exception& error) {
        setFailure(Strings::Settings::settingNotSaved(reasonOf(error)));
        return;
    }
    probe([this, tool] { afterDownload(tool); });
}

void ToolSettings::afterDownload(StarNetTool tool) {
    const InstalledTools::FreeTool* free = freeTool(tool);
    if (free && free->license && !free->termsAccepted) {
        // Here refusal has a follow-up: it deletes the program and forgets its path. The last
        // field marks the review as belonging to a download.
        setReview(LicenseReview{*free->license, {}, [this, tool] { removeDownload(tool); }, tool});
        return;
    }
    notifyHost();
}

void ToolSettings::removeDownload(StarNetTool tool) {
    try {
        remove_(tool);
    } catch (const std::exception& error) {
        setFailure(Strings::Settings::removalFailed(displayName(tool), reasonOf(error)));
    }
    // The stored path is removed even if deleting the program failed, hence two separate attempts.
    // If both fail, the first message is kept. `finishReview` cleared older failures beforehand,
    // so a failure found here comes from the removal.
    try {
        defaults_.remove(pathKey(tool));
    } catch (const std::exception& error) {
        if (!failure_) setFailure(Strings::Settings::settingNotSaved(reasonOf(error)));
    }
}

// MARK: - Installed alert

void ToolSettings::showInstalledAlert() {
    // The waiting alert is handed over and then emptied, so a second call does not raise it again.
    setInstalledAlert(acceptedDownload_);
    acceptedDownload_.reset();
}

void ToolSettings::setShowsInstalledAlert(bool shows) {
    // Only hiding has an effect, since true carries no alert that could be shown.
    if (!shows) setInstalledAlert(std::nullopt);
}

void ToolSettings::turnOn(StarNetTool tool) {
    const ProcessSettings current = host_.processDraft ? host_.processDraft() : ProcessSettings{};
    ProcessSettings draft = current;
    if (tool == StarNetTool::starNet2) {
        draft.starless = true;
        draft.starDefinition = 0;
    } else {
        const double strength = ParameterDescriptor::denoiseStrength().defaultValue;
        // A default strength of 0 would leave the denoise step off, which the draft expresses as
        // an empty value.
        draft.denoiseStrength = strength > 0 ? std::optional<double>(strength) : std::nullopt;
    }
    // The host receives a draft only if something changed, so turning on what is already set this
    // way does nothing.
    if (draft != current && host_.setProcessDraft) host_.setProcessDraft(draft);
}

}  // namespace velnor::app
