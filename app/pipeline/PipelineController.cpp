/*
 * Turns errors into the events and sentences a run ends with, works out which layer stages a build
 * still has to do, fills in missing stretch statistics, and makes reduced previews with their
 * readouts. None of this touches the controller's actor or epochs: inputs come in as arguments and
 * results go back by value or through a lane task. Errors pass through endingEvent, which falls
 * back on sentence for the wording. For the pictures, makeProxy takes its reduction from
 * proxyFactor, proxyStatistics sums pixel counts and scales them through Histogram, and
 * quickPreview hands its stretched result to picture. Statistics are measured on a compute lane,
 * where a cancellation token can stop them.
 */
#include "app/pipeline/PipelineController.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <QColorSpace>

#include "core/develop/PostStackStatistics.hpp"
#include "core/stretch/ContrastStretch.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "core/util/OutOfMemoryError.hpp"

namespace velnor::app {

// ---- Events and sentences ----

std::string PipelineController::sentence(const std::exception_ptr& error, const std::string& memoryTask) {
    // Rethrowing a null exception pointer is not allowed, so no error gives an empty sentence.
    if (!error) return {};
    try {
        // Handlers are tried from top to bottom, so a derived type must stand before its base:
        // filesystem_error before system_error, and both before std::exception. Otherwise the
        // special text for a file that is too large could not be reached.
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError(memoryTask).what();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        // Names just the last part of the path, not its folders. An error that carries no path
        // falls through to the system's text for the code.
        if (e.code() == std::errc::file_too_large && !e.path1().empty())
            return "The file " + e.path1().filename().string() + " is too large to be read.";
        return e.code().message();
    } catch (const std::system_error& e) {
        // File-system errors too: the system's sentence for the code, not the debugging text.
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unexpected error occurred.";
    }
}

// A null error skips the throw and reaches the last return, which gives a Failed event with an
// empty sentence. Otherwise the handlers pick the event by exception type.
PipelineController::Event PipelineController::endingEvent(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // Must be caught ahead of the catch-all, which would report a cancelled run as a failure.
        return Event{Event::Cancelled{}};
    } catch (const StarSeparationError& e) {
        return Event{Event::Failed{e.what(), e.kind() == StarSeparationError::Kind::toolNotFound}};
    } catch (const StarNetToolError& e) {
        std::string text = e.what();
        if (e.kind() == StarNetToolError::Kind::termsNotAccepted) text += " Review them in Settings, Tools.";
        return Event{Event::Failed{text, false}};
    } catch (...) {
        // Inside this handler current_exception is the error just rethrown, so sentence can sort
        // it again by type. Memory errors get the default task wording here.
        return Event{Event::Failed{sentence(std::current_exception()), false}};
    }
    return Event{Event::Failed{sentence(error), false}};
}

// ---- Caches ----

PipelineController::LayerTools::LayerTools(const Recipe& recipe, const PostStackPipeline& pipeline) {
    // A tool the recipe does not use stays empty, so changing that tool's settings does not make
    // two LayerTools compare unequal.
    if (recipe.starless) starRemoval = pipeline.starRemovalTool();
    if (recipe.denoises()) denoise = pipeline.denoiseTool();
}

// Replays the build without running it, following the identity of the image from step to step. A
// cached entry is reused when its recorded input is the current identity and its settings match;
// the entry's own identity then becomes the current one. With input 5, a matching sharpened entry
// 5 to 7 and a separation made from 7, neither stage is listed.
std::vector<ChainStage> PipelineController::ToolOutputs::layerSteps(const Recipe& recipe,
                                                                    std::optional<std::int64_t> input,
                                                                    const PostStackPipeline& pipeline) const {
    std::vector<ChainStage> steps;
    if (!recipe.sharpens() && !recipe.starless && !recipe.denoises()) return steps;
    // Identities start at 1, so 0 stands for an unknown image.
    std::int64_t current = input.value_or(0);

    if (recipe.sharpens()) {
        if (sharpened && current != 0 && current == sharpened->input && *recipe.sharpenAmount == sharpened->amount &&
            pipeline.starlessToolPath == sharpened->toolPath) {
            current = sharpened->identity;
        } else {
            steps.push_back(ChainStage::sharpening);
            // The new output has no identity yet. With 0 here the cache tests below fail too, so
            // later stages are listed even if their own settings still match.
            current = 0;
        }
    }
    if (recipe.starless) {
        const auto wanted = pipeline.starRemovalTool();
        if (separation && current != 0 && current == separation->input && separation->tool == wanted) {
            current = separation->identity;
        } else {
            steps.push_back(pipeline.tools.starRemoval == StarRemovalEngine::starNet2
                                ? ChainStage::separatingStarsStarNet2
                                : ChainStage::separatingStars);
            current = 0;
        }
    }
    if (recipe.denoises()) {
        const auto wanted = pipeline.denoiseTool();
        const bool cached = denoised && current != 0 && current == denoised->input &&
                            *recipe.denoiseStrength == denoised->strength && denoised->tool == wanted;
        if (!cached)
            steps.push_back(pipeline.tools.denoise == DenoiseEngine::deepSNR ? ChainStage::denoisingDeepSNR
                                                                             : ChainStage::denoising);
    }
    if (!recipe.starless) return steps;
    if (pipeline.tools.starRemoval == StarRemovalEngine::starXTerminator) {
        // The repairs have no cache entry, so they are listed even when the separation is reused.
        // With both switches on, the same stage appears twice, once per repair.
        if (recipe.ringRepair) steps.push_back(ChainStage::repairingStarSites);
        if (recipe.liftDarkFill) steps.push_back(ChainStage::repairingStarSites);
    }
    if (recipe.starDefinition >= 1 && !recipe.sharpens()) steps.push_back(ChainStage::definingStars);
    return steps;
}

// ---- Statistics ----

const PipelineController::StatsMeasures& PipelineController::StatsMeasures::standard() {
    // Built once, on first use, and kept until the program ends, so the reference stays valid for
    // callers that rely on the default argument.
    static const StatsMeasures measures{&PostStackStatistics::collectFlat, &PostStackStatistics::collectGHS,
                                        &PostStackStatistics::collectContrast};
    return measures;
}

namespace {

// Compares the trims exactly, without a tolerance; a measured trim that does not hold three values
// counts as different.
bool sameTrim(const std::vector<double>& measured, const std::array<double, 3>& wanted) {
    return measured.size() == wanted.size() && std::equal(measured.begin(), measured.end(), wanted.begin());
}

}  // namespace

// Decides on the calling thread what is missing, then queues a single lane job for the lot. Early
// endings come back as finished tasks, not as thrown exceptions.
LaneTask<PipelineController::SolveStats> PipelineController::collectingStats(
    ComputeScheduler& scheduler, SolveStats stats, const Recipe& recipe, LayersPtr layers, ComputeLane lane,
    const CancellationToken& cancellation, bool recollectStale, const StatsMeasures& measures) {
    if (cancellation.isCancelled()) return LaneTask<SolveStats>::failed(std::make_exception_ptr(CancellationError()));

    // Done before the test for missing statistics, so GHS values of another sensor, or with no
    // sensor recorded, count as absent and are measured again if the mode needs them.
    if (!(stats.ghsSensor && *stats.ghsSensor == recipe.sensor)) {
        stats.ghs.reset();
        stats.ghsSensor.reset();
    }
    const auto trim = recipe.balanceTrim();
    // A missing record is always wanted. One measured with another trim is wanted only with
    // recollectStale; without it the old record is kept as it is.
    auto wanted = [&](const auto& statistic) {
        return !statistic || (recollectStale && !sameTrim(statistic->balanceTrim, trim));
    };
    const bool flat = wanted(stats.flat) && readsFlatStats(recipe, layers && layers->stars.has_value());
    const bool ghs = recipe.stretchMode == StretchMode::ghs && wanted(stats.ghs);
    const bool contrast = recipe.stretchMode == StretchMode::contrast && wanted(stats.contrast);
    // Tested before the null check on the layers, so a complete record is returned even when there
    // are no layers to measure.
    if (!flat && !ghs && !contrast) return LaneTask<SolveStats>::ready(std::move(stats));
    if (!layers) return LaneTask<SolveStats>::failed(std::make_exception_ptr(PipelineNotReady()));

    // The job owns its recipe, measures and a share of the layers, so the caller may drop its own
    // while the job waits or runs.
    return scheduler.run(lane, cancellation,
                         [stats = std::move(stats), recipe, layers = std::move(layers), measures, flat, ghs,
                          contrast](const CancellationToken& token) mutable {
                             const StretchLayers view = layers->stretchLayers();
                             if (flat) stats.flat = measures.flat(view, recipe, token);
                             if (ghs) {
                                 stats.ghs = measures.ghs(view, recipe, token);
                                 // Stored together with the GHS result, since a later call drops
                                 // that result unless its sensor matches the recipe's.
                                 stats.ghsSensor = recipe.sensor;
                             }
                             if (contrast) stats.contrast = measures.contrast(view, recipe, token);
                             return stats;
                         });
}

// ---- Preview helpers ----

PipelineController::Histogram::Histogram(const std::vector<std::vector<std::int64_t>>& counts) {
    std::int64_t largest = 0;
    // One maximum for the three channels together keeps their heights comparable: with a tallest
    // bin of 200, a count of 50 becomes 0.25 in whichever channel it lies.
    for (const auto& channel : counts)
        for (std::int64_t count : channel) largest = std::max(largest, count);
    const float scale = largest < 2 ? 1.0f : static_cast<float>(largest);
    channels.reserve(counts.size());
    for (const auto& channel : counts) {
        std::vector<float> heights(channel.size());
        for (std::size_t i = 0; i < channel.size(); ++i) heights[i] = static_cast<float>(channel[i]) / scale;
        channels.push_back(std::move(heights));
    }
}

namespace {

/// The clipping counts and histogram bins of a run of whole pixels.
struct ReadoutCounts {
    std::array<std::array<std::int64_t, PipelineController::histogramBins>, 3> bins{};
    std::int64_t black = 0;
    std::int64_t white = 0;

    void count(const float* values, std::size_t pixels) {
        // Both limits lie half a 16-bit step from the ends, where rounding to 16 bits would give 0
        // or 65535.
        const float blackBelow = 0.5f / 65535.0f;
        const float whiteFrom = 1.0f - 0.5f / 65535.0f;
        for (std::size_t p = 0; p < pixels; ++p) {
            float v[3];
            for (int c = 0; c < 3; ++c) {
                const float raw = values[p * 3 + c];
                // Replaced before any comparison: comparisons with NaN are false, and clamping
                // would not remove it. A pixel of three NaNs therefore counts as black.
                v[c] = std::isnan(raw) ? 0.0f : raw;
            }
            if (v[0] < blackBelow && v[1] < blackBelow && v[2] < blackBelow) ++black;
            if (v[0] >= whiteFrom || v[1] >= whiteFrom || v[2] >= whiteFrom) ++white;
            // With 128 bins, 0.5 falls in bin 64. A value of 1.0 scales to 128 and is held to the
            // last bin, 127; negative values go to bin 0.
            for (int c = 0; c < 3; ++c) {
                // Clamped as a float first, so no infinite value reaches the integer conversion.
                const float scaled = std::clamp(v[c] * static_cast<float>(PipelineController::histogramBins), 0.0f,
                                                static_cast<float>(PipelineController::histogramBins - 1));
                ++bins[static_cast<std::size_t>(c)][static_cast<std::size_t>(scaled)];
            }
        }
    }

    void add(const ReadoutCounts& other) {
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t b = 0; b < bins[c].size(); ++b) bins[c][b] += other.bins[c][b];
        black += other.black;
        white += other.white;
    }
};

/// Pixels counted per chunk of the readout's row loop.
constexpr std::int64_t readoutPixelsPerChunk = 16384;

}  // namespace

PipelineController::ProxyStatistics PipelineController::proxyStatistics(const std::vector<float>& values) {
    if (values.size() < 3) return {0, 0, Histogram::empty()};
    // Whole pixels only: left-over values at the end are ignored, so 8 values count as 2 pixels.
    // The early return above keeps n at 1 or more, which the divisions at the end rely on.
    const std::size_t n = values.size() / 3;
    // Counting is spread over the cores in runs of whole pixels; the sums are
    // integers, so the result does not depend on how the runs were shared.
    const auto chunks = static_cast<std::int64_t>((n + readoutPixelsPerChunk - 1) / readoutPixelsPerChunk);
    ReadoutCounts total;
    std::mutex merging;
    ParallelRows::chunkedPerform(chunks, 1, CancellationToken::none, Parallelism::full,
                                 [&](std::int64_t begin, std::int64_t end) {
                                     // begin and end number chunks, not pixels. For 40000 pixels
                                     // there are 3 chunks, and the last one runs from 32768 to
                                     // 40000 because its end is cut to n.
                                     const auto first = static_cast<std::size_t>(begin * readoutPixelsPerChunk);
                                     const auto last =
                                         std::min(n, static_cast<std::size_t>(end * readoutPixelsPerChunk));
                                     // Counted into a local record without the lock; the mutex is
                                     // held just for the short merge, so the threads do not wait
                                     // on each other while counting.
                                     ReadoutCounts part;
                                     part.count(values.data() + first * 3, last - first);
                                     std::lock_guard lock(merging);
                                     total.add(part);
                                 });
    std::vector<std::vector<std::int64_t>> counts;
    counts.reserve(3);
    for (const auto& channel : total.bins) counts.emplace_back(channel.begin(), channel.end());
    return {static_cast<double>(total.black) / static_cast<double>(n),
            static_cast<double>(total.white) / static_cast<double>(n), Histogram(counts)};
}

QImage PipelineController::picture(DisplayPicture8 display) {
    // Moved to the heap because the QImage refers to these bytes instead of copying them. Qt calls
    // the cleanup function, which deletes the object, once the last image sharing the data is
    // gone.
    auto* owned = new DisplayPicture8(std::move(display));
    QImage image(
        owned->bytes.data(), static_cast<int>(owned->width), static_cast<int>(owned->height),
        static_cast<qsizetype>(owned->bytesPerRow), QImage::Format_ARGB32_Premultiplied,
        [](void* info) { delete static_cast<DisplayPicture8*>(info); }, owned);
    image.setColorSpace(owned->colorSpace == DisplayColorSpace::sRGB ? QColorSpace(QColorSpace::SRgb)
                                                                     : QColorSpace(QColorSpace::SRgbLinear));
    return image;
}

std::optional<QImage> PipelineController::quickPreview(const ImageBuffer& master, DisplayColorSpace colorSpace) {
    if (master.width < 1 || master.height < 1) return std::nullopt;
    const double longEdge = static_cast<double>(std::max(master.width, master.height));
    // Rounded up so the long edge ends at 1024 or less: 6000 pixels give factor 6 and an edge of
    // 1000.
    const auto factor = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(longEdge / 1024.0)));
    // A picture of 5000 by 3 needs factor 5, which would leave no whole pixel across, so there is
    // no first look.
    if (master.width / factor < 1 || master.height / factor < 1) return std::nullopt;
    const ImageBuffer reduced = master.downsampled(factor);
    const auto stats = Stretch::collectContrastStats(reduced, 2.8, 99.95, {1.0, 1.0, 1.0});
    if (!stats) return std::nullopt;
    const auto stretched = Stretch::applyContrast(reduced, *stats, 0.15, 1.0, StretchEvaluation::export_, true);
    // A failure to make the screen picture means no first look instead of an error for the caller.
    try {
        return picture(
            DisplayImage::displayImage(stretched, reduced.width, reduced.height, colorSpace, Parallelism::full));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t PipelineController::proxyFactor(std::int64_t width, std::int64_t height,
                                            std::optional<std::int64_t> viewportLongEdge) {
    if (width < 1 || height < 1) return 1;
    const double longEdge = static_cast<double>(std::max(width, height));
    double divisor = 2048;
    // A viewport of 800 gives 1024, 1500 stays 1500, and 5000 is cut to 4096.
    if (viewportLongEdge)
        divisor = *viewportLongEdge < 1025 ? 1024.0 : static_cast<double>(std::min<std::int64_t>(*viewportLongEdge, 4096));
    // A long edge of 6000 with target 1500 gives 4. For 10000 by 2 with target 2048 this gives 5,
    // which the last line lowers to 2.
    const auto factor = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(longEdge / divisor)));
    // A very thin picture keeps at least one pixel across.
    return std::min(factor, std::min(width, height));
}

PipelineController::ProxySet PipelineController::makeProxy(const PostStackPipeline::Layers& layers,
                                                           std::optional<std::int64_t> viewportLongEdge) {
    // The factor comes from the base alone and is used for the stars too, so layers of equal size
    // stay aligned pixel for pixel.
    const std::int64_t factor = proxyFactor(layers.base.width, layers.base.height, viewportLongEdge);
    auto reduce = [factor](const ImageBuffer& image) {
        if (factor == 1 || image.width < 1 || image.height < 1) return std::make_shared<const ImageBuffer>(image);
        return std::make_shared<const ImageBuffer>(image.downsampled(factor));
    };
    return {reduce(layers.base), layers.stars ? reduce(*layers.stars) : nullptr, factor};
}

std::optional<std::vector<float>> PipelineController::cropPixels(const std::vector<float>& values, std::int64_t width,
                                                                 const PixelRect& rect) {
    if (width < 1 || rect.width < 1 || rect.height < 1 || rect.x < 0 || rect.y < 0) return std::nullopt;
    const auto total = static_cast<std::int64_t>(values.size() / 3);
    // The height is derived from the number of values; an incomplete last row does not count.
    const std::int64_t height = total / width;
    // Written as subtractions because adding a very large offset and size could overflow. The
    // checks above make both sizes at least 1.
    if (rect.x > width - rect.width || rect.y > height - rect.height) return std::nullopt;
    std::vector<float> out(static_cast<std::size_t>(rect.width * rect.height * 3));
    const std::size_t rowValues = static_cast<std::size_t>(rect.width * 3);
    for (std::int64_t i = 0; i < rect.height; ++i) {
        // Three values per pixel, rows stored one after another. In a picture 4 wide, a rectangle
        // at x 1, y 2 and 2 wide starts at value (2 * 4 + 1) * 3 = 27 and takes 6 values from that
        // row.
        const auto from = values.begin() + ((rect.y + i) * width + rect.x) * 3;
        std::copy(from, from + static_cast<std::ptrdiff_t>(rowValues), out.begin() + static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(rowValues));
    }
    return out;
}

}  // namespace velnor::app
