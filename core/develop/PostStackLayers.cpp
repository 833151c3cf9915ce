// The layer stages: sharpening, star separation and denoising through the
// outside tools, the starless-layer repairs and star definition.
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/util/Uuid.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/develop/RingRepair.hpp"
#include "core/stars/StarDefinition.hpp"
#include "core/stretch/DarkFillLift.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The private work folder of one layer build: created here (never an existing
// name, mode 0700) and removed with everything in it when the build ends.
// Removal does not follow symbolic links and ignores its own failures.
class WorkFolder {
public:
    // `mkdir` both creates the folder and proves the name was free, because it fails on an
    // existing entry instead of adopting it. When it fails the constructor throws, so the
    // destructor never runs and a folder that belongs to something else is not removed.
    WorkFolder() : path_(fs::temp_directory_path() / ("velnor-sxt-" + Uuid::random())) {
        if (::mkdir(path_.c_str(), 0700) != 0)
            throw fs::filesystem_error("cannot create the work folder", path_,
                                       std::error_code(errno, std::generic_category()));
    }
    ~WorkFolder() {
        // The `error_code` overload reports failure without a filesystem exception; one escaping
        // here while a tool's error unwinds the stack would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would delete the
    // folder under the other.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void report(const PostStackPipeline::StepCallback& step, PostStackPipeline::LayerStep which) {
    if (step) step(which);
}

}  // namespace

PostStackPipeline::ToolIdentity PostStackPipeline::starRemovalTool() const {
    // `starlessToolPath` also serves the sharpener and NoiseXTerminator, so changing it changes
    // the identity of both layer tools at once, whereas the free engines each have a path of their
    // own.
    if (tools.starRemoval == StarRemovalEngine::starXTerminator) return {"sxt", starlessToolPath};
    return {"starnet2", tools.starNet2Path};
}

PostStackPipeline::ToolIdentity PostStackPipeline::denoiseTool() const {
    if (tools.denoise == DenoiseEngine::noiseXTerminator) return {"nxt", starlessToolPath};
    return {"deepsnr", tools.deepSNRPath};
}

bool PostStackPipeline::repairsStarSites(const Recipe& recipe) const {
    // Must agree with the engine test inside `repairedLayers`, which decides on
    // `tools.starRemoval` directly; "sxt" is the string `starRemovalTool` returns for that engine.
    return (recipe.ringRepair || recipe.liftDarkFill) && starRemovalTool().engine == "sxt";
}

bool PostStackPipeline::usesOutsideTools(const Recipe& recipe) {
    return recipe.sharpens() || recipe.starless || recipe.denoises();
}

PostStackPipeline::Layers PostStackPipeline::separateLayers(ImageBuffer toolInput,
                                                            const std::optional<SkyFitChange>& change,
                                                            const Recipe& recipe, const StepCallback& step) const {
    checkCancellation();
    const bool denoises = recipe.denoises();
    if (!usesOutsideTools(recipe)) {
        // With a change present its ready picture replaces the tool input entirely; `removed` is
        // not called on this path.
        ImageBuffer base = change ? change->picture : std::move(toolInput);
        // This copy has to be taken before `base` is moved into the result below.
        ImageBuffer statsSource = base;
        return Layers(std::move(base), std::nullopt, std::move(statsSource));
    }

    // Declared ahead of the tool runs so that it outlives them all; leaving by return or by
    // exception removes the folder.
    const WorkFolder work;
    ImageBuffer sharpened;
    const bool sharpens = recipe.sharpens();
    if (sharpens) {
        checkCancellation();
        report(step, LayerStep::sharpening);
        sharpened = sharpen(toolInput, *recipe.sharpenAmount, work.path());
    }
    // The picture the star separation reads. `toolInput` itself stays intact even when sharpened,
    // because it is handed on later as the unsharpened source for the statistics.
    const ImageBuffer& S = sharpens ? sharpened : toolInput;

    if (recipe.starless) {
        report(step, LayerStep::separatingStars);
        // Separation comes before denoising, so the denoiser sees only the starless layer and the
        // star layer keeps its pixels as separated.
        auto [starless, stars] = separate(S, work.path());
        if (denoises) {
            checkCancellation();
            report(step, LayerStep::denoising);
            starless = denoise(starless, *recipe.denoiseStrength, work.path());
        }
        // `S` goes in as the master for the PSF measurement and `toolInput` as the statistics
        // source, so after sharpening the two differ: statistics without a change still come from
        // the unsharpened pixels.
        return repairedLayers(std::move(starless), std::move(stars), S, toolInput, change, recipe, step);
    }

    // Moving `sharpened` empties what `S` refers to, so `S` must not be read from here on.
    // `toolInput` is copied instead, since `wholeLayers` still needs it.
    ImageBuffer picture = sharpens ? std::move(sharpened) : toolInput;
    if (denoises) {
        checkCancellation();
        report(step, LayerStep::denoising);
        picture = denoise(picture, *recipe.denoiseStrength, work.path());
    }
    return wholeLayers(std::move(picture), toolInput, change, recipe);
}

ImageBuffer PostStackPipeline::sharpen(const ImageBuffer& image, double amount, const fs::path& workDir) const {
    checkCancellation();
    return Sharpener{starlessToolPath}.sharpen(image, amount, workDir, log, shouldCancel);
}

std::pair<ImageBuffer, ImageBuffer> PostStackPipeline::separate(const ImageBuffer& image,
                                                                const fs::path& workDir) const {
    checkCancellation();
    if (tools.starRemoval == StarRemovalEngine::starNet2)
        return StarNetSeparator{tools.starNet2Path, tools.licenseAcceptances}.separate(image, workDir, log,
                                                                                      shouldCancel);
    return StarSeparator{starlessToolPath}.separate(image, workDir, log, shouldCancel);
}

ImageBuffer PostStackPipeline::denoise(const ImageBuffer& image, double strength, const fs::path& workDir) const {
    checkCancellation();
    if (tools.denoise == DenoiseEngine::deepSNR)
        return DeepSNRDenoiser{tools.deepSNRPath, tools.licenseAcceptances}.denoise(image, strength, workDir, log,
                                                                                    shouldCancel);
    return Denoiser{starlessToolPath}.denoise(image, strength, workDir, log, shouldCancel);
}

PostStackPipeline::Layers PostStackPipeline::repairedLayers(ImageBuffer starless, ImageBuffer stars,
                                                            const ImageBuffer& master,
                                                            const std::optional<ImageBuffer>& statsSource,
                                                            const std::optional<SkyFitChange>& change,
                                                            const Recipe& recipe, const StepCallback& step) const {
    // Only the starless layer takes the sky change here, and it does so before the repairs, which
    // therefore work on the final sky.
    if (change) starless = change->removed(std::move(starless));

    if (recipe.ringRepair || recipe.liftDarkFill) {
        if (tools.starRemoval == StarRemovalEngine::starNet2) {
            emit("Star-site repairs skipped: they are made for StarXTerminator's removal sites");
        } else {
            // Ring repair runs first and its result feeds the dark-fill lift. It replaces only the
            // starless layer, while the lift replaces both layers. With both switched on,
            // `repairingStarSites` is reported twice.
            if (recipe.ringRepair) {
                checkCancellation();
                report(step, LayerStep::repairingStarSites);
                const RingRepair repair{4.0f, 20000, 24};
                starless = repair.repair(starless, stars, log, cancellationToken());
            }
            if (recipe.liftDarkFill) {
                checkCancellation();
                report(step, LayerStep::repairingStarSites);
                const DarkFillLift lift{4.0f, 20000, 2.0f};
                DarkFillLift::Layers lifted = lift.lift(starless, stars, log, cancellationToken());
                starless = std::move(lifted.starless);
                stars = std::move(lifted.stars);
            }
        }
    }

    if (recipe.starDefinition > 0) {
        if (recipe.sharpenAmount) {
            emit("Star definition skipped: the image is sharpened, and the two are exclusive");
        } else {
            checkCancellation();
            report(step, LayerStep::definingStars);
            // The PSF is measured on the master with the same sky change as the starless layer.
            // Without a change an empty buffer stands in, which avoids copying the master.
            const ImageBuffer moved = change ? change->removed(master) : ImageBuffer();
            const ImageBuffer& M = change ? moved : master;
            const CancellationToken token = cancellationToken();
            // Asked again because the sky change may just have been applied to a whole picture,
            // and `measurePSF` and `plateauKeep` receive no token to poll.
            token.checkCancellation();
            const StarDefinition definition;
            if (const auto psf = definition.measurePSF(M)) {
                emit("Star definition: PSF from " + std::to_string(psf->stars) + " stars, " +
                     NumberFormat::fixed(psf->fwhm, 2) + " px wide, " + std::to_string(recipe.starDefinition) +
                     " rounds");
                const std::optional<std::vector<float>> keep = definition.plateauKeep(M);
                if (keep) {
                    std::int64_t inside = 0;
                    // Counts the pixels whose weight is below 1 for the message only: weights 1,
                    // 0.4 and 0 give 2. The weights themselves go to `apply` unchanged.
                    for (float weight : *keep)
                        if (weight < 1.0f) ++inside;
                    emit("Star definition: flat-topped stars protected (" + std::to_string(inside) +
                         " px inside the fade)");
                }
                // `M` supplies only the measurements; the rounds are applied to the star layer. An
                // absent `keep` is passed on as it is.
                stars = definition.apply(stars, *psf, recipe.starDefinition, keep, token);
            } else {
                emit("Star definition: too few isolated stars to measure the PSF \u2014 star layer left alone");
            }
        }
    }

    // The order of preference matters: a change's picture wins even when a statistics source was
    // given, and `master`, possibly sharpened, is the last resort.
    ImageBuffer source = change ? change->picture : statsSource ? *statsSource : master;
    return Layers(std::move(starless), std::move(stars), std::move(source));
}

PostStackPipeline::Layers PostStackPipeline::wholeLayers(ImageBuffer picture, const ImageBuffer& input,
                                                         const std::optional<SkyFitChange>& change,
                                                         const Recipe& recipe) {
    ImageBuffer base = change ? change->removed(std::move(picture)) : std::move(picture);
    // Reads as three cases. Without a sharpen amount the statistics copy `base`, denoising and sky
    // change included, even if a change exists. With one, they come from the change's picture, or
    // from `input` when there is no change. `base` must be complete before this line and is moved
    // only after it.
    ImageBuffer statsSource = !recipe.sharpenAmount ? base : change ? change->picture : input;
    return Layers(std::move(base), std::nullopt, std::move(statsSource));
}

}  // namespace velnor
