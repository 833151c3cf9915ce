// Rendering and composition: stretching the layers, putting the star light
// back and running the cosmetic corrections in their fixed order.
#include <algorithm>
#include <span>

#include "core/develop/Palette.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/stars/StarColor.hpp"
#include "core/stars/StarDetector.hpp"
#include "core/stretch/Cosmetics.hpp"
#include "core/stretch/FlatStretch.hpp"
#include "core/tools/StarSeparator.hpp"

namespace velnor {

namespace {

// Fixed settings of the star cosmetics of a full render.
constexpr double starSigmaThreshold = 4.0;
constexpr std::int64_t starMaximumCount = 1500;
constexpr std::int64_t starMinimumPixels = 2;
constexpr std::int64_t starMaximumPixels = 1'000'000;
constexpr int defringeRadius = 24;
constexpr float defringeBlueCap = 1.5f;
constexpr int dehaloBaseRadius = 32;
constexpr float dehaloStrength = 0.7f;

// The per-pixel operations of the cosmetics and the star-layer arithmetic take
// whole arrays and run on one core. Every pixel is handled on its own, so
// running them on slices of whole pixels spread over the cores gives the same
// values. Slices are 32768 pixels, copied through a per-thread scratch array.
constexpr std::size_t valuesPerSlice = 3 * (std::size_t{1} << 15);

// Count is a number of float values, three per pixel, not a number of pixels. The last slice takes
// what is left: 240000 values give (240000 + 98303) / 98304 = 3 slices, and the third runs from
// 196608 to 240000. A count of 0 gives no slices.
template <class Body>
void forSlices(std::size_t count, Parallelism parallelism, Body&& body) {
    const auto slices = static_cast<std::int64_t>((count + valuesPerSlice - 1) / valuesPerSlice);
    // With the empty token a pass that has begun is not cut short by a cancel, so callers check
    // for cancellation between passes.
    ParallelRows::chunkedPerform(slices, 1, CancellationToken::none, parallelism,
                                 [&](std::int64_t begin, std::int64_t end) {
                                     for (std::int64_t slice = begin; slice < end; ++slice) {
                                         // Each slice starts at a multiple of 98304, which divides
                                         // by 3, so no pixel is split between two threads.
                                         const std::size_t first = static_cast<std::size_t>(slice) * valuesPerSlice;
                                         body(first, std::min(count, first + valuesPerSlice));
                                     }
                                 });
}

// Each thread owns its two buffers, and they keep their memory from slice to slice. A reference is
// good until the same thread asks for the same index again and refills it, so an op must not start
// another sliced pass inside itself.
std::vector<float>& scratch(int which) {
    thread_local std::vector<float> buffers[2];
    return buffers[which];
}

// `op(part)` changes a slice in place, keeping its length.
template <class Op>
void inSlices(std::vector<float>& picture, Parallelism parallelism, Op op) {
    // One op object serves all threads at once, so it may read what it captured but must not
    // change it.
    forSlices(picture.size(), parallelism, [&](std::size_t first, std::size_t last) {
        std::vector<float>& part = scratch(0);
        part.assign(picture.begin() + first, picture.begin() + last);
        op(part);
        // A part that came back longer would spill into the next slice, which another thread may
        // be writing.
        std::copy(part.begin(), part.end(), picture.begin() + first);
    });
}

// `out` receives `op(a-slice, b-slice)` slice by slice; `out` may be the same
// array as `a` or `b`, since every slice is read before it is written. The
// three arrays have one length.
template <class Op>
void joinSlices(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& out,
                Parallelism parallelism, Op op) {
    // The length is taken from out alone; a shorter a or b would be read past its end.
    forSlices(out.size(), parallelism, [&](std::size_t first, std::size_t last) {
        std::vector<float>& partA = scratch(0);
        std::vector<float>& partB = scratch(1);
        partA.assign(a.begin() + first, a.begin() + last);
        partB.assign(b.begin() + first, b.begin() + last);
        const std::vector<float> result = op(partA, partB);
        std::copy(result.begin(), result.end(), out.begin() + first);
    });
}

// The base plus the star light, `StarSeparator::sceneWithStars` slice by slice.
ImageBuffer sceneWithStars(const ImageBuffer& base, const ImageBuffer& stars, double amount, Parallelism parallelism) {
    ImageBuffer scene(base.width, base.height);
    forSlices(scene.pixels.size(), parallelism, [&](std::size_t first, std::size_t last) {
        const auto count = static_cast<std::int64_t>((last - first) / 3);
        // The slice is dressed up as an image one pixel high. That works because the star light is
        // added pixel by pixel, with no look at neighbours.
        const ImageBuffer partBase(count, 1, Samples(base.pixels.begin() + first, base.pixels.begin() + last));
        const ImageBuffer partStars(count, 1,
                                    Samples(stars.pixels.begin() + first, stars.pixels.begin() + last));
        const ImageBuffer result = StarSeparator::sceneWithStars(partBase, partStars, amount);
        std::copy(result.pixels.begin(), result.pixels.end(), scene.pixels.begin() + first);
    });
    return scene;
}

// This pass needs neighbouring pixels, so it runs on the whole picture instead of in slices. The
// base lends its width and height, not its pixels, and a radius below 1 leaves the picture
// untouched.
void smoothChroma(std::vector<float>& picture, const ImageBuffer& base, std::int64_t radius) {
    if (radius < 1) return;
    // A box wider than the picture already averages all of it.
    const std::int64_t r = std::min(radius, std::max(base.width, base.height));
    Cosmetics::smoothChroma(picture, static_cast<int>(base.width), static_cast<int>(base.height), static_cast<int>(r));
}

// Green removal, saturation, shadow tint and floor lift, in this order (each
// pixel passes all four before the next).
void finish(std::vector<float>& picture, const Recipe& recipe, double skyLevel, Parallelism parallelism) {
    // One sliced pass holds all four steps, so each slice is copied out and back once rather than
    // four times.
    inSlices(picture, parallelism, [&](std::vector<float>& part) {
        Cosmetics::removeGreen(part, recipe.removeGreen);
        Cosmetics::saturate(part, recipe.saturation, skyLevel);
        Cosmetics::tintShadows(part, recipe.shadowTintRed, recipe.shadowTintBlue, skyLevel);
        Cosmetics::liftFloor(part, recipe.floorLift);
    });
}

// The composition with the solution already made.
PostStackPipeline::Composition composeSolved(const ImageBuffer& base, const ImageBuffer* stars, const Recipe& recipe,
                                             const PostStackPipeline::Statistics& statistics,
                                             const StretchSolution& solution, std::int64_t smoothRadius,
                                             const StretchEvaluation& evaluation,
                                             const PostStackPipeline::StarCosmetics& starCosmetics,
                                             const CancellationToken& cancellation) {
    const Parallelism parallelism = evaluation.parallelism;
    // The sky level comes from the base layer's solution and also serves the palette, saturation
    // and tint steps after the stars are back in.
    const double skyLevel = solution.neutralSkyDisplayLevel();
    const auto runStarCosmetics = [&](std::vector<float>& picture) {
        // An empty callback means no star cosmetics; render leaves it empty when both defringe and
        // dehalo are off.
        if (starCosmetics) starCosmetics(picture);
    };

    // With no star layer the two layer results stay empty, and the star cosmetics run before the
    // chroma smoothing because the stars are already in the picture.
    if (!stars) {
        std::vector<float> light = solution.apply(base, evaluation, true, cancellation);
        runStarCosmetics(light);
        smoothChroma(light, base, smoothRadius);
        finish(light, recipe, skyLevel, parallelism);
        return PostStackPipeline::Composition{std::move(light), std::nullopt, std::nullopt};
    }

    // The slice helpers read both layers at the same offsets without bounds checks, so the pixel
    // counts must agree as well as the width and height.
    if (stars->width != base.width || stars->height != base.height || stars->pixels.size() != base.pixels.size())
        throw PreconditionError("The star layer differs in size from the base layer.");
    const bool scene = recipe.starRendering == StarRendering::scene;
    // The star layer's own solution first: a missing flat family fails before
    // any stretching is done.
    std::optional<Stretch::FlatSolution> starSolution;
    if (!scene) starSolution = statistics.starLayerSolution(recipe);

    std::vector<float> light = solution.apply(base, evaluation, false, cancellation);
    std::vector<float> starLight;
    if (scene) {
        // The stars are added before the stretch, and the sum goes through the same solution as
        // the bare base. The two stretched pictures can then be compared to find the star light.
        ImageBuffer withStars = sceneWithStars(base, *stars, recipe.starStretch, parallelism);
        std::vector<float> stretchedScene = solution.apply(withStars, evaluation, false, cancellation);
        // The output reuses the first input, which saves one more full-size array.
        joinSlices(stretchedScene, light, stretchedScene, parallelism,
                   [](const std::vector<float>& a, const std::vector<float>& b) {
                       return StarSeparator::starLight(a, b);
                   });
        starLight = std::move(stretchedScene);
    } else {
        // Here the star layer is stretched by its own solution, so no stretched base is needed to
        // obtain the star light.
        starLight = Stretch::applyFlat(*stars, *starSolution, evaluation, false, cancellation);
    }
    cancellation.checkCancellation();
    // The span lets each thread work directly in its own stretch of the array, so no scratch copy
    // is needed.
    forSlices(starLight.size(), parallelism, [&](std::size_t first, std::size_t last) {
        StarColor::removeMagenta(std::span<float>(starLight).subspan(first, last - first));
    });
    // Smoothing and palette must wait until the star light has been worked out. Done earlier in
    // scene mode, their changes to the base would show up as a difference between the two
    // stretches and end up in the star light.
    smoothChroma(light, base, smoothRadius);
    Palettes::apply(recipe.palette, light, recipe.oiiiStrength, skyLevel);
    // A third array is needed because both layers are returned beside the combined picture.
    std::vector<float> combined = zeroedFloatVector(light.size());
    // The way of joining must match the way the star light was made: recombine for scene mode,
    // addCombine for the separately stretched layer.
    joinSlices(light, starLight, combined, parallelism, [scene](const std::vector<float>& a, const std::vector<float>& b) {
        return scene ? StarSeparator::recombine(a, b) : StarSeparator::addCombine(a, b);
    });
    runStarCosmetics(combined);
    // The finish touches the combined picture alone; the returned layers go out without it, and
    // render gives them their own last steps.
    finish(combined, recipe, skyLevel, parallelism);
    return PostStackPipeline::Composition{std::move(combined), std::move(light), std::move(starLight)};
}

}  // namespace

// The smoothing radius, evaluation and token are the caller's choice here, whereas render takes
// the radius from the recipe and uses the export evaluation.
PostStackPipeline::Composition PostStackPipeline::compose(const ImageBuffer& base, const ImageBuffer* stars,
                                                          const Recipe& recipe, const Statistics& statistics,
                                                          std::int64_t smoothRadius,
                                                          const StretchEvaluation& evaluation,
                                                          const StarCosmetics& starCosmetics,
                                                          const CancellationToken& cancellation) {
    const StretchSolution solution = statistics.solution(recipe);
    return composeSolved(base, stars, recipe, statistics, solution, smoothRadius, evaluation, starCosmetics,
                         cancellation);
}

PostStackPipeline::Rendered PostStackPipeline::render(const Layers& layers, const Recipe& recipe) const {
    checkCancellation();
    const CancellationToken token = cancellationToken();
    const Statistics statistics = Statistics::collect(layers.stretchLayers(), recipe, token);
    const StretchSolution solution = statistics.solution(recipe);

    StarCosmetics starCosmetics;
    if (recipe.defringe || recipe.dehalo) {
        // The lambda borrows layers, recipe and token by reference, which holds because
        // composeSolved calls it before render returns. Star detection therefore runs at that
        // moment, and not at all when both corrections are off.
        starCosmetics = [&](std::vector<float>& picture) {
            const StarDetector detector(starSigmaThreshold, starMaximumCount, starMinimumPixels, starMaximumPixels,
                                        false);
            // Stars are sought in statsSource, but their positions and its width and height are
            // applied to the composed picture, so both must have the same size.
            const std::vector<Star> found = detector.detect(layers.statsSource, token);
            const int width = static_cast<int>(layers.statsSource.width);
            const int height = static_cast<int>(layers.statsSource.height);
            // Both corrections share one star list, and dehalo sees the picture as defringe left
            // it.
            if (recipe.defringe) Cosmetics::defringe(picture, width, height, found, defringeRadius, defringeBlueCap);
            if (recipe.dehalo) Cosmetics::dehalo(picture, width, height, found, dehaloBaseRadius, dehaloStrength);
        };
    }

    const ImageBuffer* stars = layers.stars ? &*layers.stars : nullptr;
    // The composition gets the empty token, while the star detection inside the callback still
    // uses the pipeline's own.
    Composition composition = composeSolved(layers.base, stars, recipe, statistics, solution,
                                            recipe.smoothColorRadius, StretchEvaluation::export_, starCosmetics,
                                            CancellationToken::none);

    Rendered rendered;
    rendered.width = layers.base.width;
    rendered.height = layers.base.height;
    rendered.combined = std::move(composition.combined);
    // Without a star layer the result carries the combined picture and no starless or star
    // picture.
    if (!stars) return rendered;

    const Parallelism parallelism = StretchEvaluation::export_.parallelism;
    // Both optionals are filled whenever a star layer was passed, so they can be read here without
    // a test.
    std::vector<float> starPicture = std::move(*composition.starLayer);
    const bool scene = recipe.starRendering == StarRendering::scene;
    inSlices(starPicture, parallelism, [scene](std::vector<float>& part) {
        if (scene) {
            // The part is moved in and replaced by the returned array, which inSlices then copies
            // back, so its length must be unchanged.
            part = StarSeparator::starLayerForFile(std::move(part));
        } else {
            Cosmetics::boundHighlights(part);
        }
    });
    std::vector<float> starless = std::move(*composition.starlessLayer);
    // The starless picture gets the floor lift of the finish but not its green removal, saturation
    // or shadow tint.
    inSlices(starless, parallelism, [&](std::vector<float>& part) {
        Cosmetics::liftFloor(part, recipe.floorLift);
        // The highlights are bounded last so that the bound applies to the lifted values.
        Cosmetics::boundHighlights(part);
    });
    rendered.starless = std::move(starless);
    rendered.stars = std::move(starPicture);
    return rendered;
}

}  // namespace velnor
