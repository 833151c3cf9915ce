// The tool input, the sky-fit change and the layer build with its cached tool steps.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/pipeline/PipelineActor.hpp"
#include "core/util/Uuid.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

using Event = PipelineController::Event;

// Announces a tool step as the chain stage that the step and the chosen tools map to. The tool
// steps below call it on the actor just before their lane task starts, while the star repair calls
// it from inside its lane task through the step callback of buildLayers.
void report(const std::shared_ptr<EventChannel<Event>>& channel, PostStackPipeline::LayerStep step,
            const ToolSelection& tools) {
    channel->yield(Event{Event::Stage{chainStage(step, tools)}});
}

}  // namespace

// ---- Work folder ----

ToolWorkFolder::ToolWorkFolder()
    : path_(PipelineController::workFolderParent() / (PipelineController::workFolderPrefix + Uuid::random())) {}

// The error_code overload hands back file system errors instead of throwing them, since an
// exception must not leave a destructor. A folder that was never made is no error: remove_all then
// finds nothing and returns zero.
ToolWorkFolder::~ToolWorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Makes the folder on the first call and hands out the same path afterwards, so the sharpening,
// separation and denoising of one build share one folder. Mode 0700 keeps it to the owner. mkdir
// creates just the last path component, so the parent must exist already.
const fs::path& ToolWorkFolder::create() {
    if (!created_) {
        // Exclusive: an existing folder (or link) of that name is never used.
        if (::mkdir(path_.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category());
        // Set after mkdir has succeeded: a failed call throws and leaves the flag false, so a
        // later call tries again instead of returning a path that is not there.
        created_ = true;
    }
    return path_;
}

// ---- Tool input ----

SerialTask<PipelineController::RegionEntry> PipelineController::Actor::toolInput(BackgroundEntry background,
                                                                                 Recipe recipe, Generation generation,
                                                                                 CancellationToken cancellation) {
    // No region means that the whole picture is the tool input; a value is the rectangle to cut
    // out of the background.
    const std::optional<CropRect> region =
        PostStackPipeline::layersRegion(recipe.crop, background.image->width, background.image->height);
    // A hit returns the old entry with its old identity, which is what lets the sharpening,
    // separation and denoising entries made from it match again.
    if (tools.region && tools.region->matches(background.identity, region)) co_return *tools.region;

    // Checked before the reset, so a run that has been superseded cannot clear an entry its
    // successor may be using.
    check(generation);
    // Dropped before the cut starts: if the cut fails or is cancelled, no entry for the previous
    // region stays behind.
    tools.region.reset();
    ImagePtr image = background.image;  // the whole picture is not copied
    if (region) {
        auto cutting = scheduler->run(ComputeLane::chain, cancellation,
                                      [source = background.image, rect = *region](const CancellationToken&) {
                                          return std::make_shared<const ImageBuffer>(
                                              source->cropped(rect.x, rect.y, rect.width, rect.height));
                                      });
        image = co_await std::move(cutting);
    }
    // A fresh identity marks this picture as new. Later entries record the identity of their
    // input, so an entry made from region 7 no longer matches once the region is 8, even if all
    // its settings are equal.
    const std::int64_t identity = nextIdentity();
    // The cut suspended this coroutine and another run may have begun meanwhile, so the generation
    // is tested again before the result goes into the shared cache.
    check(generation);
    tools.region = RegionEntry{std::move(image), identity, background.identity, region};
    co_return *tools.region;
}

// Makes the sky-fit change for the tool input on the chain lane. A fit without a frame of its own
// gives null, which buildLayers passes on as "no change". The lambda holds shared pointers, so
// both pictures outlive the suspension.
SerialTask<PipelineController::Actor::ChangePtr> PipelineController::Actor::skyFitChange(
    SkyFitEntry skyFit, RegionEntry region, CancellationToken cancellation) {
    if (!skyFit.ownFrame) co_return nullptr;
    auto making = scheduler->run(
        ComputeLane::chain, cancellation,
        [own = skyFit.ownFrame, input = region.image, rect = region.region](const CancellationToken&) {
            return std::make_shared<const SkyFitChange>(*input, *own, rect);
        });
    ChangePtr change = co_await std::move(making);
    co_return change;
}

// ---- Layer build ----

SerialTask<PostStackPipeline::Layers> PipelineController::Actor::buildLayers(RegionEntry region, ChangePtr change,
                                                                             Recipe recipe,
                                                                             PostStackPipeline layerPipeline,
                                                                             Generation generation,
                                                                             CancellationToken cancellation,
                                                                             ChannelPtr channel) {
    // A recipe without sharpening gives up the cached sharpened picture, after the generation
    // check as with the other caches. The later steps then take the region's own identity as their
    // key.
    if (!recipe.sharpens()) {
        check(generation);
        tools.sharpened.reset();
        // With no tool step wanted the layers come straight from the changed picture, or from the
        // region when there is no change. This path starts no lane task, reports no step and needs
        // no work folder.
        if (!recipe.starless && !recipe.denoises()) {
            const ImageBuffer& picture = change ? change->picture : *region.image;
            co_return PostStackPipeline::Layers(picture, std::nullopt, picture);
        }
    }

    // Only the name is chosen here; the directory appears when a step first calls create(), so a
    // build served wholly from the caches leaves the disk alone. The steps take it by reference
    // and are awaited here, so it outlives them and is removed when this coroutine's frame ends.
    ToolWorkFolder folder;
    // The picture and its identity must change together: the identity is the key under which the
    // next step looks up its cached result.
    ImagePtr image = region.image;
    std::int64_t identity = region.identity;

    if (recipe.sharpens()) {
        const auto& cached = tools.sharpened;
        // The entry counts only for the same input, the same amount and the same tool path. The
        // amounts are compared exactly, so the smallest change of the slider sharpens anew.
        if (cached && cached->input == region.identity && cached->amount == *recipe.sharpenAmount &&
            cached->toolPath == layerPipeline.starlessToolPath) {
            image = cached->image;
            identity = cached->identity;
        } else {
            auto sharpening = sharpen(region, recipe, layerPipeline, folder, generation, cancellation, channel);
            const SharpenEntry made = co_await std::move(sharpening);
            image = made.image;
            identity = made.identity;
        }
    }

    // Runs on the lane during the star repair, so it holds its own copies of the channel and the
    // tool selection.
    const auto step = [channel, selection = layerPipeline.tools](PostStackPipeline::LayerStep layerStep) {
        report(channel, layerStep, selection);
    };

    if (recipe.starless) {
        const auto wanted = layerPipeline.starRemovalTool();
        SeparationEntry separation;
        // The key is the identity after sharpening. If region 7 was sharpened into picture 9, the
        // separation is stored with input 9; a new amount makes picture 12, and 9 no longer
        // matches, so the stars are separated again.
        if (tools.separation && tools.separation->input == identity && tools.separation->tool == wanted) {
            separation = *tools.separation;
        } else {
            auto separating = separate(image, identity, layerPipeline, folder, generation, cancellation, channel);
            separation = co_await std::move(separating);
        }
        // Only the starless half goes through the denoiser. The stars reach the repair as they
        // were separated.
        ImagePtr starless = separation.starless;
        if (recipe.denoises()) {
            auto denoising = denoise(separation.starless, separation.identity, recipe, layerPipeline, folder,
                                     generation, cancellation, channel);
            starless = co_await std::move(denoising);
        }
        // The repair gets the possibly sharpened picture as its master, but the unsharpened region
        // as the source of its statistics. The lambda shares ownership of every picture it reads,
        // so a cache entry replaced meanwhile does not pull one away.
        auto repairing = scheduler->run(
            ComputeLane::chain, cancellation,
            [starless, stars = separation.stars, master = image, statsSource = region.image, change, recipe,
             p = layerPipeline, step](const CancellationToken& lane) {
                return Actor::pipeline(p, lane).repairedLayers(
                    *starless, *stars, *master, std::optional<ImageBuffer>(*statsSource),
                    change ? std::optional<SkyFitChange>(*change) : std::nullopt, recipe, step);
            });
        PostStackPipeline::Layers layers = co_await std::move(repairing);
        co_return layers;
    }

    // Without star removal the denoiser works on the whole picture, keyed by the same identity a
    // separation would have used.
    ImagePtr picture = image;
    if (recipe.denoises()) {
        auto denoising = denoise(image, identity, recipe, layerPipeline, folder, generation, cancellation, channel);
        picture = co_await std::move(denoising);
    }
    auto whole = scheduler->run(
        ComputeLane::chain, cancellation,
        [picture, input = region.image, change, recipe](const CancellationToken& lane) {
            // Stops a build cancelled while it waited for the lane, before the layers are
            // computed.
            lane.checkCancellation();
            return PostStackPipeline::wholeLayers(*picture, *input,
                                                  change ? std::optional<SkyFitChange>(*change) : std::nullopt,
                                                  recipe);
        });
    PostStackPipeline::Layers layers = co_await std::move(whole);
    co_return layers;
}

// Runs the sharpening and refills its single cache slot; the lookup is left to buildLayers. The
// recipe must hold an amount, as it is read without a test.
SerialTask<PipelineController::SharpenEntry> PipelineController::Actor::sharpen(
    RegionEntry region, Recipe recipe, PostStackPipeline toolPipeline, ToolWorkFolder& folder, Generation generation,
    CancellationToken cancellation, ChannelPtr channel) {
    check(generation);
    tools.sharpened.reset();
    // Tested before the report, so a cancelled build does not announce a step it will not run.
    cancellation.checkCancellation();
    report(channel, PostStackPipeline::LayerStep::sharpening, toolPipeline.tools);
    const fs::path workDir = folder.create();
    const double amount = *recipe.sharpenAmount;
    auto sharpening = scheduler->run(
        ComputeLane::chain, cancellation,
        [input = region.image, amount, workDir, p = toolPipeline](const CancellationToken& lane) {
            return std::make_shared<const ImageBuffer>(Actor::pipeline(p, lane).sharpen(*input, amount, workDir));
        });
    ImagePtr image = co_await std::move(sharpening);
    const std::int64_t identity = nextIdentity();
    check(generation);
    // Records the three values buildLayers compares: input, amount and tool path. A new setting
    // that affects the result has to be added both here and there.
    tools.sharpened = SharpenEntry{std::move(image), identity, region.identity, amount, toolPipeline.starlessToolPath};
    co_return *tools.sharpened;
}

// Splits the picture into starless and stars and caches the pair under one identity, so the two
// halves are always replaced together. As in sharpen, the old entry goes before the work and the
// new one is stored only after a second generation check.
SerialTask<PipelineController::SeparationEntry> PipelineController::Actor::separate(
    ImagePtr image, std::int64_t input, PostStackPipeline toolPipeline, ToolWorkFolder& folder, Generation generation,
    CancellationToken cancellation, ChannelPtr channel) {
    check(generation);
    tools.separation.reset();
    cancellation.checkCancellation();
    report(channel, PostStackPipeline::LayerStep::separatingStars, toolPipeline.tools);
    const fs::path workDir = folder.create();
    auto separating = scheduler->run(
        ComputeLane::chain, cancellation, [image, workDir, p = toolPipeline](const CancellationToken& lane) {
            auto [starless, stars] = Actor::pipeline(p, lane).separate(*image, workDir);
            // Both results are moved into shared buffers, so the cache, the denoiser and the
            // repair can hold them without copying pixels.
            return std::make_pair(std::make_shared<const ImageBuffer>(std::move(starless)),
                                  std::make_shared<const ImageBuffer>(std::move(stars)));
        });
    auto layers = co_await std::move(separating);
    const std::int64_t identity = nextIdentity();
    check(generation);
    tools.separation =
        SeparationEntry{std::move(layers.first), std::move(layers.second), identity, input, toolPipeline.starRemovalTool()};
    co_return *tools.separation;
}

// Unlike sharpen and separate, this step looks into its own cache, so buildLayers may call it
// without asking first. It returns the picture alone, as no later entry is keyed by its identity.
SerialTask<PipelineController::ImagePtr> PipelineController::Actor::denoise(ImagePtr image, std::int64_t input,
                                                                            Recipe recipe,
                                                                            PostStackPipeline toolPipeline,
                                                                            ToolWorkFolder& folder,
                                                                            Generation generation,
                                                                            CancellationToken cancellation,
                                                                            ChannelPtr channel) {
    const double strength = *recipe.denoiseStrength;
    const auto wanted = toolPipeline.denoiseTool();
    // There is one slot for both uses. Turning star removal on or off changes the input identity,
    // from the whole picture to the starless one or back, and so misses.
    if (tools.denoised && tools.denoised->input == input && tools.denoised->strength == strength &&
        tools.denoised->tool == wanted)
        co_return tools.denoised->image;

    check(generation);
    tools.denoised.reset();
    cancellation.checkCancellation();
    report(channel, PostStackPipeline::LayerStep::denoising, toolPipeline.tools);
    const fs::path workDir = folder.create();
    auto denoising = scheduler->run(
        ComputeLane::chain, cancellation, [image, strength, workDir, p = toolPipeline](const CancellationToken& lane) {
            return std::make_shared<const ImageBuffer>(Actor::pipeline(p, lane).denoise(*image, strength, workDir));
        });
    ImagePtr denoised = co_await std::move(denoising);
    check(generation);
    tools.denoised = DenoiseEntry{denoised, input, strength, wanted};
    co_return denoised;
}

}  // namespace velnor::app
