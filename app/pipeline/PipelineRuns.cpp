// Build and view runs: their event streams, bodies and the publication of a view.
#include <exception>

#include "app/pipeline/PipelineActor.hpp"

namespace velnor::app {

namespace {

using Event = PipelineController::Event;

Event noImage() { return Event{Event::Failed{"No image loaded", false}}; }

/// True once the run's generation is stale or its consumer stopped listening.
CancellationToken runToken(const PipelineController::Generation& generation,
                           const std::shared_ptr<EventChannel<Event>>& channel) {
    // The token's lambda captures the epoch instead of the channel, so holding a token adds no
    // reference to the channel.
    std::shared_ptr<ChainEpoch> gone = channel->consumerGoneEpoch();
    return CancellationToken([generation, gone] { return !generation.isCurrent() || gone->current() > 0; });
}

}  // namespace

// The pipeline arrives by value, so only this copy gets the new stop check and the caller's
// pipeline keeps its own. Lane work uses it to make the steps poll the token the scheduler passes
// in.
PostStackPipeline PipelineController::Actor::pipeline(PostStackPipeline pipeline, const CancellationToken& token) {
    pipeline.shouldCancel = [token] { return token.isCancelled(); };
    return pipeline;
}

// ---- Starting ----

PipelineController::Events PipelineController::runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                                        PipelineConfiguration configuration, ViewRecipe viewRecipe) {
    // The epoch advances here, before the run is handed to the actor, so an earlier build sees
    // itself stale at its next check without waiting for this one to start.
    const std::int64_t value = buildEpoch_->advance();
    auto channel = std::make_shared<EventChannel<Event>>();
    // The run's handle is not kept: the run stops only through its own checks.
    (void)actor_->executeBuild(actor_, std::move(recipe), proxyLongEdge, std::move(configuration),
                               std::move(viewRecipe), Generation{buildEpoch_, value}, channel);
    return Events(std::move(channel));
}

PipelineController::Events PipelineController::runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge) {
    // Only the view epoch moves, so a build in progress is not stopped. If that build is
    // publishing, its view generation goes stale and its publication loop goes round again.
    const std::int64_t value = viewEpoch_->advance();
    auto channel = std::make_shared<EventChannel<Event>>();
    (void)actor_->executeView(actor_, std::move(recipe), proxyLongEdge, Generation{viewEpoch_, value}, channel);
    return Events(std::move(channel));
}

// ---- Bodies ----

SerialTask<void> PipelineController::Actor::executeBuild(Keep, Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                                         PipelineConfiguration configuration, ViewRecipe viewRecipe,
                                                         Generation generation, ChannelPtr channel) {
    // These two are set ahead of the image check, so they take effect even when the run ends at
    // once for lack of an image.
    previewRenderer = configuration.previewRenderer;
    metalFailed = false;
    if (!masterURL) {
        channel->yield(noImage());
        co_return;
    }
    const CancellationToken token = runToken(generation, channel);
    // A run that went stale before its body began ends here, before it reads or changes any cached
    // picture or layers.
    if (token.isCancelled()) {
        channel->yield(Event{Event::Cancelled{}});
        co_return;
    }
    std::exception_ptr error;
    try {
        // The log callback is stored in the pipeline, which is copied into lane work. A weak
        // reference keeps those copies from holding the channel open, and lines logged after it is
        // gone are dropped.
        std::weak_ptr<Channel> weak = channel;
        PostStackPipeline runPipeline = configuration.pipeline(
            [weak](std::string_view line) {
                if (auto alive = weak.lock()) alive->yield(Event{Event::Log{std::string(line)}});
            },
            [token] { return token.isCancelled(); });
        auto body = buildBody(std::move(recipe), proxyLongEdge, std::move(runPipeline), std::move(viewRecipe),
                              generation, token, channel);
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // The body sends `done` itself; a body that ended without it was cut short.
    if (error) {
        channel->yield(endingEvent(error));
    } else if (!channel->hasEnded()) {
        channel->yield(Event{Event::Cancelled{}});
    }
}

SerialTask<void> PipelineController::Actor::buildBody(Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                                      PostStackPipeline runPipeline, ViewRecipe viewRecipe,
                                                      Generation generation, CancellationToken token,
                                                      ChannelPtr channel) {
    // The three decisions, from the caches as they are now.
    const bool prepareAnew = !tools.background || tools.background->rotation != recipe.rotation;
    // Each decision includes the one before it: a changed rotation forces a new preparation, hence
    // a new fit, hence new layers. The test for an empty built must stay ahead of built->recipe,
    // which would otherwise read an empty optional.
    const bool fitAnew = prepareAnew || !tools.skyFit || !built ||
                         recipe.invalidationTier(built->recipe) >= InvalidationTier::skyFit;
    const bool rebuild = fitAnew || rebuildsLayers(recipe, runPipeline);

    if (rebuild) {
        // The check comes first so that a stale build leaves the parked view in place.
        check(generation);
        parked.reset();
    }

    std::optional<SkyFitEntry> skyFit;
    if (fitAnew) {
        if (prepareAnew) {
            channel->yield(Event{Event::Stage{ChainStage::preparing}});
            check(generation);
            // The old sky fit goes together with the old background, since both belong to the
            // previous preparation. If the run stops after this point, the next build finds no
            // background and prepares anew.
            tools = ToolOutputs{};
        }
        // This is empty exactly when prepareAnew is set, because tools was just reset, and only
        // then is the master image loaded. The copy also gives the lane work its own entry,
        // whatever happens to tools during the wait.
        const std::optional<BackgroundEntry> cached = tools.background;
        ImagePtr masterImage;
        if (!cached) {
            auto loading = masterBuffer(generation, token);
            masterImage = co_await std::move(loading);
        }
        if (recipe.removeGradient) channel->yield(Event{Event::Stage{ChainStage::removingGradient}});

        struct Fitted {
            ImagePtr prepared;
            SkyFrames frames;
        };
        auto fitting = scheduler->run(
            ComputeLane::chain, token,
            [cached, masterImage, recipe, p = runPipeline](const CancellationToken& lane) -> Fitted {
                const PostStackPipeline steps = Actor::pipeline(p, lane);
                // With a cached background, prepare is skipped and the stored tool image and boxes
                // are handed to skyFrames. Without one, the master is prepared first and skyFrames
                // gets no kept frames.
                if (cached) {
                    SkyFrames kept(*cached->image, cached->boxes);
                    return Fitted{cached->prepared, steps.skyFrames(*cached->prepared, recipe, kept)};
                }
                if (!masterImage) throw PipelineNotReady();
                auto prepared = std::make_shared<const ImageBuffer>(steps.prepare(*masterImage, recipe));
                SkyFrames frames = steps.skyFrames(*prepared, recipe, std::nullopt);
                return Fitted{std::move(prepared), std::move(frames)};
            });
        Fitted fitted = co_await std::move(fitting);
        // The actor's state may have moved on during the wait, so the generation is tested again
        // before anything is stored.
        check(generation);
        if (!cached) {
            // The new identity marks a fresh preparation; a cached entry keeps its old one. The
            // rotation stored here is what the next build compares to decide whether to prepare
            // again.
            tools.background =
                BackgroundEntry{std::make_shared<const ImageBuffer>(std::move(fitted.frames.tools)), fitted.prepared,
                                fitted.frames.boxes, nextIdentity(), recipe.rotation};
            master.reset();  // the prepared picture serves every later build
        }
        channel->yield(Event{Event::SkySamples{fitted.frames.report}});
        // The fit stays in a local until publishView stores it beside the layers, so a build
        // stopped before then does not pair a new fit with old layers. A null own frame means the
        // background's image serves as the fitted frame.
        skyFit = SkyFitEntry{
            fitted.frames.own ? std::make_shared<const ImageBuffer>(std::move(*fitted.frames.own)) : nullptr,
            fitted.frames.report};
    } else {
        skyFit = tools.skyFit;
    }

    BuiltLayers layers;
    if (rebuild) {
        if (!tools.background || !skyFit) throw CancellationError();
        const BackgroundEntry background = *tools.background;
        // The steps form a chain: the cut region feeds the sky-fit change, and both feed the layer
        // build. They work from the copied background, so one entry is used throughout.
        auto cutting = toolInput(background, recipe, generation, token);
        RegionEntry region = co_await std::move(cutting);
        auto changing = skyFitChange(*skyFit, region, token);
        ChangePtr change = co_await std::move(changing);
        auto building = buildLayers(region, change, recipe, runPipeline, generation, token, channel);
        PostStackPipeline::Layers made = co_await std::move(building);
        made.region = region.region;
        // The recipe and tools are kept so later builds can tell whether these layers still fit.
        // The new identity lets a view detect that its layers were replaced.
        layers = BuiltLayers{std::make_shared<const PostStackPipeline::Layers>(std::move(made)), recipe,
                             LayerTools(recipe, runPipeline), nextIdentity()};
    } else {
        if (!built) throw CancellationError();
        // The reused layers keep their identity, so views already made from them can still be
        // matched.
        layers = *built;
    }

    // Publish; a view run started meanwhile makes the publication start again
    // with the newest recipe to show.
    for (;;) {
        // The view epoch is read, not advanced, so a build never displaces a newer view. For
        // example, a build captures 7, runView advances to 8, the publication is cancelled, and
        // the next round captures 8.
        const Generation view{viewEpoch, viewEpoch->current()};
        bool retry = false;
        Recipe shown = recipe;
        try {
            // The consumer is asked again on every round, because its recipe may have changed
            // since the last attempt. Without a callback, the build's own recipe is shown.
            if (viewRecipe) {
                auto asking = channel->askConsumer<Recipe>(viewRecipe);
                shown = co_await std::move(asking);
            }
            const CancellationToken both = either(token, view.cancellation());
            auto publishing =
                publishView(shown, layers, std::nullopt, skyFit, proxyLongEdge, runPipeline, view, both, channel);
            co_await std::move(publishing);
        } catch (const CancellationError&) {
            // A cancelled run token means the build itself is stale or its consumer has left, so
            // the error goes on to executeBuild. Otherwise the publication alone was cancelled,
            // and it is tried again.
            if (token.isCancelled()) throw;
            retry = true;
        }
        if (retry) continue;
        // The event carries the recipe really shown, which can differ from the one the build
        // started with.
        channel->yield(Event{Event::Done{shown}});
        co_return;
    }
}

SerialTask<void> PipelineController::Actor::executeView(Keep, Recipe recipe, std::optional<std::int64_t> proxyLongEdge,
                                                        Generation generation, ChannelPtr channel) {
    // A view only re-presents layers that a build has stored, so before the first published build
    // it ends like a run without an image.
    if (!masterURL || !built) {
        channel->yield(noImage());
        co_return;
    }
    const CancellationToken token = runToken(generation, channel);
    if (token.isCancelled()) {
        channel->yield(Event{Event::Cancelled{}});
        co_return;
    }
    // No outside tool runs in a view run.
    PostStackPipeline viewPipeline(std::nullopt,
                                   ToolSelection(StarRemovalEngine::starXTerminator, DenoiseEngine::noiseXTerminator,
                                                 std::nullopt, std::nullopt, std::nullopt),
                                   {}, [token] { return token.isCancelled(); });
    std::exception_ptr error;
    try {
        if (!built) throw CancellationError();
        const BuiltLayers layers = *built;
        // The layers' identity is passed as the one being replaced, so the view is refused if a
        // build stores other layers while it works. No sky fit is passed, which leaves the stored
        // one alone.
        auto publishing = publishView(recipe, layers, layers.identity, std::nullopt, proxyLongEdge, viewPipeline,
                                      generation, token, channel);
        co_await std::move(publishing);
        channel->yield(Event{Event::Done{recipe}});
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    channel->yield(endingEvent(error));
}

// ---- Publication ----

SerialTask<void> PipelineController::Actor::publishView(Recipe recipe, BuiltLayers layers,
                                                        std::optional<std::int64_t> replacing,
                                                        std::optional<SkyFitEntry> skyFit,
                                                        std::optional<std::int64_t> proxyLongEdge,
                                                        PostStackPipeline publishPipeline, Generation generation,
                                                        CancellationToken cancellation, ChannelPtr channel) {
    // Results gather in locals through all the waits below, and built, current and parked change
    // only at the end. A cancelled publication therefore leaves the previous view intact.
    const std::optional<Snapshot> kept = keptView(recipe, layers);
    LayersPtr shown;
    SolveStats stats;
    std::optional<Snapshot> toPark;
    const bool coversWholeFrame = layers.layers->covers(std::nullopt);
    if (kept) {
        shown = kept->layers;
        stats = kept->stats;
    } else if (!recipe.crop && !coversWholeFrame) {
        // The whole frame on cropped layers: the sky-fitted frame without stars.
        const std::optional<SkyFitEntry> fit = skyFit ? skyFit : tools.skyFit;
        if (!fit) throw CancellationError();
        ImagePtr frame = fit->ownFrame;
        if (!frame) {
            if (!tools.background || !tools.background->image) throw CancellationError();
            frame = tools.background->image;
        }
        shown = std::make_shared<const PostStackPipeline::Layers>(*frame, std::nullopt, *frame);
        // A current view from these same layers lends its statistics and is set aside for parking.
        // A view from other layers offers neither.
        if (current && current->built.identity == layers.identity) {
            stats = current->stats;
            toPark = current;
        }
    } else if (!recipe.crop) {
        shown = layers.layers;  // the whole frame: nothing to cut
    } else {
        // The lambda shares ownership of the source layers, so they outlive a replacement of built
        // during the cut.
        auto cutting = scheduler->run(
            ComputeLane::chain, cancellation,
            [source = layers.layers, recipe, p = publishPipeline](const CancellationToken& lane) {
                return std::make_shared<const PostStackPipeline::Layers>(Actor::pipeline(p, lane).crop(*source, recipe));
            });
        shown = co_await std::move(cutting);
    }

    channel->yield(Event{Event::Stage{ChainStage::solvingStretch}});
    // This runs for a kept view too, starting from the statistics already held, which are passed
    // in and then replaced by the result.
    auto measuring = collectingStats(*scheduler, stats, recipe, shown, ComputeLane::chain, cancellation, true,
                                     measures());
    stats = co_await std::move(measuring);

    ProxySet proxy;
    if (kept) {
        proxy = kept->proxy;
    } else {
        channel->yield(Event{Event::Stage{ChainStage::buildingPreview}});
        auto reducing = scheduler->run(ComputeLane::chain, cancellation,
                                        [shown, proxyLongEdge, hook = hooks.beforeProxy](const CancellationToken&) {
                                            if (hook) hook();
                                            return makeProxy(*shown, proxyLongEdge);
                                        });
        proxy = co_await std::move(reducing);
    }

    // If a view started on layers with identity 4 and a build has since stored 5, the view stops
    // here instead of putting the old layers back. Builds pass no identity and skip this test.
    if (replacing && (!built || built->identity != *replacing)) throw CancellationError();
    check(generation);
    // The work token covers the run itself too: a build made stale, or a
    // consumer gone, while the proxy was made stores nothing.
    cancellation.checkCancellation();

    // Nothing is awaited from the checks above to the end, so no other run on the actor can see
    // built, the fit and the current view out of step.
    built = layers;
    if (skyFit) tools.skyFit = skyFit;
    // A cropped or whole-frame result makes the parked view unnecessary. In the remaining case a
    // view set aside above replaces it, and with none set aside the parked one stays.
    if (recipe.crop || coversWholeFrame) {
        parked.reset();
    } else if (toPark) {
        parked = toPark;
    }
    // This comes last because it moves from layers and recipe, which the lines above still read.
    current = Snapshot{nextIdentity(), std::move(layers), std::move(shown), std::move(proxy), std::move(stats),
                       std::move(recipe)};
}

}  // namespace velnor::app
