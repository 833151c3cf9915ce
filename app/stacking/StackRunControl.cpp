// The main-thread half of a stack run in the stacking model: Start Stack, the
// version choice, the plan, the job and the completion.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include "app/pipeline/PipelineConfiguration.hpp"
#include "app/pipeline/PipelineController.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"

#include "app/stacking/KeptMaster.hpp"
#include "app/stacking/FrameVerdicts.hpp"
#include "core/project/JSONFile.hpp"
#include "core/stacking/LightSizeGate.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

/// The sentence a failed run shows. Running the same lights again cannot
/// match stars that did not match: that failure says what to change.
std::string runFailureSentence(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PipelineError& failure) {
        if (failure.kind() == PipelineError::Kind::noFrameAligned)
            return Strings::Stack::noFrameAligned(failure.referenceStars());
    } catch (...) {
    }
    return PipelineController::sentence(error, "stack these frames");
}

}  // namespace

/// One started run: its number, the job's handle, and the verdicts the list
/// had when it started, which a cancelled or failed run leaves as they were.
struct StackModel::RunState {
    std::uint64_t id = 0;
    std::optional<LaneTask<StackJob::Result>> task;
    std::vector<StackFrame> framesBefore;
    std::optional<QualityGate::SetMedians> mediansBefore;
    /// The output lock of the master the run writes, let go when the run ends.
    std::shared_ptr<OutputLock> outputLock;
    ~RunState() {
        if (task && !task->isDone()) task->cancel();
    }
};

namespace {

std::string packageName(const fs::path& url) {
    fs::path p = url;
    if (!p.empty() && !p.has_filename()) p = p.parent_path();
    return p.stem().string();
}

/// Runs `action` on the GUI thread when the model still exists and the run is still the given one.
template <class F>
void postToModel(const QPointer<StackModel>& model, F action) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [model, action = std::move(action)]() mutable {
            if (StackModel* m = model.data()) action(*m);
        },
        Qt::QueuedConnection);
}

}  // namespace

LaneTask<StackJob::Result>* StackModel::jobTask() {
    if (!run_ || !run_->task) return nullptr;
    return &*run_->task;
}

void StackModel::setLivePicture(std::optional<LivePicture> value) {
    if (!value && !livePicture_) return;
    livePicture_ = std::move(value);
    Q_EMIT livePictureChanged();
}

bool StackModel::headerCheckPending() const {
    const auto& fits = fitsExtensions();
    return std::any_of(frames_.begin(), frames_.end(), [&fits](const StackFrame& f) {
        return f.included && !f.metadata && fits.contains(lowerExtension(f.url));
    });
}

void StackModel::run() {
    if (headerWait_) return;
    finishCropEditing();
    if (!headerCheckPending()) {
        startRun();
        return;
    }
    const std::uint64_t wait = ++runCounter_;
    setRunWait(wait);
    awaitHeadersThenStart(wait);
}

void StackModel::awaitHeadersThenStart(std::uint64_t wait) {
    afterHeaderReads([this, wait] {
        // A reset in the meantime forgot the wait; a batch started meanwhile is awaited too.
        if (headerWait_ != wait) return;
        if (headersPending()) {
            awaitHeadersThenStart(wait);
            return;
        }
        setRunWait(std::nullopt);
        startRun();
    });
}

std::optional<StackPlan> StackModel::plan(const fs::path& writing) const {
    if (blocker()) return std::nullopt;
    StackPlan plan;
    const auto urls = [](const std::vector<StackFrame>& rows) {
        std::vector<fs::path> out;
        out.reserve(rows.size());
        for (const auto& r : rows) out.push_back(r.url);
        return out;
    };
    plan.lights = urls(includedFrames(FrameKind::light));
    plan.darks = urls(includedFrames(FrameKind::dark));
    plan.flats = urls(includedFrames(FrameKind::flat));
    plan.biases = urls(includedFrames(FrameKind::bias));
    if (cropEnabled_) plan.crop = crop_;
    if (autoCrop_) plan.autoCropCoverage = autoCropCoverage_;
    plan.flatFromLights = flatFromLights_;
    plan.outputURL = writing;
    std::vector<std::string> excludedPaths;
    const auto common = commonLightSize(frames_);
    for (const auto& f : frames_) {
        if (f.qualityExempt) plan.qualityExempt.insert(f.url.string());
        if (f.kind == FrameKind::light && !f.included) {
            // Nobody chose to leave out a file that cannot be read: it is recorded apart.
            if (const auto reason = unreadableReason(f.url)) {
                plan.unreadableLights.insert_or_assign(f.url.string(), *reason);
                continue;
            }
            plan.excludedLights.push_back(f.url);
            excludedPaths.push_back(f.url.string());
            // Nor did anyone choose to leave out a light of another size than the night's.
            const auto size = loadSizes_.find(f.url);
            if (common && size != loadSizes_.end() && size->second != *common)
                plan.otherSizeLights.insert_or_assign(f.url.string(), LightSizeGate::refusal(size->second, *common));
        }
    }
    plan.excludedVerdicts = StackRecord::excludedVerdictsFor(excludedPaths, versions_);
    plan.cacheDirectoryPath =
        PipelineConfiguration::current(*defaults_, LicenseAcceptances::standard()).cacheDirectoryPath;
    plan.mosaic = mosaic_;
    return plan;
}

void StackModel::startRun() {
    if (phase_.isRunning() || blocker() || !outputURL_) return;
    // Nothing is stacked for a master that could not be written.
    if (const auto problem = locationProblem(*outputURL_)) {
        setPhase(Phase::failed(*problem));
        log("Stacking failed: " + *problem);
        return;
    }
    // The project's folder is opened once, here (made when new, never
    // through a link), and everything the run does in the project is done
    // relative to it: the numbering, the master, its stored preview, the
    // project file and the lock files. A path swapped meanwhile for another
    // folder or a link takes nothing.
    const std::optional<ProjectPackage> opened = openProject(*outputURL_, "Stacking failed: ");
    if (!opened) return;
    const ProjectPackage package = *opened;
    // Masters that no version lists (a run ended between writing its master
    // and recording it) are listed again first, so the new version takes the
    // next number after them instead of leaving a gap. The project file is
    // read on the project-file worker, in turn with the window's other reads
    // and writes; the run waits for it as it waits for header reads.
    const std::uint64_t wait = ++runCounter_;
    setRunWait(wait);
    projectFiles_.run<VersionNumbering>(
        [package] {
            VersionNumbering numbering;
            try {
                package.takeBackUnlistedMasters(
                    [&numbering](std::string_view line) { numbering.takenBack.emplace_back(line); });
            } catch (const JSONFile::TooLargeError&) {
                // A file past the reader's bounds is not read a second time.
                numbering.readable = false;
                return numbering;
            } catch (const JSONFile::NestedTooDeeplyError&) {
                numbering.readable = false;
                return numbering;
            } catch (const fs::filesystem_error& e) {
                if (e.code() == std::errc::file_too_large) {
                    numbering.readable = false;
                    return numbering;
                }
                // Otherwise the read that follows says what it finds.
            } catch (...) {
                // An unreadable project file is reported by the read that follows.
            }
            numberVersion(package, numbering);
            return numbering;
        },
        this,
        [this, wait, package](VersionNumbering numbering) {
            // A reset in the meantime forgot the wait.
            if (headerWait_ != wait) return;
            setRunWait(std::nullopt);
            // The project moved meanwhile: its own file numbers the version.
            if (!outputURL_ || ProjectPackage(*outputURL_).url() != package.url()) {
                startRun();
                return;
            }
            if (!numbering.readable) {
                const std::string text = "The project file in " + packageName(package.url()) +
                                         " could not be read, so no version was added.";
                setPhase(Phase::failed(text));
                log("Stacking failed: " + text);
                return;
            }
            if (numbering.refusal) {
                setPhase(Phase::failed(*numbering.refusal));
                log("Stacking failed: " + *numbering.refusal);
                return;
            }
            beginRun(package, numbering.number, numbering.takenBack, std::move(numbering.lock));
        });
}

std::optional<ProjectPackage> StackModel::openProject(const fs::path& location, std::string_view failurePrefix) {
    try {
        return ProjectPackage(location).opened(true);
    } catch (const ProjectPackageError& linked) {
        // A project folder that is a link would take the run outside the project.
        setPhase(Phase::failed(linked.what()));
        log(std::string(failurePrefix) + linked.what());
    } catch (...) {
        const std::string text = PipelineController::sentence(std::current_exception(), "open the project");
        setPhase(Phase::failed(text));
        log(std::string(failurePrefix) + text);
    }
    return std::nullopt;
}

void StackModel::numberVersion(const ProjectPackage& package, VersionNumbering& numbering) {
    // Numbered under the project's lock, with the master's output lock taken,
    // so that no other run (a command-line one included) writes the same master.
    try {
        auto claim = package.claimNextVersion();
        numbering.number = claim.number;
        numbering.lock = std::make_shared<OutputLock>(std::move(claim.lock));
    } catch (const OutputLockError& failure) {
        if (failure.kind() == OutputLockError::Kind::held) {
            numbering.refusal = "Another run is writing " + failure.output().filename().string() + " in " +
                                packageName(package.url()) + "; wait for it to end and try again.";
            return;
        }
        // A folder that takes no lock file takes no master either: the write says why in its own words.
        try {
            numbering.number = package.exists() ? package.nextVersionNumber(package.read()) : 1;
        } catch (...) {
            numbering.readable = false;
        }
    } catch (...) {
        numbering.readable = false;
    }
}

void StackModel::setRunWait(std::optional<std::uint64_t> wait) {
    if (headerWait_ == wait) return;
    headerWait_ = wait;
    Q_EMIT headerWaitChanged();
}

void StackModel::beginRun(const ProjectPackage& package, std::int64_t number,
                          const std::vector<std::string>& takenBack, std::shared_ptr<OutputLock> lock) {
    if (phase_.isRunning()) return;
    std::optional<StackPlan> planned = plan(package.masterURL(number));
    if (!planned) return;
    if (package.isOpen()) planned->package = package;
    const StackPlan runPlan = std::move(*planned);

    auto state = std::make_shared<RunState>();
    state->framesBefore = frames_;
    state->mediansBefore = qualityMedians_;
    state->outputLock = std::move(lock);

    if (undoStack_) undoStack_->clear();
    editBurst_.reset();
    setPendingMaster(std::nullopt);
    setJobStartedAt(clock_->now());
    if (!statusLog_.empty()) {
        statusLog_.clear();
        Q_EMIT statusLogChanged();
    }
    for (const std::string& line : takenBack) log(line);
    std::vector<StackFrame> edited = frames_;
    for (auto& f : edited) {
        if (f.autoExcluded) continue;
        f.note.reset();
        f.alignmentSkipped = false;
    }
    setFrames(std::move(edited));
    const bool calibrated = !runPlan.darks.empty() || !runPlan.flats.empty() || !runPlan.biases.empty();
    setPhase(Phase::running(calibrated ? std::string("Building calibration masters")
                                       : Strings::Stack::stageDetecting(
                                             0, static_cast<std::int64_t>(runPlan.lights.size()))));
    setProgress(std::nullopt);
    setLivePicture(std::nullopt);
    if (onJobStarted) onJobStarted();

    // Worker callbacks reach the model through queued calls that carry the run's number.
    const std::uint64_t id = ++runCounter_;
    QPointer<StackModel> self(this);
    const auto current = [id](const StackModel& m) { return m.run_ && m.run_->id == id; };
    StackJob::Log jobLog = [self, current](std::string_view line) {
        postToModel(self, [current, text = std::string(line)](StackModel& m) {
            if (current(m)) m.diagnostics.push_back(text);
        });
    };
    StackJob::Progress jobProgress = [self, current, runPlan](const StackJob::Event& event) {
        postToModel(self, [current, event, runPlan](StackModel& m) {
            if (current(m)) m.progressed(event, runPlan);
        });
    };
    LivePictureCallback live = [self, current](LivePicture picture) {
        postToModel(self, [current, picture = std::move(picture)](StackModel& m) mutable {
            if (current(m)) m.livePictureArrived(std::move(picture));
        });
    };

    state->id = id;
    run_ = state;
    state->task.emplace(startJob_ ? startJob_(runPlan, std::move(jobLog), std::move(jobProgress), std::move(live))
                                  : StackJob::run(runPlan, *scheduler_, std::move(jobLog), std::move(jobProgress),
                                                  std::move(live)));
    state->task->then(this, [this, id, runPlan, package](TaskOutcome<StackJob::Result> outcome) {
        if (!run_ || run_->id != id) return;
        if (outcome.error()) {
            jobFailed(outcome.error(), runPlan);
            return;
        }
        jobSucceeded(outcome.get(), runPlan, package);
    });
}

namespace {

/// Adds to the record the lights the quality check had left out before the run
/// (so the plan did not hand them to it), with the flags and quality that left
/// them out, so that they are kept apart from the lights the user unchecked.
std::map<std::string, std::vector<QualityFlag>> recordEarlierExclusions(
    StackRecord& record, const std::vector<StackFrame>& before, const std::optional<QualityGate::SetMedians>& medians) {
    std::map<std::string, std::vector<QualityFlag>> recorded;
    std::vector<const StackFrame*> excluded;
    std::vector<FrameQuality> judged;
    for (const auto& frame : before) {
        if (frame.kind != FrameKind::light || !frame.quality) continue;
        if (frame.included || frame.autoExcluded) judged.push_back(*frame.quality);
        if (!frame.included && frame.autoExcluded) excluded.push_back(&frame);
    }
    if (excluded.empty()) return recorded;
    // The medians they were judged against; failing flags there, those of the set.
    const auto setMedians = QualityGate::medians(judged);
    for (const StackFrame* frame : excluded) {
        const std::string path = frame->url.string();
        std::vector<QualityFlag> flags;
        if (medians) flags = QualityGate::flags(*frame->quality, *medians, QualityGate::Thresholds{});
        if (flags.empty() && setMedians) flags = QualityGate::flags(*frame->quality, *setMedians, QualityGate::Thresholds{});
        if (!record.autoExcluded) record.autoExcluded.emplace();
        record.autoExcluded->emplace(path, flags);
        if (!record.quality) record.quality.emplace();
        record.quality->emplace(path, *frame->quality);
        recorded.emplace(path, std::move(flags));
    }
    return recorded;
}

}  // namespace

void StackModel::jobSucceeded(StackJob::Result result, const StackPlan& plan, const ProjectPackage& package) {
    const std::optional<double> seconds = finishRecord(result, plan);
    // A master an earlier run could not write is another stack: it stays kept
    // for a later launch, however this one went.
    releaseKeptMaster();
    completeRun(result, plan, package, seconds);
}

std::optional<double> StackModel::finishRecord(StackJob::Result& result, const StackPlan& plan) {
    const StackingPipeline::Report& report = result.report;
    const auto earlier =
        run_ ? recordEarlierExclusions(result.record, run_->framesBefore, run_->mediansBefore)
             : std::map<std::string, std::vector<QualityFlag>>();
    setQualityMedians(report.qualityMedians);
    std::vector<StackFrame> edited = frames_;
    FrameVerdicts::noteResults(edited, report, result.notices);
    // Their notes now read against the medians the record keeps, as when the project is opened again.
    for (auto& frame : edited) {
        const auto flags = earlier.find(frame.url.string());
        if (flags == earlier.end() || flags->second.empty()) continue;
        frame.note = Strings::Stack::reasons(flags->second, frame.quality, report.qualityMedians);
    }
    setFrames(std::move(edited));

    // The stacked lights: in a panel (for a mosaic), not skipped and not left out by quality.
    const std::set<std::string> skipped(report.skipped.begin(), report.skipped.end());
    std::set<std::string> inPanel;
    if (plan.mosaic)
        for (const auto& panel : plan.mosaic->panelsAmong(plan.lights))
            for (const auto& l : panel.lights) inPanel.insert(l.string());
    std::vector<fs::path> stacked;
    for (const auto& l : plan.lights) {
        const std::string p = l.string();
        if (skipped.contains(p) || report.autoExcluded.contains(p)) continue;
        if (plan.mosaic && !inPanel.contains(p)) continue;
        stacked.push_back(l);
    }
    StackRecord& record = result.record;
    record.integration = integration(stacked);
    record.captures = captures();
    if (!plan.unreadableLights.empty()) record.unreadableLights = plan.unreadableLights;
    if (!plan.otherSizeLights.empty()) record.otherSizeLights = plan.otherSizeLights;
    std::optional<double> seconds;
    if (jobStartedAt_)
        seconds = std::chrono::duration<double>(clock_->now() - *jobStartedAt_).count();
    record.stackSeconds = seconds;
    return seconds;
}

void StackModel::completeRun(const StackJob::Result& result, const StackPlan& plan, const ProjectPackage& package,
                             std::optional<double> seconds) {
    const StackingPipeline::Report& report = result.report;
    const StackRecord& record = result.record;
    const auto number = ProjectPackage::versionNumber(plan.outputURL).value_or(1);
    // The project file may be large: the version is added, and the list read
    // back, on the project-file worker while the run still shows as running.
    struct Written {
        std::vector<std::string> warnings;
        std::optional<std::string> failure;
        std::vector<ProjectVersion> versions;
        /// The project's path no longer leads to the folder the run wrote into.
        bool moved = false;
    };
    // Every light of the list is counted once: the lights the check left out
    // before the run are in the record's exclusions with their flags.
    RunOutcome outcome;
    outcome.aligned = report.aligned;
    outcome.flags = record.autoExcluded.value_or(std::map<std::string, std::vector<QualityFlag>>());
    outcome.skipped = static_cast<std::int64_t>(report.skipped.size());
    outcome.medians = report.qualityMedians;
    if (record.excludedLights)
        for (const std::string& path : *record.excludedLights) {
            if (outcome.flags.contains(path)) continue;
            if (record.otherSizeLights && record.otherSizeLights->contains(path))
                ++outcome.otherSize;
            else
                ++outcome.leftOutByYou;
        }
    if (record.unreadableLights) outcome.unreadable = static_cast<std::int64_t>(record.unreadableLights->size());
    // The lights of another size are among the excluded ones.
    outcome.total = record.listedLights();
    projectFiles_.run<Written>(
        [package, number, record] {
            Written written;
            try {
                // An existing project file that cannot be read is left as it is: the
                // master stays and its number is skipped next time.
                package.appendVersion(ProjectVersion(number, record, std::nullopt),
                                      [&](std::string_view line) { written.warnings.emplace_back(line); });
            } catch (const std::exception& e) {
                written.failure = Strings::Stack::projectNotWritten(packageName(package.url()), e);
            }
            try {
                written.versions = package.read().versions();
            } catch (...) {
                written.versions.clear();
            }
            written.moved = package.isOpen() && !package.stillAtItsPath();
            return written;
        },
        this,
        [this, outcome = std::move(outcome), integration = record.integration, seconds, master = plan.outputURL,
         package, notFlushed = result.masterFolderNotFlushed](Written written) mutable {
            for (auto& line : written.warnings) diagnostics.push_back(std::move(line));
            if (notFlushed) log(Strings::Stack::masterFolderNotFlushed(master.string()));
            if (written.failure) log(*written.failure);
            if (written.moved) {
                // The master and its version are in the folder the run opened;
                // what the path names now is another folder, which is neither
                // opened nor written into.
                const std::string sentence = Strings::Stack::projectFolderMoved(package.url().string());
                endJob(Phase::failed(sentence));
                log(sentence);
                return;
            }
            setLastRunSource(loadedRecordMaster_);
            setLoadedRecordMaster(master);
            // The workspace names the project by its path, as an opened project does.
            setLoadedPackage(ProjectPackage(package.url()));
            setVersions(std::move(written.versions));
            endJob(Phase::idle());

            const std::string aligned = std::to_string(outcome.aligned);
            const std::string total = std::to_string(outcome.total);
            const std::string masterName = master.filename().string();
            const std::string elapsed = seconds ? " in " + Strings::Canvas::elapsed(*seconds) : std::string();
            setLastRunSummary("Stacked " + aligned + " of " + total + " frames into " + masterName + elapsed);
            lastRunOutcome = std::move(outcome);
            const std::string integrationPart =
                integration ? " (" + Strings::Stack::integrationText(*integration) + " integration)" : "";
            log("Stacked " + aligned + " of " + total + " frames" + integrationPart + " into " + masterName + elapsed);
            chime.playIfWanted();
            if (onMasterWritten) onMasterWritten(master);
        });
}

void StackModel::restoreVerdicts(const RunState& state) {
    // Only the fields a run writes go back; metadata and warnings read meanwhile
    // stay. A light the survey measured during the run has no quality again and
    // is measured anew by the recovery survey, which then judges the whole set.
    std::map<fs::path, const StackFrame*> before;
    for (const auto& frame : state.framesBefore) before.emplace(frame.url, &frame);
    std::vector<StackFrame> edited = frames_;
    for (auto& frame : edited) {
        const auto found = before.find(frame.url);
        if (found == before.end()) continue;
        const StackFrame& old = *found->second;
        frame.included = old.included;
        frame.autoExcluded = old.autoExcluded;
        frame.alignmentSkipped = old.alignmentSkipped;
        frame.note = old.note;
        frame.quality = old.quality;
        frame.surveyed = old.surveyed;
    }
    setFrames(std::move(edited));
    setQualityMedians(state.mediansBefore);
    refreshWarnings();
    refreshPreview();
}

void StackModel::jobFailed(const std::exception_ptr& error, const StackPlan& plan) {
    try {
        std::rethrow_exception(error);
    } catch (StackJob::MasterNotWritten& failure) {
        if (failure.kept && failure.result) {
            // The stack is done and kept: its verdicts stand, and the master
            // waits for a place that can take it.
            const std::string sentence = failure.what();
            KeptStack kept{KeptMaster({*failure.kept, failure.result->record, plan.outputURL, sentence, std::nullopt}),
                           std::move(*failure.result), plan, std::nullopt};
            kept.seconds = finishRecord(kept.result, plan);
            try {
                // The note the job wrote offers it already; this one adds what the run's end knows.
                kept.master.renote(kept.result.record, kept.seconds);
            } catch (const std::exception& e) {
                log("The kept master's note could not be completed: " + std::string(e.what()));
            }
            holdKeptMaster(std::move(kept));
            endJob(Phase::failed(sentence));
            log("Stacking failed: " + sentence);
            return;
        }
    } catch (...) {
    }
    if (run_) restoreVerdicts(*run_);
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        endJob(Phase::idle());
        log("Stacking cancelled");
    } catch (...) {
        const std::string sentence = runFailureSentence(error);
        markUnreadable(error, sentence);
        endJob(Phase::failed(sentence));
        log("Stacking failed: " + sentence);
    }
    recoverSurvey();
}

void StackModel::writeKeptMaster(const fs::path& location) {
    if (!keptMaster_ || phase_.isRunning() || headerWait_) return;
    if (const auto problem = locationProblem(location)) {
        setPhase(Phase::failed(*problem));
        log("Master not written: " + *problem);
        return;
    }
    // Opened once, as for a run, and numbered as every other version, a new project's first included.
    const std::optional<ProjectPackage> opened = openProject(location, "Master not written: ");
    if (!opened) return;
    const ProjectPackage package = *opened;
    // Read on the project-file worker, in turn with the window's other reads
    // and writes; the write waits for it as a run waits for header reads.
    const std::uint64_t wait = ++runCounter_;
    setRunWait(wait);
    projectFiles_.run<VersionNumbering>(
        [package] {
            VersionNumbering numbering;
            numberVersion(package, numbering);
            return numbering;
        },
        this,
        [this, wait, location, package](VersionNumbering numbering) {
            if (headerWait_ != wait) return;
            setRunWait(std::nullopt);
            if (!keptMaster_ || phase_.isRunning()) return;
            std::optional<std::string> text = numbering.refusal;
            if (!numbering.readable)
                text = "The project file in " + packageName(package.url()) + " could not be read, so no version was added.";
            if (text) {
                setPhase(Phase::failed(*text));
                log("Master not written: " + *text);
                return;
            }
            placeKeptMaster(location, package, numbering.number, std::move(numbering.lock));
        });
}

void StackModel::placeKeptMaster(const fs::path& location, const ProjectPackage& package, std::int64_t number,
                                 std::shared_ptr<OutputLock> lock) {
    // Later runs keep the project here too.
    setOutputURL(location);
    StackPlan plan = keptMaster_->plan;
    plan.outputURL = package.masterURL(number);
    plan.package = package;

    auto state = std::make_shared<RunState>();
    state->id = ++runCounter_;
    state->framesBefore = frames_;
    state->mediansBefore = qualityMedians_;
    state->outputLock = std::move(lock);
    const std::uint64_t id = state->id;
    run_ = state;
    setPhase(Phase::running("Writing master"));
    setProgress(std::nullopt);
    const fs::path file = keptMaster_->file();
    StackJob::Result result = keptMaster_->result;
    state->task.emplace(scheduler_->run(
        ComputeLane::stack, CancellationToken::none,
        [file, package, number, result = std::move(result)](const CancellationToken&) mutable -> StackJob::Result {
            result.masterFolderNotFlushed = !StackJob::placeKeptMaster(file, package, number);
            return result;
        }));
    state->task->then(this, [this, id, plan, package](TaskOutcome<StackJob::Result> outcome) {
        if (!run_ || run_->id != id || !keptMaster_) return;
        if (outcome.error()) {
            std::string sentence = PipelineController::sentence(outcome.error(), "write the master");
            try {
                std::rethrow_exception(outcome.error());
            } catch (const StackJob::MasterNotWritten& failure) {
                sentence = StackJob::MasterNotWritten::sentence(failure.folder, failure.reason, true);
            } catch (...) {
            }
            endJob(Phase::failed(sentence));
            log("Master not written: " + sentence);
            return;
        }
        const std::optional<double> seconds = keptMaster_->seconds;
        // It is in the project now: the kept copy goes.
        keptMaster_->master.discard();
        keptMaster_.reset();
        Q_EMIT keptMasterChanged();
        completeRun(outcome.get(), plan, package, seconds);
    });
}

void StackModel::releaseKeptMaster() {
    if (!keptMaster_) return;
    keptMaster_.reset();
    Q_EMIT keptMasterChanged();
}

void StackModel::holdKeptMaster(KeptStack kept) {
    keptMaster_ = std::move(kept);
    Q_EMIT keptMasterChanged();
}

void StackModel::discardKeptMaster() {
    if (!keptMaster_) return;
    keptMaster_->master.discard();
    keptMaster_.reset();
    Q_EMIT keptMasterChanged();
}

bool StackModel::offerKeptMaster() {
    if (phase_.isRunning() || keptMaster_) return false;
    const std::vector<KeptMaster> waiting = KeptMaster::waiting();
    if (waiting.empty()) return false;
    const KeptMaster::Note* note = &waiting.front().note();
    resetChoices();
    setIsProject(true);
    restoreChoices(note->record);
    const std::optional<ProjectPackage> package = ProjectPackage::containing(note->place);
    setOutputURL(package ? package->url() : note->place);

    // The run's result as far as writing it as a version needs: what the record keeps.
    StackJob::Result result;
    result.report.aligned = note->record.alignedCount;
    result.report.skipped = note->record.alignmentSkipped.value_or(std::vector<std::string>{});
    result.report.autoExcluded = note->record.autoExcluded.value_or(std::map<std::string, std::vector<QualityFlag>>{});
    result.report.qualityMedians = note->record.qualityMedians;
    result.record = note->record;
    StackPlan plan;
    for (const auto& light : note->record.lights) plan.lights.emplace_back(light);
    plan.outputURL = note->place;
    plan.mosaic = note->record.mosaic;
    holdKeptMaster(KeptStack{waiting.front(), std::move(result), std::move(plan), note->seconds});
    std::string sentence = note->sentence;
    if (waiting.size() > 1)
        sentence += " " + Strings::Stack::moreKeptMasters(static_cast<std::int64_t>(waiting.size() - 1));
    setPhase(Phase::failed(sentence));
    rereadRestoredRows();
    return true;
}

void StackModel::progressed(const StackJob::Event& event, const StackPlan& plan) {
    if (!phase_.isRunning()) return;
    if (const auto at = StackJob::position(event, plan)) {
        setPhase(Phase::running(at->stage));
        if (at->fraction) setProgress(at->fraction);
    }
    if (event.kind == StackJob::Event::Kind::calibrationNotice && event.notice) {
        log("Excluded " + fs::path(event.notice->path).filename().string() + " from master " +
            MasterBuilding::Progress::toString(event.notice->master));
    }
    if (event.kind == StackJob::Event::Kind::pipeline && event.pipeline &&
        event.pipeline->kind == StackingPipeline::Progress::Kind::judged && event.pipeline->judgement) {
        std::vector<StackFrame> edited = frames_;
        FrameVerdicts::noteJudgement(edited, *event.pipeline->judgement);
        setFrames(std::move(edited));
    }
}

void StackModel::livePictureArrived(LivePicture picture) {
    if (!phase_.isRunning()) return;
    if (livePicture_ && picture.sequence <= livePicture_->sequence) return;
    setLivePicture(std::move(picture));
}

void StackModel::endJob(const Phase& phase) {
    // The master is written and recorded, or will not be: other runs may write it now.
    if (run_) run_->outputLock.reset();
    setPhase(phase);
    setProgress(std::nullopt);
    setLivePicture(std::nullopt);
    setJobStartedAt(std::nullopt);
}

void StackModel::listVersionsAnew() {
    setVersions({});
    refreshVersions();
}

void StackModel::refreshVersions() {
    const std::uint64_t read = ++versionsReadCounter_;
    const std::optional<ProjectPackage> listed = listedPackage();
    if (!listed) {
        setVersions({});
        return;
    }
    ++versionsPending_;
    const ProjectPackage package = *listed;
    projectFiles_.run<std::vector<ProjectVersion>>(
        [package]() -> std::vector<ProjectVersion> {
            try {
                return package.read().versions();
            } catch (...) {
                return std::vector<ProjectVersion>();  // an unreadable project file lists no versions
            }
        },
        this, [this, read, package](std::vector<ProjectVersion> versions) { versionsRead(read, package, std::move(versions)); });
}

void StackModel::versionsRead(std::uint64_t read, const std::optional<ProjectPackage>& package,
                              std::vector<ProjectVersion> versions) {
    --versionsPending_;
    if (read != versionsReadCounter_ || package != listedPackage()) return;
    setVersions(std::move(versions));
}

std::optional<double> StackModel::integration(const std::vector<fs::path>& urls) const {
    const std::set<fs::path> wanted(urls.begin(), urls.end());
    bool any = false;
    double total = 0;
    for (const auto& f : frames_) {
        if (!wanted.contains(f.url)) continue;
        any = true;
        if (!f.metadata || !f.metadata->exposureSeconds) return std::nullopt;
        total += *f.metadata->exposureSeconds;
    }
    if (!any) return std::nullopt;
    return total;
}

std::optional<std::map<std::string, FrameCapture>> StackModel::captures() const {
    std::map<std::string, FrameCapture> out;
    for (const auto& f : frames_) {
        if (f.kind != FrameKind::light || !f.metadata) continue;
        out.emplace(f.url.string(), FrameCapture::from(*f.metadata));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace velnor::app
