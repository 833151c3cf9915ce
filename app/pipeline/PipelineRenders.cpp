// Fit renders (GPU, else CPU), the snapshots they draw on, black levels, tiles and export.
#include <QLoggingCategory>

#include <algorithm>
#include <system_error>

#include "app/pipeline/PipelineActor.hpp"
#include "core/stretch/PreviewReadout.hpp"
#include "core/stretch/Stretch.hpp"

// Carries the message that renderFitOn writes when it gives up on Metal; the category name lets
// that output be filtered.
Q_LOGGING_CATEGORY(velnorPreview, "velnor.preview")

namespace velnor::app {

namespace fs = std::filesystem;

namespace {

// Carries over the three measured parts; any other member keeps its default. The callers apply
// rescaled(recipe) to the result before composing, so the measured values can serve more than one
// recipe.
PostStackStatistics statisticsOf(const PipelineController::SolveStats& stats) {
    PostStackStatistics statistics;
    statistics.flat = stats.flat;
    statistics.ghs = stats.ghs;
    statistics.contrast = stats.contrast;
    return statistics;
}

/// The CPU fit render's evaluation: the proxy's tabled curves, on every core.
/// It is the picture the user waits for after each slider move; builds run on
/// the chain lane at lower priority, so the render may take all the cores.
constexpr StretchEvaluation fitEvaluation{StretchEvaluation::Curve::table, Parallelism::full};

/// Composes, turning missing statistics into "not ready".
PostStackPipeline::Composition composed(const ImageBuffer& base, const ImageBuffer* stars, const Recipe& recipe,
                                        const PostStackStatistics& statistics, std::int64_t radius,
                                        const StretchEvaluation& evaluation,
                                        const CancellationToken& cancellation = CancellationToken::none) {
    try {
        return PostStackPipeline::compose(base, stars, recipe, statistics, radius, evaluation, {}, cancellation);
    } catch (const PostStackError& error) {
        // Only missing statistics are translated. The bare throw below passes any other error on
        // with its own type.
        if (error.kind() == PostStackError::Kind::statisticsMissing) throw PipelineNotReady();
        throw;
    }
}

/// Whether two paths name the same file (the destination need not exist yet).
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    // Compares the files themselves, so two links to one file count as the same. A missing file
    // makes this call report an error, and the comparison of the resolved paths decides instead.
    if (fs::equivalent(a, b, error)) return true;
    // Resolves the part of the path that exists and tidies the rest, so "/pictures/./new.tif" and
    // "/pictures/new.tif" come out equal before either file is written. If a path cannot be
    // resolved, the two count as different.
    const fs::path left = fs::weakly_canonical(a, error);
    if (error) return false;
    const fs::path right = fs::weakly_canonical(b, error);
    return !error && left == right;
}

}  // namespace

// ---- Helpers ----

std::int64_t PipelineController::proxySmoothRadius(std::int64_t smoothColorRadius, std::int64_t factor) {
    // Brings a radius given in full-resolution pixels to the scale of the proxy. Radius 12 at
    // factor 4 becomes 3. Radius 3 at factor 8 would become 0 and switch the smoothing off, so it
    // is raised to 1. A radius below 1 means no smoothing and gives 0; a factor below 1 counts as
    // 1.
    if (smoothColorRadius < 1) return 0;
    return std::max<std::int64_t>(1, smoothColorRadius / std::max<std::int64_t>(1, factor));
}

// Takes out the settings that would feed back into a black level measurement. With the current
// level left in, the pixels would already be darkened by it, and asking twice would give different
// answers.
Recipe PipelineController::measuringRecipe(Recipe recipe) {
    // The colour grip stays: it decides which dark pixels reach black.
    recipe.blackLevel = 0;
    recipe.floorLift = 0;
    recipe.contrast = 1.0;
    recipe.palette = Palette::natural;
    return recipe;
}

// Gives the area that must be composed to learn the colour of one pixel: the pixel and its
// smoothing neighbours, cut at the picture's edge. With x 2, y 50 and radius 5 in a picture of 100
// by 80, the columns run from 0 to 7 and the rows from 45 to 55, so the result is {0, 45, 8, 11}.
// A pick outside the picture moves to the nearest pixel.
PixelRect PipelineController::blackLevelWindow(std::int64_t x, std::int64_t y, std::int64_t radius,
                                               std::int64_t width, std::int64_t height) {
    const std::int64_t px = std::clamp<std::int64_t>(x, 0, std::max<std::int64_t>(0, width - 1));
    const std::int64_t py = std::clamp<std::int64_t>(y, 0, std::max<std::int64_t>(0, height - 1));
    if (radius < 1) return {px, py, 1, 1};
    const std::int64_t left = std::max<std::int64_t>(0, px - radius);
    const std::int64_t top = std::max<std::int64_t>(0, py - radius);
    // The right and bottom edges are exclusive, hence the 1 added to the radius. Away from the
    // edges the window is 2 * radius + 1 pixels wide.
    const std::int64_t right = std::min(px + radius + 1, width);
    const std::int64_t bottom = std::min(py + radius + 1, height);
    return {left, top, right - left, bottom - top};
}

// The level has to lie just above the brightest channel, as a lower one would leave that channel
// visible. For 0.10, 0.12 and 0.08 it is 0.12 plus 1/65535, about 0.120015. The result stops at
// 0.5, so a pixel brighter than that gets 0.5 and not a level above itself.
double PipelineController::blackLevelMakingBlack(float red, float green, float blue) {
    const double brightest = std::max({static_cast<double>(red), static_cast<double>(green), static_cast<double>(blue)});
    return std::min(brightest + 1.0 / 65535.0, 0.5);
}

// Widens a tile by the smoothing radius, so the pixels at its rim see the same neighbours as in
// the whole picture and adjoining tiles show no seam. The tile {256, 0, 256, 256} with radius 8 in
// a picture of 1000 by 600 becomes {248, 0, 272, 264}: the top cannot grow beyond row 0. The tile
// must already lie inside the picture.
PixelRect PipelineController::tileWindow(const PixelRect& tile, std::int64_t radius, std::int64_t width,
                                         std::int64_t height) {
    if (radius < 1) return tile;
    const std::int64_t left = std::max<std::int64_t>(0, tile.x - radius);
    const std::int64_t top = std::max<std::int64_t>(0, tile.y - radius);
    const std::int64_t right = std::min(tile.x + tile.width + radius, width);
    const std::int64_t bottom = std::min(tile.y + tile.height + radius, height);
    return {left, top, right - left, bottom - top};
}

// ---- Entries ----

SerialTask<PipelineController::FitRender> PipelineController::renderFit(Recipe recipe, bool paintingClipping,
                                                                        bool exactStatistics) {
    // As with the other entries, the actor is handed to its own method, so a render under way
    // keeps the state alive if the controller is destroyed.
    return actor_->renderFit(actor_, std::move(recipe), paintingClipping, exactStatistics);
}

SerialTask<double> PipelineController::autoBlackLevel(Recipe recipe) {
    return actor_->autoBlackLevel(actor_, std::move(recipe));
}

SerialTask<double> PipelineController::blackLevel(std::int64_t x, std::int64_t y, Recipe recipe) {
    return actor_->blackLevel(actor_, x, y, std::move(recipe));
}

SerialTask<std::optional<double>> PipelineController::clippedBlack(Recipe recipe, std::int64_t snapshot,
                                                                  bool exactStatistics) {
    return actor_->clippedBlack(actor_, std::move(recipe), snapshot, exactStatistics);
}

SerialTask<QImage> PipelineController::renderTile(Recipe recipe, PixelRect tile, std::int64_t snapshot,
                                                  bool exactStatistics) {
    return actor_->renderTile(actor_, std::move(recipe), tile, snapshot, exactStatistics);
}

SerialTask<std::vector<fs::path>> PipelineController::exportPicture(Recipe recipe, fs::path destination,
                                                                   PipelineConfiguration configuration,
                                                                   std::function<void(ExportStage)> onStage) {
    return actor_->exportPicture(actor_, std::move(recipe), std::move(destination), std::move(configuration),
                                 std::move(onStage));
}

// ---- Snapshots ----

SerialTask<PipelineController::Snapshot> PipelineController::Actor::readySnapshot(Recipe recipe,
                                                                                  CancellationToken cancellation) {
    if (!current) throw PipelineNotReady();
    // A copy, because current may be replaced while the measuring is suspended. The caller then
    // works with layers, proxy and statistics that belong together.
    Snapshot snapshot = *current;
    auto measuring = collectingStats(*scheduler, snapshot.stats, recipe, snapshot.layers, ComputeLane::interactive,
                                     cancellation, false, measures());
    snapshot.stats = co_await std::move(measuring);
    // Measured once per snapshot, unless another one was published meanwhile.
    if (current && current->id == snapshot.id) current->stats = snapshot.stats;
    co_return snapshot;
}

// Like readySnapshot, but the statistics come from a separate exact measurement. They are kept in
// exactStats and not written into the current snapshot, so renders that do not ask for exact
// values go on with their own.
SerialTask<PipelineController::Snapshot> PipelineController::Actor::exactSnapshot(Recipe recipe,
                                                                                  CancellationToken cancellation) {
    if (!current) throw PipelineNotReady();
    Snapshot snapshot = *current;
    const std::array<double, 3> trim = recipe.balanceTrim();
    // Exact values hold for one snapshot, one balance trim and one sensor setting. Moving a slider
    // that changes none of these uses them again.
    const bool cached =
        exactStats && exactStats->snapshot == snapshot.id && exactStats->trim == trim && exactStats->sensor == recipe.sensor;
    // On a hit the stored values are the starting point and no exact measurement is requested;
    // otherwise it starts from the snapshot's own values and asks for one.
    auto measuring = collectingStats(*scheduler, cached ? exactStats->stats : snapshot.stats, recipe, snapshot.layers,
                                     ComputeLane::interactive, cancellation, !cached, measures());
    SolveStats stats = co_await std::move(measuring);
    // Stored without asking whether the snapshot is still current: its id is part of the key, so
    // values of a replaced snapshot do not match the new one.
    exactStats = ExactStats{snapshot.id, trim, recipe.sensor, stats};
    snapshot.stats = std::move(stats);
    co_return snapshot;
}

// ---- Fit renders ----

SerialTask<PipelineController::FitRender> PipelineController::Actor::renderFit(Keep, Recipe recipe,
                                                                               bool paintingClipping,
                                                                               bool exactStatistics) {
    // The render joins the view epoch as it stands and does not advance it. Several renders can
    // therefore be valid at once, and cancelView ends them together.
    const Generation generation{viewEpoch, viewEpoch->current()};
    const CancellationToken token = generation.cancellation();
    auto choosing = exactStatistics ? exactSnapshot(recipe, token) : readySnapshot(recipe, token);
    Snapshot snapshot = co_await std::move(choosing);
    auto rendering = renderFitOn(std::move(snapshot), recipe, paintingClipping, token);
    FitRender render = co_await std::move(rendering);
    // A render that finishes after the view moved on ends here and does not hand over an outdated
    // picture.
    check(generation);
    co_return render;
}

// Tries Metal first when it is chosen and has not failed, then falls back to the CPU. Only a
// Failure of the renderer leads to the fallback; other exceptions, such as "not ready", go on to
// the caller, since the CPU path would meet the same condition.
SerialTask<PipelineController::FitRender> PipelineController::Actor::renderFitOn(Snapshot snapshot, Recipe recipe,
                                                                                 bool paintingClipping,
                                                                                 CancellationToken cancellation) {
    if (previewRenderer == PreviewRendererSetting::metal && !metalFailed) {
        // Carries the message out of the handler. A coroutine may not suspend inside a catch
        // block, so the CPU render has to be awaited after it.
        std::string failure;
        try {
            // The snapshot and the recipe are copied here and not moved, because the CPU path
            // needs them if this attempt fails.
            auto rendering = renderFitOnMetal(snapshot, recipe, paintingClipping, cancellation);
            FitRender render = co_await std::move(rendering);
            co_return render;
        } catch (const MetalPreviewRenderer::Failure& error) {
            failure = error.what();
        }
        // The user sees the CPU picture; the failure is logged once.
        qCCritical(velnorPreview).noquote()
            << QString::fromStdString("Metal preview failed, CPU proxy until the next build: " + failure);
        // Keeps the following renders from trying the failed renderer again, and from logging the
        // same failure with each slider move. The renderer and its uploads are let go together, as
        // the uploads were made by it.
        metalFailed = true;
        metal.reset();
        metalInputs.reset();
    }
    auto rendering = renderFitOnCPU(std::move(snapshot), std::move(recipe), paintingClipping, cancellation);
    FitRender render = co_await std::move(rendering);
    co_return render;
}

SerialTask<PipelineController::FitRender> PipelineController::Actor::renderFitOnCPU(Snapshot snapshot, Recipe recipe,
                                                                                    bool paintingClipping,
                                                                                    CancellationToken cancellation) {
    const PostStackStatistics statistics = statisticsOf(snapshot.stats).rescaled(recipe);
    // The recipe gives the radius in full-resolution pixels, but the composition below works on
    // the reduced proxy.
    const std::int64_t radius = proxySmoothRadius(recipe.smoothColorRadius, snapshot.proxy.factor);
    auto rendering = scheduler->run(
        ComputeLane::interactive, cancellation,
        [proxy = snapshot.proxy, layers = snapshot.layers, id = snapshot.id, recipe, statistics, radius,
         paintingClipping](const CancellationToken& lane) {
            // A render whose view epoch moved on is thrown away when it ends,
            // so it stops at the next row chunk instead of holding the cores.
            PostStackPipeline::Composition composition = composed(*proxy.base, proxy.stars.get(), recipe, statistics,
                                                                  radius, fitEvaluation, lane);
            lane.checkCancellation();
            // Measured before the clipping is painted: the painting changes the composed pixels,
            // and the black and white shares and the histogram would otherwise count the marking
            // colour.
            const ProxyStatistics measured = proxyStatistics(composition.combined);
            if (paintingClipping) PreviewReadout::paintBlackClipping(composition.combined);
            QImage image = picture(DisplayImage::displayImage(composition.combined, proxy.base->width,
                                                              proxy.base->height, DisplayColorSpace::sRGB,
                                                              fitEvaluation.parallelism));
            // The picture has the proxy's size, but the width and height reported are those of the
            // full layers. The id tells which snapshot was drawn; renderTile and clippedBlack take
            // it back to make sure they answer for the same one.
            return FitRender{std::move(image), proxy.factor,         id,
                             layers->base.width, layers->base.height, measured.black,
                             measured.white,     measured.histogram};
        });
    FitRender render = co_await std::move(rendering);
    co_return render;
}

SerialTask<PipelineController::FitRender> PipelineController::Actor::renderFitOnMetal(Snapshot snapshot,
                                                                                      Recipe recipe,
                                                                                      bool paintingClipping,
                                                                                      CancellationToken cancellation) {
    const PostStackStatistics statistics = statisticsOf(snapshot.stats).rescaled(recipe);
    const std::int64_t radius = proxySmoothRadius(recipe.smoothColorRadius, snapshot.proxy.factor);
    std::optional<PreviewRenderDescription> description;
    try {
        // The description is made on the actor, before a lane task is started. Missing statistics
        // are translated as in composed(), so both render paths fail with the same exception.
        description.emplace(recipe, statistics, snapshot.proxy.stars != nullptr, radius);
    } catch (const PostStackError& error) {
        if (error.kind() == PostStackError::Kind::statisticsMissing) throw PipelineNotReady();
        throw;
    }
    description->setPaintsBlackClipping(paintingClipping);
    std::optional<MetalInputs> inputs;
    // The uploaded pictures depend only on the snapshot, so a slider move reuses them and sends
    // just a new description. Another id means another proxy, which has to be uploaded first.
    if (metalInputs && metalInputs->snapshot == snapshot.id) inputs = metalInputs;

    // Brings the renderer and its uploads back from the lane together with the frame. The lane
    // task works on its own copies, and the actor's members are set only after the await.
    struct Rendered {
        std::shared_ptr<MetalPreviewRenderer> renderer;
        MetalInputs inputs;
        MetalPreviewRenderer::Frame frame;
    };
    RendererFactory factory = hooks.makeRenderer;
    auto rendering = scheduler->run(
        ComputeLane::interactive, cancellation,
        [renderer = metal, factory, inputs, proxy = snapshot.proxy, id = snapshot.id,
         description = *description](const CancellationToken&) mutable {
            // The renderer is made on the lane at the first render, by the hook's factory if one
            // is set. Later renders get the kept one through the capture.
            if (!renderer) renderer = factory ? factory() : std::make_shared<MetalPreviewRenderer>();
            if (!inputs) {
                MetalInputs uploaded{id, renderer->upload(*proxy.base), std::nullopt};
                // A proxy without a star layer leaves this empty, and the renderer is then given a
                // null pointer for the stars.
                if (proxy.stars) uploaded.stars = renderer->upload(*proxy.stars);
                inputs = std::move(uploaded);
            }
            MetalPreviewRenderer::Frame frame =
                renderer->render(inputs->base, inputs->stars ? &*inputs->stars : nullptr, description, false);
            return Rendered{std::move(renderer), std::move(*inputs), std::move(frame)};
        });
    Rendered rendered = co_await std::move(rendering);
    // Kept for the next render. Inputs of a snapshot that was replaced meanwhile do no more than
    // miss the id comparison there.
    metal = rendered.renderer;
    metalInputs = rendered.inputs;

    std::vector<std::vector<std::int64_t>> counts;
    // Copies the counts of each channel into the 64-bit vectors that Histogram is built from.
    for (const auto& channel : rendered.frame.histogramCounts) counts.emplace_back(channel.begin(), channel.end());
    co_return FitRender{std::move(rendered.frame.image), snapshot.proxy.factor,     snapshot.id,
                        snapshot.layers->base.width,     snapshot.layers->base.height, rendered.frame.clippedBlack,
                        rendered.frame.clippedWhite,     Histogram(counts)};
}

// ---- Black levels ----

SerialTask<double> PipelineController::Actor::autoBlackLevel(Keep, Recipe recipe) {
    // The level is sought on a picture without its present black level, floor lift, contrast and
    // palette. The same neutral recipe goes into the snapshot, the rescaling and the composition,
    // so the statistics fit what is composed.
    const Recipe measuring = measuringRecipe(std::move(recipe));
    const Generation generation{viewEpoch, viewEpoch->current()};
    auto choosing = readySnapshot(measuring, generation.cancellation());
    const Snapshot snapshot = co_await std::move(choosing);
    const PostStackStatistics statistics = statisticsOf(snapshot.stats).rescaled(measuring);
    // Measured on the full-resolution layers: the reduced proxy averages the
    // noise away, so its darkest pixels sit higher and a level taken from it
    // clips far more of the finished picture than it promises.
    auto computing = scheduler->run(
        ComputeLane::interactive, generation.cancellation(),
        [layers = snapshot.layers, measuring, statistics](const CancellationToken& cancellation) {
            // The tabled curves of the fit render, on every core: the user waits for this value.
            const auto composition = composed(layers->base, layers->stars ? &*layers->stars : nullptr, measuring,
                                              statistics, std::max<std::int64_t>(measuring.smoothColorRadius, 0),
                                              fitEvaluation, cancellation);
            return Stretch::visibleAutoBlackLevel(composition.combined);
        });
    const double level = co_await std::move(computing);
    co_return level;
}

// Finds the level that turns the picked pixel black. Only a small window around it is composed,
// from the full-resolution layers, so the cost depends on the smoothing radius and not on the size
// of the picture.
SerialTask<double> PipelineController::Actor::blackLevel(Keep, std::int64_t x, std::int64_t y, Recipe recipe) {
    const Recipe measuring = measuringRecipe(std::move(recipe));
    const Generation generation{viewEpoch, viewEpoch->current()};
    auto choosing = readySnapshot(measuring, generation.cancellation());
    const Snapshot snapshot = co_await std::move(choosing);
    const std::int64_t width = snapshot.layers->base.width;
    const std::int64_t height = snapshot.layers->base.height;
    // Empty layers have no pixel to pick. Without this test the clamps below would get an upper
    // limit of -1 under a lower limit of 0, which std::clamp does not allow.
    if (width < 1 || height < 1) throw PipelineNotReady();
    const std::int64_t radius = measuring.smoothColorRadius;
    const PixelRect window = blackLevelWindow(x, y, radius, width, height);
    // The picked pixel, clamped to the layers.
    const std::int64_t px = std::clamp<std::int64_t>(x, 0, width - 1);
    const std::int64_t py = std::clamp<std::int64_t>(y, 0, height - 1);
    const PostStackStatistics statistics = statisticsOf(snapshot.stats).rescaled(measuring);
    auto computing = scheduler->run(
        ComputeLane::interactive, generation.cancellation(),
        [layers = snapshot.layers, window, px, py, measuring, statistics, radius](const CancellationToken&) {
            // Base and stars are cut with the same window, so equal positions still belong to the
            // same pixel when they are combined.
            const ImageBuffer base = layers->base.cropped(window.x, window.y, window.width, window.height);
            std::optional<ImageBuffer> stars;
            if (layers->stars) stars = layers->stars->cropped(window.x, window.y, window.width, window.height);
            const auto composition = composed(base, stars ? &*stars : nullptr, measuring, statistics,
                                              std::max<std::int64_t>(radius, 0), StretchEvaluation::tile);
            // The position of the pixel inside the window, at three values per pixel. With the
            // window {0, 45, 8, 11} and the pick at 2, 50 it is (5 * 8 + 2) * 3 = 126, so the
            // channels are read from 126 to 128.
            const auto at = static_cast<std::size_t>(((py - window.y) * window.width + (px - window.x)) * 3);
            return blackLevelMakingBlack(composition.combined[at], composition.combined[at + 1],
                                         composition.combined[at + 2]);
        });
    const double level = co_await std::move(computing);
    co_return level;
}

// Measures the share of black on the full-resolution layers, where the fit render gives it for the
// reduced proxy. The smoothing radius is therefore used unscaled. No value means that the snapshot
// asked about is no longer the current one.
SerialTask<std::optional<double>> PipelineController::Actor::clippedBlack(Keep, Recipe recipe, std::int64_t snapshotId,
                                                                         bool exactStatistics) {
    const Generation generation{viewEpoch, viewEpoch->current()};
    // Spares the measuring when the caller's snapshot has already been replaced.
    if (!current || current->id != snapshotId) co_return std::nullopt;
    const CancellationToken token = generation.cancellation();
    auto choosing = exactStatistics ? exactSnapshot(recipe, token) : readySnapshot(recipe, token);
    const Snapshot snapshot = co_await std::move(choosing);
    // Tested again on the snapshot actually obtained: a build may have published another one after
    // the first test, and its share would be taken for that of the old picture.
    if (snapshot.id != snapshotId) co_return std::nullopt;
    const PostStackStatistics statistics = statisticsOf(snapshot.stats).rescaled(recipe);
    auto counting = scheduler->run(
        ComputeLane::interactive, token,
        [layers = snapshot.layers, recipe, statistics](const CancellationToken& lane) -> std::optional<double> {
            const auto composition = composed(layers->base, layers->stars ? &*layers->stars : nullptr, recipe,
                                              statistics, std::max<std::int64_t>(recipe.smoothColorRadius, 0),
                                              StretchEvaluation::tile, lane);
            lane.checkCancellation();
            return proxyStatistics(composition.combined).black;
        });
    const std::optional<double> share = co_await std::move(counting);
    co_return share;
}

// ---- Tiles ----

SerialTask<QImage> PipelineController::Actor::renderTile(Keep, Recipe recipe, PixelRect tile, std::int64_t snapshotId,
                                                         bool exactStatistics) {
    const Generation generation{viewEpoch, viewEpoch->current()};
    // A tile must match the fit picture it is laid over. For another snapshot the answer is a null
    // image, not an error, so the caller has to test for it.
    if (!current || current->id != snapshotId) co_return QImage();
    const CancellationToken token = generation.cancellation();
    auto choosing = exactStatistics ? exactSnapshot(recipe, token) : readySnapshot(recipe, token);
    Snapshot snapshot = co_await std::move(choosing);
    // The snapshot was chosen in a separate step, so its id is compared once more before any
    // pixels are composed.
    if (snapshot.id != snapshotId) co_return QImage();
    auto rendering = renderTileOf(std::move(snapshot), std::move(recipe), tile, token);
    QImage image = co_await std::move(rendering);
    co_return image;
}

// Draws one tile at full resolution: it widens the tile to a window, composes the window and cuts
// the tile out again. A tile that is empty or reaches outside the layers gives a null image; it is
// not trimmed to fit.
SerialTask<QImage> PipelineController::Actor::renderTileOf(Snapshot snapshot, Recipe recipe, PixelRect tile,
                                                           CancellationToken cancellation) {
    const std::int64_t width = snapshot.layers->base.width;
    const std::int64_t height = snapshot.layers->base.height;
    // Tested as differences, so no tile, however large its numbers, overflows.
    if (tile.x < 0 || tile.y < 0 || tile.width < 1 || tile.height < 1 || tile.width > width - tile.x ||
        tile.height > height - tile.y)
        co_return QImage();
    const std::int64_t radius = recipe.smoothColorRadius;
    // The composed area is larger than the tile, as the smoothing at the rim needs neighbours from
    // outside it.
    const PixelRect window = tileWindow(tile, radius, width, height);
    const PostStackStatistics statistics = statisticsOf(snapshot.stats);
    auto rendering = scheduler->run(
        ComputeLane::interactive, cancellation,
        [layers = snapshot.layers, window, tile, recipe, statistics, radius](const CancellationToken&) {
            const ImageBuffer base = layers->base.cropped(window.x, window.y, window.width, window.height);
            std::optional<ImageBuffer> stars;
            if (layers->stars) stars = layers->stars->cropped(window.x, window.y, window.width, window.height);
            const auto composition = composed(base, stars ? &*stars : nullptr, recipe, statistics.rescaled(recipe),
                                              std::max<std::int64_t>(radius, 0), StretchEvaluation::tile);
            // Removes the added margin. The tile is addressed relative to the window: with the
            // tile at x 256 and the window at 248, the cut starts at column 8. At the left edge of
            // the picture both are 0 and there is no margin to skip.
            const auto values = cropPixels(composition.combined, window.width,
                                           PixelRect{tile.x - window.x, tile.y - window.y, tile.width, tile.height});
            // If no pixels can be cut out, the tile stays a null image, as for the other refusals.
            if (!values) return QImage();
            return picture(DisplayImage::displayImage(*values, tile.width, tile.height, DisplayColorSpace::sRGB,
                                                      StretchEvaluation::tile.parallelism));
        });
    QImage image = co_await std::move(rendering);
    co_return image;
}

// ---- Export ----

SerialTask<std::vector<fs::path>> PipelineController::Actor::exportPicture(Keep, Recipe recipe, fs::path destination,
                                                                          PipelineConfiguration configuration,
                                                                          std::function<void(ExportStage)> onStage) {
    // Writes the picture from finished layers and does not build any itself. It throws "not ready"
    // unless the built layers match the recipe in crop, rotation, layer settings and tools, so a
    // needed build has to be finished first.
    if (!current || !current->built.layers) throw PipelineNotReady();
    // The copy shares ownership of the layers, so a build or an opening that replaces current
    // during the export does not change what is written. The reference below points into this copy
    // and lives as long as it does.
    const Snapshot snapshot = *current;
    const BuiltLayers& built = snapshot.built;
    if (!built.layers->covers(recipe.crop) || built.recipe.rotation != recipe.rotation) throw PipelineNotReady();
    const PostStackPipeline pipeline = configuration.pipeline();
    // Layers whose sky fit, masks, tools or tool input a build has yet to redo
    // would be written under the new recipe.
    if (recipe.invalidationTier(built.recipe) >= InvalidationTier::layers ||
        LayerTools(recipe, pipeline) != built.tools)
        throw PipelineNotReady();
    // An export can write side files for the starless picture and the stars beside the
    // destination, so all three names are compared with the master. This happens before rendering,
    // so a refusal leaves the disk as it was.
    if (masterURL) {
        const auto [starless, stars] = PostStackPipeline::sideFiles(destination);
        for (const fs::path& file : {destination, starless, stars})
            if (sameFile(file, *masterURL)) throw Error("The picture cannot be exported over the opened master.");
    }

    // With an unchanged crop the layers on screen are rendered as they are. For another crop they
    // are cut anew from the built layers, which cover it, as was tested above.
    const bool reuse = recipe.crop == snapshot.recipe.crop;
    // The callback is optional. It is called from this coroutine between the lane tasks, before
    // each stage starts, and not from the lane.
    if (onStage) onStage(ExportStage::rendering);
    // Neither export task takes a cancellation token, so cancelling a view, a build or an opening
    // does not interrupt them or leave a picture half written.
    auto rendering = scheduler->run(
        ComputeLane::export_, CancellationToken::none,
        [reuse, shown = snapshot.layers, source = built.layers, recipe, pipeline](const CancellationToken&) {
            if (reuse) return std::make_shared<const PostStackPipeline::Rendered>(pipeline.render(*shown, recipe));
            const PostStackPipeline::Layers cut = pipeline.crop(*source, recipe);
            return std::make_shared<const PostStackPipeline::Rendered>(pipeline.render(cut, recipe));
        });
    std::shared_ptr<const PostStackPipeline::Rendered> rendered = co_await std::move(rendering);
    if (onStage) onStage(ExportStage::writing);
    // Writing starts only when the whole picture has been rendered, so an error while rendering
    // leaves the files untouched. The rendered picture is passed on by shared pointer, without a
    // copy of its pixels.
    auto writing = scheduler->run(ComputeLane::export_, CancellationToken::none,
                                  [rendered, destination, pipeline](const CancellationToken&) {
                                      return pipeline.write(*rendered, destination);
                                  });
    // The paths come from the writer and not from the names compared above, so the caller learns
    // what was actually written.
    std::vector<fs::path> written = co_await std::move(writing);
    co_return written;
}

}  // namespace velnor::app
