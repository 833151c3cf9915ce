// The controller: its life, opening a master, reloading it for building, the
// stage plans and the small queries.
#include <cstdlib>

#include "app/pipeline/PipelineActor.hpp"
#include "core/stacking/ImageLoader.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

// Both the first load and the later reload of the master use this loader, so the two read the file
// with the same settings.
ImageLoader defaultLoader() { return ImageLoader(std::nullopt, std::nullopt, std::nullopt, std::nullopt); }

}  // namespace

// ---- Life ----

PipelineController::Actor::Actor(std::shared_ptr<ComputeScheduler> scheduler) : scheduler(std::move(scheduler)) {}

// The controller shares the three epoch counters with the actor, which lets it cancel without
// queueing work on the actor. They are read through actor_, so actor_ has to be declared before
// them in the class.
PipelineController::PipelineController(std::shared_ptr<ComputeScheduler> scheduler)
    : actor_(std::make_shared<Actor>(std::move(scheduler))),
      buildEpoch_(actor_->buildEpoch),
      viewEpoch_(actor_->viewEpoch),
      openEpoch_(actor_->openEpoch) {}

PipelineController::~PipelineController() {
    // Every run, render and load stops at its next check; the operations still
    // under way hold the state until they end.
    buildEpoch_->advance();
    viewEpoch_->advance();
    openEpoch_->advance();
}

// Cancelling only advances a counter and does not wait. Work started under the old value ends at
// its next check, so it may still be running when this returns.
void PipelineController::cancelBuild() { buildEpoch_->advance(); }
void PipelineController::cancelView() { viewEpoch_->advance(); }
void PipelineController::cancelOpen() { openEpoch_->advance(); }

// The hooks are replaced on the actor's executor, not on the calling thread, so the change takes
// effect once the posted task has run. The task holds the actor, which therefore still exists if
// the controller is gone by then.
void PipelineController::setHooks(Hooks hooks) {
    actor_->executor.post([actor = actor_, hooks = std::move(hooks)]() mutable { actor->hooks = std::move(hooks); });
}

fs::path PipelineController::workFolderParent() {
    // A variable that is set but empty counts as unset; otherwise the work folders would get a
    // relative path. Without it the system's temporary directory is used, and that call throws if
    // there is none.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return fs::path(runtime);
    return fs::temp_directory_path();
}

// ---- Opening ----

SerialTask<QImage> PipelineController::open(fs::path path) {
    // The opening keeps the value its own advance returned instead of reading the counter later.
    // Of two quick calls holding 5 and 6, the first then fails its check, where a late read would
    // have given both 6.
    const std::int64_t value = openEpoch_->advance();
    // No run of the previous master may store into the new one's caches.
    buildEpoch_->advance();
    viewEpoch_->advance();
    return actor_->open(actor_, std::move(path), Generation{openEpoch_, value});
}

// Forgets everything that belongs to the previous master before the load starts, so queries find
// no size or layers of the old picture meanwhile. The path is stored first and stays if the load
// fails.
SerialTask<QImage> PipelineController::Actor::open(Keep, fs::path path, Generation generation) {
    masterURL = path;
    master.reset();
    masterMegapixels.reset();
    masterSize.reset();
    built.reset();
    current.reset();
    parked.reset();
    metalInputs.reset();
    tools = ToolOutputs{};

    // Lane tasks are named before they are awaited: no temporary lives across a suspension.
    const CancellationToken token = generation.cancellation();
    auto loading = scheduler->run(ComputeLane::interactive, token, [path](const CancellationToken& lane) {
        return std::make_shared<const ImageBuffer>(defaultLoader().load(path, lane));
    });
    ImagePtr image = co_await std::move(loading);
    // An opening overtaken by another one stops here, before it puts its picture beside the other
    // one's path.
    check(generation);
    master = image;
    // For example, 6000 by 4000 pixels are 24,000,000, which gives 24.0.
    masterMegapixels = static_cast<double>(image->width * image->height) / 1'000'000.0;
    masterSize = Size{image->width, image->height};

    auto previewing = scheduler->run(ComputeLane::interactive, token, [image](const CancellationToken&) {
        return PipelineController::quickPreview(*image, DisplayColorSpace::sRGB);
    });
    std::optional<QImage> preview = co_await std::move(previewing);
    // A missing preview becomes a null image and not an error: the master is already stored and
    // can be built from.
    co_return preview.value_or(QImage());
}

// Returns the loaded master or, when it has been let go, reads the file again from the remembered
// path. Without a path nothing has been opened, and the call throws "not ready".
SerialTask<PipelineController::ImagePtr> PipelineController::Actor::masterBuffer(Generation generation,
                                                                                 CancellationToken cancellation) {
    if (master) co_return master;
    if (!masterURL) throw PipelineNotReady();
    // Copied, because another opening may replace masterURL while this load is suspended.
    const fs::path path = *masterURL;
    auto loading = scheduler->run(ComputeLane::chain, cancellation, [path](const CancellationToken& token) {
        return std::make_shared<const ImageBuffer>(defaultLoader().load(path, token));
    });
    ImagePtr image = co_await std::move(loading);
    // Keeps a reload of the old file from being stored as the master after a new one was opened or
    // the run was superseded.
    check(generation);
    master = image;
    co_return image;
}

// ---- Plans ----

SerialTask<std::vector<ChainStage>> PipelineController::workPlan(Recipe recipe, PipelineConfiguration configuration) {
    // The actor is passed to its own method so that the coroutine owns a reference: a controller
    // destroyed meanwhile does not take the state away.
    return actor_->workPlan(actor_, std::move(recipe), std::move(configuration));
}

SerialTask<std::vector<ChainStage>> PipelineController::viewPlan(Recipe recipe) {
    return actor_->viewPlan(actor_, std::move(recipe));
}

SerialTask<std::vector<ChainStage>> PipelineController::Actor::workPlan(Keep, Recipe recipe,
                                                                       PipelineConfiguration configuration) {
    co_return plan(recipe, configuration);
}

// Lists the stages of a change that needs no new layers. Without a master there are none; if a
// kept snapshot can serve the recipe, the preview stage falls away.
SerialTask<std::vector<ChainStage>> PipelineController::Actor::viewPlan(Keep, Recipe recipe) {
    if (!masterURL) co_return std::vector<ChainStage>{};
    if (built && keptView(recipe, *built)) co_return std::vector<ChainStage>{ChainStage::solvingStretch};
    co_return std::vector<ChainStage>{ChainStage::solvingStretch, ChainStage::buildingPreview};
}

// Foretells the stages of a build from the current caches, without starting work or changing
// state. Its tests go from the earliest step to the latest, and the first one that finds something
// outdated sets where the list begins. The caching rules of the build have to be matched here, or
// the announced stages differ from those that run.
std::vector<ChainStage> PipelineController::Actor::plan(const Recipe& recipe,
                                                        const PipelineConfiguration& configuration) const {
    if (!masterURL) return {};
    const PostStackPipeline pipeline = configuration.pipeline();
    std::vector<ChainStage> stages;
    // Stays empty when the tool input has to be made anew, as after a change of rotation: no
    // identity is known yet that a cached tool result could be compared with.
    std::optional<std::int64_t> input;
    if (!tools.background || tools.background->rotation != recipe.rotation) {
        stages.push_back(ChainStage::preparing);
        if (recipe.removeGradient) stages.push_back(ChainStage::removingGradient);
    } else if (!tools.skyFit || !built || recipe.invalidationTier(built->recipe) >= InvalidationTier::skyFit) {
        // The background is kept and only the sky fit is redone. The tool input depends on the
        // background and the region, not on the fit, so its cached tool results may still count.
        if (recipe.removeGradient) stages.push_back(ChainStage::removingGradient);
        input = toolInputIdentity(recipe);
    } else if (rebuildsLayers(recipe, pipeline)) {
        input = toolInputIdentity(recipe);
    } else {
        // The layers stand. A snapshot that fits the recipe leaves only the stretch to solve.
        if (built && keptView(recipe, *built)) return {ChainStage::solvingStretch};
        return {ChainStage::solvingStretch, ChainStage::buildingPreview};
    }
    for (ChainStage stage : tools.layerSteps(recipe, input, pipeline)) stages.push_back(stage);
    stages.push_back(ChainStage::solvingStretch);
    stages.push_back(ChainStage::buildingPreview);
    return stages;
}

// Layers are rebuilt when there are none, when the recipe differs at the layers tier or above,
// when the tools differ, or when the crop reaches outside the built region. A crop inside that
// region needs no rebuild.
bool PipelineController::Actor::rebuildsLayers(const Recipe& recipe, const PostStackPipeline& pipeline) const {
    if (!built) return true;
    if (recipe.invalidationTier(built->recipe) >= InvalidationTier::layers) return true;
    if (LayerTools(recipe, pipeline) != built->tools) return true;
    return !built->layers || !built->layers->covers(recipe.crop);
}

// Tells which identity toolInput would return from its cache, without cutting anything. No value
// means that it would have to make a new entry.
std::optional<std::int64_t> PipelineController::Actor::toolInputIdentity(const Recipe& recipe) const {
    if (!tools.background || !tools.region || !tools.background->image) return std::nullopt;
    std::optional<CropRect> region;
    // layersRegion throws on an invalid crop. A plan is only a forecast, so the error becomes "no
    // cached input" here.
    try {
        region = PostStackPipeline::layersRegion(recipe.crop, tools.background->image->width,
                                                 tools.background->image->height);
    } catch (const Error&) {
        return std::nullopt;  // an invalid crop: no cached tool input serves it
    }
    if (tools.region->matches(tools.background->identity, region)) return tools.region->identity;
    return std::nullopt;
}

// Looks for a snapshot that can be shown again: first the current one, then the parked one. It
// must come from the same built layers, and the recipe may differ from its own only below the crop
// tier, so a changed crop does not match.
std::optional<PipelineController::Snapshot> PipelineController::Actor::keptView(const Recipe& recipe,
                                                                                const BuiltLayers& layers) const {
    // Goes over pointers to the two optionals, so only the snapshot that is returned gets copied.
    for (const auto* snapshot : {&current, &parked}) {
        if (!*snapshot) continue;
        if ((*snapshot)->built.identity == layers.identity &&
            recipe.invalidationTier((*snapshot)->recipe) < InvalidationTier::crop)
            return **snapshot;
    }
    return std::nullopt;
}

// ---- Queries ----

namespace {

// Runs a small read as a coroutine of the actor. The shared pointer is a parameter and thus lives
// in the coroutine frame, which keeps the actor alive until the answer is out; the result is
// returned by value, so the caller holds no reference into the state.
template <class T, class F>
SerialTask<T> query(PipelineController::Actor&, std::shared_ptr<PipelineController::Actor> actor, F f) {
    co_return f(*actor);
}

}  // namespace

SerialTask<std::optional<PipelineController::Size>> PipelineController::masterSize() {
    return query<std::optional<Size>>(*actor_, actor_, [](const Actor& a) { return a.masterSize; });
}

SerialTask<std::optional<double>> PipelineController::masterMegapixels() {
    return query<std::optional<double>>(*actor_, actor_, [](const Actor& a) { return a.masterMegapixels; });
}

SerialTask<std::optional<PipelineController::Size>> PipelineController::imageSize() {
    // The size of the layers now shown, which after a crop can be smaller than masterSize. There
    // is none before the first snapshot.
    return query<std::optional<Size>>(*actor_, actor_, [](const Actor& a) -> std::optional<Size> {
        if (!a.current || !a.current->layers) return std::nullopt;
        return Size{a.current->layers->base.width, a.current->layers->base.height};
    });
}

SerialTask<std::optional<CropRect>> PipelineController::builtRegion() {
    // Reads the built layers and not the shown snapshot, so the region can be larger than the crop
    // on screen.
    return query<std::optional<CropRect>>(*actor_, actor_, [](const Actor& a) -> std::optional<CropRect> {
        if (!a.built || !a.built->layers) return std::nullopt;
        return a.built->layers->region;
    });
}

SerialTask<std::optional<GradientRemover::SampleReport>> PipelineController::skySampleReport() {
    return query<std::optional<GradientRemover::SampleReport>>(
        *actor_, actor_, [](const Actor& a) -> std::optional<GradientRemover::SampleReport> {
            if (!a.tools.skyFit) return std::nullopt;
            return a.tools.skyFit->samples;
        });
}

}  // namespace velnor::app
