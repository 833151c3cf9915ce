/*
 * Turns recipe changes into pipeline runs and brings their results back into the model. A request
 * passes through startWork, with or without a debounce, to startBuild or startView, which ask for
 * a plan, make an estimator and then listen to the run's events. The events are queued by consume,
 * handed over in order by pump and acted on by handle; a finished run goes through workLanded
 * before its follow-up steps. Answers arrive later, so callbacks compare the run's flag or the
 * document session first. Until landedChainRecipe_ is set, a build drives the window's phase;
 * later builds report through processRequest_.
 */
#include <algorithm>
#include <deque>

#include "app/model/SkyMaskSession.hpp"
#include "app/model/AppModel.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/image/QuarterTurn.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace velnor::app {

// Development runs: deciding and debouncing them, starting builds and views,
// consuming their events, landing them, and the progress estimate.

/// One build or view run of the model: its cancellation flag (the task
/// handle's state), the stream of its events and the events not handled yet.
struct AppModel::Run {
    Work kind = Work::build;
    /// Pending while the run's task is not cancelled.
    std::shared_ptr<PendingCall::State> task = std::make_shared<PendingCall::State>();
    std::optional<PipelineService::Events> events;
    std::deque<PipelineService::Event> queue;
    /// An event's handling waits for the pipeline; later events wait for it.
    bool busy = false;
    /// The run ended (or its loop stopped); nothing more is handled.
    bool over = false;

    // The handle in buildTask_ or viewTask_ shares this state, so cancelling the handle is what
    // turns this true.
    bool cancelled() const { return !task->pending; }
};

// ---- Derived recipes and questions about runs ----

ProcessSettings AppModel::processSettings(const Recipe& recipe) {
    ProcessSettings settings;
    settings.removeGradient = recipe.removeGradient;
    settings.starless = recipe.starless;
    // A set sharpen amount forces star definition to 0, so the settings never ask for both.
    settings.starDefinition = recipe.sharpenAmount ? 0 : recipe.starDefinition;
    // A strength of 0 or below becomes an empty value, so it compares equal to a recipe with no
    // denoising at all.
    settings.denoiseStrength =
        recipe.denoiseStrength && *recipe.denoiseStrength > 0 ? recipe.denoiseStrength : std::nullopt;
    settings.sharpenAmount = recipe.sharpenAmount;
    return settings;
}

Recipe AppModel::viewRecipe() const {
    Recipe view = recipe_;
    // An open crop session works on the uncropped frame, so the recipe's own crop is left out
    // meanwhile.
    if (cropSession_) view.crop.reset();
    return view;
}

Recipe AppModel::runRecipe(const ProcessSettings& settings) const {
    // Everything but the five settings below comes from the recipe as it stands at the call, which
    // lets a later call pick up newer edits with the same settings.
    Recipe run = viewRecipe();
    run.removeGradient = settings.removeGradient;
    run.starless = settings.starless;
    run.starDefinition = settings.starDefinition;
    run.denoiseStrength = settings.denoiseStrength;
    run.sharpenAmount = settings.sharpenAmount;
    return run;
}

bool AppModel::cropIsACut(const std::optional<CropRect>& crop) const {
    // A build under way will replace builtRegion_ when it lands, so no crop can be judged against
    // the present one.
    if (processRequest_) return false;
    if (crop && loadedMasterSize_) {
        // The crop is measured on the turned frame: after a quarter turn a 6000 by 4000 master has
        // to be checked as 4000 by 6000.
        const PixelSize turned = QuarterTurns::size(recipe_.rotation, loadedMasterSize_->first, loadedMasterSize_->second);
        if (!crop->fits(turned.width, turned.height)) return false;
    }
    return PostStackPipeline::region(builtRegion_, crop);
}

// Gives the size of the region a build works on, for the progress estimate. A region of 3000 by
// 2000 pixels gives 6.0. The result is empty when neither the loaded size nor the master's
// megapixels are known.
std::optional<double> AppModel::chainMegapixels() const {
    if (loadedMasterSize_) {
        const PixelSize turned = QuarterTurns::size(recipe_.rotation, loadedMasterSize_->first, loadedMasterSize_->second);
        try {
            const CropRect region = PostStackPipeline::buildRegion(viewRecipe().crop, turned.width, turned.height);
            return static_cast<double>(region.width) * static_cast<double>(region.height) / 1'000'000.0;
        } catch (const Error&) {
            // A crop that does not fit the frame: fall back to the whole master.
        }
    }
    return masterMegapixels_;
}

// Lets requestRender go on drawing during a run. The view recipe must differ from the landed one
// at the statistics tier exactly, with the same stretch mode and sensor; any other tier holds the
// preview until the run lands.
bool AppModel::previewLiveDuringChain() const {
    if (!landedChainRecipe_) return false;
    const Recipe view = viewRecipe();
    return view.stretchMode == landedChainRecipe_->stretchMode && view.sensor == landedChainRecipe_->sensor &&
           view.invalidationTier(*landedChainRecipe_) == InvalidationTier::statistics;
}

// ---- Deciding and starting runs ----

void AppModel::startWork(bool build, bool recollectsOnly, bool coalescible) {
    const bool nothingLanded = !landedChainRecipe_;
    // The build serving a pending processing request reads the recipe again for its final view.
    if (nothingLanded && !build && processRequest_) return;
    // Once a picture has landed, only views flagged recollectsOnly are left to the pending build;
    // other views still start beside it.
    if (processRequest_ && !build && recollectsOnly) return;
    // A view needs layers from an earlier build, so the first run is a build whatever the caller
    // asked for.
    if (nothingLanded) build = true;
    if (coalescible) {
        scheduleWork(build);
    } else if (build) {
        startBuild(processDraft_);
    } else {
        startView();
    }
}

void AppModel::scheduleWork(bool build) {
    pendingWorkTask_.cancel();
    // A build asked for during the wait is not lost to a later view request: a build followed by
    // two views ends in one build. Each call also restarts the wait.
    pendingBuild_ = pendingBuild_ || build;
    pendingWorkTask_ = clock_->callAfter(workDebounce, this, [this] {
        if (pendingBuild_) startBuild(processDraft_);
        else startView();
    });
}

void AppModel::startBuild(const ProcessSettings& settings) {
    if (documentLoading_) return;
    // The waiting request is absorbed here, since the recipe read below already holds its edits.
    pendingWorkTask_.cancel();
    pendingBuild_ = false;
    // Both cancellations are needed: the handle makes late events of the replaced run be dropped,
    // and the pipeline call stops the work itself.
    buildTask_.cancel();
    pipeline_->cancelBuild();

    const Recipe recipe = runRecipe(settings);
    const bool nothingLanded = !landedChainRecipe_;
    // Read before the request is replaced below, because an existing request is what tells a
    // restarted build from a fresh one.
    const std::string stage = processRequest_ ? finishingText : preparingText;
    setProcessRequest(ProcessRequest{settings, stage, std::nullopt, clock_->now()});
    if (nothingLanded) setPhase(Phase::running(stage));
    ProcessRequest started = *processRequest_;
    started.progress = 0.0;
    setProcessRequest(started);
    if (nothingLanded) setChainProgress(0.0);
    // With no estimator the ticker leaves the progress alone until the new plan arrives, instead
    // of moving it by the old run's figures.
    buildEstimator_.reset();
    startProgressTicker();

    const std::optional<std::int64_t> proxyLongEdge =
        canvas_->pixelLongEdge ? std::optional<std::int64_t>(*canvas_->pixelLongEdge) : std::nullopt;
    // Taken once, so the plan and the build that follows it use the same configuration even if the
    // settings change in between.
    const PipelineConfiguration configuration = PipelineConfiguration::current(settings_, LicenseAcceptances::standard());

    auto run = std::make_shared<Run>();
    run->kind = Work::build;
    buildRun_ = run;
    buildTask_ = PendingCall(run->task);

    pipeline_->workPlan(recipe, configuration)
        .then(this, [this, run, recipe, proxyLongEdge, configuration,
                     settings](TaskOutcome<std::vector<ChainStage>> outcome) {
            // A newer build may have replaced this one while the plan was made; returning here
            // keeps the stale run from starting in the pipeline.
            if (run->cancelled()) return;
            std::vector<ChainStage> plan;
            try {
                plan = outcome.get();
            } catch (...) {
                // No plan: the bar stays where it is until the run reports.
            }
            buildEstimator_ = makeEstimator(Work::build, plan);
            // Edits made while the layers build reach the build's final view.
            QPointer<AppModel> self(this);
            // Called by the pipeline when it needs the final view. The processing settings stay
            // those of this build while the rest of the recipe is read anew; if the model is gone,
            // the starting recipe serves.
            PipelineService::ViewRecipe finalView = [self, settings, recipe] {
                return self ? self->runRecipe(settings) : recipe;
            };
            run->events.emplace(pipeline_->runBuild(recipe, proxyLongEdge, configuration, std::move(finalView)));
            consume(run);
        });
}

void AppModel::startView() {
    // A debounced build keeps its timer, since a view does not do a build's work and cancelling
    // the timer would lose it.
    if (!pendingBuild_) {
        pendingWorkTask_.cancel();
        pendingBuild_ = false;
    }
    viewTask_.cancel();
    pipeline_->cancelView();

    const bool busy = phase_.kind == Phase::Kind::running || phase_.kind == Phase::Kind::loading;
    // Unlike a build after the first landing, a view always puts the window itself into the
    // running phase.
    setPhase(Phase::running(busy ? finishingText : preparingText));
    viewEstimator_.reset();
    setChainProgress(0.0);
    startProgressTicker();

    const Recipe recipe = viewRecipe();
    const std::optional<std::int64_t> proxyLongEdge =
        canvas_->pixelLongEdge ? std::optional<std::int64_t>(*canvas_->pixelLongEdge) : std::nullopt;

    auto run = std::make_shared<Run>();
    run->kind = Work::view;
    viewRun_ = run;
    viewTask_ = PendingCall(run->task);

    pipeline_->viewPlan(recipe).then(
        this, [this, run, recipe, proxyLongEdge](TaskOutcome<std::vector<ChainStage>> outcome) {
            if (run->cancelled()) return;
            std::vector<ChainStage> plan;
            // The plan serves only the progress estimate, so a failed one stays empty and the view
            // runs all the same.
            try {
                plan = outcome.get();
            } catch (...) {
            }
            viewEstimator_ = makeEstimator(Work::view, plan);
            run->events.emplace(pipeline_->runView(recipe, proxyLongEdge));
            consume(run);
        });
}

void AppModel::cancelChain() {
    if (!chainStoppable()) return;
    // The task goes on: its stream ends with a cancellation.
    if (viewTask_.isPending()) pipeline_->cancelView();
    else pipeline_->cancelBuild();
}

bool AppModel::chainStoppable() const {
    // An export runs to its end: stopping it would leave a file cut short.
    return !(phase_.kind == Phase::Kind::running && exportPhase_);
}

void AppModel::retryChain() {
    if (isDocumentOpen()) {
        startBuild(processDraft_);
    } else if (document_ && !documentLoading_) {
        // The master itself failed to open: trying again opens it again.
        open(document_->master);
    }
}

// ---- Events ----

void AppModel::consume(const std::shared_ptr<Run>& run) {
    // The run owns the stream that holds this callback, so a strong pointer here would keep the
    // run alive through itself.
    std::weak_ptr<Run> weak = run;
    run->events->onEvent([this, weak](const PipelineService::Event& event) {
        auto run = weak.lock();
        if (!run || run->over) return;
        run->queue.push_back(event);
        pump(run);
    });
}

// Hands over events strictly in order. It stops when the queue is empty, when the run is over or
// busy, or when handle answers false for an event that ends the stream.
void AppModel::pump(const std::shared_ptr<Run>& run) {
    while (!run->busy && !run->over && !run->queue.empty()) {
        if (run->cancelled()) {
            // A replaced or cancelled run: its remaining events are dropped.
            endRun(run);
            return;
        }
        // Taken out of the queue by value, because handle may call endRun, which clears the queue
        // while the event is still being read.
        const PipelineService::Event event = std::move(run->queue.front());
        run->queue.pop_front();
        if (!handle(run, event)) return;
    }
}

void AppModel::endRun(const std::shared_ptr<Run>& run) {
    run->over = true;
    run->queue.clear();
    // Compared first, since a newer run may already sit in this slot and must not be dropped by
    // the end of an older one.
    if (run->kind == Work::build && buildRun_ == run) buildRun_.reset();
    if (run->kind == Work::view && viewRun_ == run) viewRun_.reset();
}

// Stage, log and sky sample events are settled at once and answer true. Done, failed and cancelled
// events mark the run busy, may finish in later callbacks and answer false.
bool AppModel::handle(const std::shared_ptr<Run>& run, const PipelineService::Event& event) {
    using Event = PipelineService::Event;
    const bool isView = run->kind == Work::view;
    auto& estimator = isView ? viewEstimator_ : buildEstimator_;

    if (const auto* stage = std::get_if<Event::Stage>(&event.value)) {
        std::optional<double> fraction;
        if (estimator) {
            const auto now = estimatorNow();
            // The stage is begun before the fraction is read, with the same time for both, so the
            // figure already counts the new stage.
            estimator->begin(stage->stage, now);
            fraction = estimator->fraction(now);
        }
        const std::string name(displayName(stage->stage));
        if (isView) {
            setChainProgress(fraction);
            setPhase(Phase::running(name));
        } else {
            if (processRequest_) {
                ProcessRequest request = *processRequest_;
                request.stage = name;
                request.progress = fraction;
                setProcessRequest(request);
            }
            if (!landedChainRecipe_) {
                setChainProgress(fraction);
                setPhase(Phase::running(name));
            }
        }
        return true;
    }

    if (std::holds_alternative<Event::Log>(event.value)) return true;

    if (const auto* samples = std::get_if<Event::SkySamples>(&event.value)) {
        // Gradient removal may have been switched off since the build started; its samples are
        // then ignored.
        if (recipe_.removeGradient) {
            setSkySampleReport(samples->report);
            // Without a report there are no samples to edit, so an open mask session is closed.
            if (!samples->report && skyMaskSession_) setSkyMaskSession(nullptr);
        }
        return true;
    }

    // Kept for the callbacks below, which compare it to tell whether another document has been
    // opened meanwhile.
    const std::int64_t session = documentSession_;
    // Later events wait until this one is handled; the stream ends with it anyway.
    run->busy = true;
    // Clears the run's handle and, for a build, the request. Once neither a request nor a view is
    // left, the progress ticker stops itself.
    auto clearTask = [this, isView] {
        if (isView) {
            viewTask_ = PendingCall();
        } else {
            setProcessRequest(std::nullopt);
            buildTask_ = PendingCall();
        }
    };

    if (const auto* done = std::get_if<Event::Done>(&event.value)) {
        if (estimator) estimator->finish(estimatorNow());
        // Decided before landing, because workLanded sets landedChainRecipe_ and a first build
        // could no longer be told from a later one.
        const bool marksReady = isView || !landedChainRecipe_;
        workLanded(done->recipe, session, [this, run, session, marksReady, isView, clearTask] {
            // Comes before the checks so that a stale run also leaves its slot.
            endRun(run);
            // Another document, or a newer run of this kind took over while the run landed.
            if (documentSession_ != session || run->cancelled()) return;
            // Has to precede requestRender below, which ignores requests unless the phase is ready
            // or the preview is live.
            if (marksReady) setPhase(Phase::ready());
            // The settings are read from the request, so this must run before clearTask empties
            // it.
            if (!isView && processRequest_) commitProcessing(processRequest_->settings);
            // The wish to open the editor carries the session that made it, so another document's
            // landing does not fulfil it.
            if (openEditorWhenReportLands_ && *openEditorWhenReportLands_ == documentSession_ && skySampleReport_ &&
                recipe_.removeGradient) {
                openEditorWhenReportLands_.reset();
                setSkyMaskModeByHand(true);
            }
            clearTask();
            // A failure or a stop shown before is put right by this landing, unless the processing still fails.
            if (!processFailure_) {
                retireStatusLine("Failed: ");
                retireStatusLine("Cancelled");
            }
            requestRender();
            if (autoToneOnFirstChain_) {
                autoToneOnFirstChain_ = false;
                applyStartingAutoTone();
            }
            // If a view is still running when a build lands, the flag stays set and a later
            // landing does the fitting.
            if (fitBlackPointWhenReady_ && phase_.kind == Phase::Kind::ready) {
                fitBlackPointWhenReady_ = false;
                fitBlackPointToMode();
            }
        });
        return false;
    }

    if (const auto* failed = std::get_if<Event::Failed>(&event.value)) {
        // A later build that fails leaves the earlier picture usable, so its message goes beside
        // it. A failed view, a failed first build or a missing tool takes over the window's phase.
        const bool toWindow = isView || !landedChainRecipe_ || failed->toolMissing;
        const std::string message = failed->sentence;
        if (toWindow) setPhase(Phase::failed(message, failed->toolMissing));
        else setProcessFailure(message);
        clearTask();
        endRun(run);
        if (toWindow) {
            log("Failed: " + message);
            return false;
        }
        // The draft returns to the recipe's own settings, as those of the failed build were not
        // committed.
        setProcessDraft(processSettings(recipe_));
        // The size is brought up to date before rendering, since performRender drops a picture
        // whose size differs from the model's.
        adoptPublishedSize([this, session, message] {
            if (documentSession_ != session) return;
            requestRender();
            log("Failed: " + message);
        });
        return false;
    }

    // Cancelled. A stopped first build leaves no developed picture: the window
    // says so and offers to develop again, rather than looking ready.
    if (!isView && !landedChainRecipe_) setPhase(Phase::failed(firstRunStoppedText, false));
    else if (isView) setPhase(Phase::ready());
    clearTask();
    // A stopped build commits nothing either, so the draft goes back to what the recipe holds.
    if (!isView) setProcessDraft(processSettings(recipe_));
    endRun(run);
    adoptPublishedSize([this, session] {
        if (documentSession_ != session) return;
        requestRender();
        log("Cancelled");
    });
    return false;
}

// ---- Landing ----

void AppModel::workLanded(const Recipe& landed, std::int64_t session, Continue then) {
    // Three questions are asked in turn: the picture size, the sample report and the built region.
    // The continuation is called even when the document has changed, so the caller can end its run
    // and must check the session itself.
    adoptPublishedSize([this, landed, session, then] {
        if (documentSession_ != session) return then();
        pipeline_->skySampleReport().then(
            this, [this, landed, session, then](TaskOutcome<std::optional<GradientRemover::SampleReport>> outcome) {
                if (documentSession_ != session) return then();
                std::optional<GradientRemover::SampleReport> report;
                try {
                    report = outcome.get();
                } catch (...) {
                }
                setSkySampleReport(report);
                // An open mask session cannot outlast the report it edits.
                if (!report && skyMaskSession_) setSkyMaskSession(nullptr);
                pipeline_->builtRegion().then(
                    this, [this, landed, session, then](TaskOutcome<std::optional<CropRect>> region) {
                        if (documentSession_ != session) return then();
                        try {
                            builtRegion_ = region.get();
                        } catch (...) {
                            // An old region would let cropIsACut judge crops against layers that
                            // have been replaced.
                            builtRegion_.reset();
                        }
                        // Set only after size, report and region are in place, because other
                        // methods take it as the sign that a landing is complete.
                        landedChainRecipe_ = landed;
                        setChainCompletions(chainCompletions_ + 1);
                        // Only marks the preview as due; performRender saves it once a picture of
                        // the plain recipe has been published.
                        previewNeedsSaving = document_ && document_->version.has_value();
                        then();
                    });
            });
    });
}

// Brings the model's picture size in line with the pipeline's, then calls the continuation. An
// unknown or unchanged size goes straight on, and a failed question counts as unknown.
void AppModel::adoptPublishedSize(Continue then) {
    pipeline_->imageSize().then(this, [this, then](TaskOutcome<std::optional<PipelineService::Size>> outcome) {
        std::optional<PipelineService::Size> published;
        try {
            published = outcome.get();
        } catch (...) {
        }
        if (!published || (published->width == imageWidth_ && published->height == imageHeight_)) return then();
        const PipelineService::Size size = *published;
        // No size has been set before, so there is no older picture to keep in step and the
        // numbers are taken at once.
        if (imageWidth_ <= 0) {
            setImageWidth(size.width);
            setImageHeight(size.height);
            return then();
        }
        const std::int64_t session = documentSession_;
        // A changed size waits for a matching picture, so that the canvas does not get new
        // dimensions together with the old image.
        pipeline_->renderFit(viewRecipe(), false, false)
            .then(this, [this, then, session, size](TaskOutcome<PipelineService::FitRender> render) {
                std::optional<PipelineService::FitRender> fit;
                try {
                    fit = render.get();
                } catch (...) {
                    // The size is adopted without a picture; the next render brings one.
                }
                if (documentSession_ != session) return then();
                // The rendered layer's own size wins over the published one, as it is the size of
                // the picture about to be shown.
                setImageWidth(fit ? fit->layerWidth : size.width);
                setImageHeight(fit ? fit->layerHeight : size.height);
                if (fit) {
                    publish(*fit);
                    // The tile was cut from the picture of the former size and no longer lines up.
                    dropTile();
                }
                then();
            });
    });
}

void AppModel::publish(const PipelineService::FitRender& fit) {
    clipTask_.cancel();  // a count for an earlier picture would overwrite this one's
    setFitImage(fit.image);
    setProxyFactor(fit.proxyFactor);
    setClippedBlack(fit.clippedBlack);
    setHistogram(fit.histogram);
}

// ---- Progress ----

ChainProgressEstimator::TimePoint AppModel::estimatorNow() const {
    // Converts the model clock's time since its epoch into the estimator's units, so that
    // estimates follow the same clock as the timers.
    return ChainProgressEstimator::TimePoint(
        std::chrono::duration_cast<ChainProgressEstimator::Clock::duration>(clock_->now().time_since_epoch()));
}

const std::shared_ptr<LearnedStageDurations>& AppModel::stageDurations() {
    // Made on first use and then shared by the estimators of builds and views.
    if (!stageDurations_) stageDurations_ = std::make_shared<LearnedStageDurations>(settings_);
    return stageDurations_;
}

std::optional<ChainProgressEstimator> AppModel::makeEstimator(Work kind, const std::vector<ChainStage>& plan) {
    // An unknown size falls back to the reference figure, and anything smaller than one megapixel
    // counts as 1.0, so 0.4 is planned as 1.0.
    const double megapixels = std::max(chainMegapixels().value_or(ChainProgressEstimator::referenceMegapixels), 1.0);
    // A build is also given the whole master's size: for a crop of 6 megapixels out of 24 it gets
    // 6 and 24, while a view gets 6 for both.
    const double frameMegapixels =
        kind == Work::build ? std::max(masterMegapixels_.value_or(megapixels), 1.0) : megapixels;
    const auto& store = stageDurations();
    const double planned = ChainProgressEstimator::plannedSeconds(plan, megapixels, frameMegapixels, store.get());
    return ChainProgressEstimator(megapixels, frameMegapixels, store, planned);
}

void AppModel::startProgressTicker() {
    // One ticker serves builds and views alike, so a second run joins the one already going.
    if (progressTicker_.isPending()) return;
    progressTicker_ = clock_->callAfter(progressTick, this, [this] { tickProgress(); });
}

void AppModel::tickProgress() {
    const auto now = estimatorNow();
    // Only the running phase shows the view's progress; an estimator left from a finished view is
    // ignored otherwise.
    if (phase_.kind == Phase::Kind::running && viewEstimator_) setChainProgress(viewEstimator_->fraction(now));
    if (processRequest_ && buildEstimator_) {
        const double fraction = buildEstimator_->fraction(now);
        ProcessRequest request = *processRequest_;
        request.progress = fraction;
        setProcessRequest(request);
        // Before the first landing the window's own bar follows the build as well.
        if (!landedChainRecipe_) setChainProgress(fraction);
    }
    if (!processRequest_ && !viewTask_.isPending()) {
        // The handle is emptied so that the next startProgressTicker does not take the ticker for
        // a running one.
        progressTicker_ = PendingCall();
        return;
    }
    progressTicker_ = clock_->callAfter(progressTick, this, [this] { tickProgress(); });
}

}  // namespace velnor::app
