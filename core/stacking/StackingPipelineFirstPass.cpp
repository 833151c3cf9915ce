// Stages 1 to 7 of a stacking run: loader, flat eligibility, first pass,
// quality gate, judgement, flat from lights and the reference choice.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/image/OrderedPrefetch.hpp"
#include "core/stacking/StackingPipelineRun.hpp"
#include "core/stars/QualityFlagWords.hpp"
#include "core/stars/QualityGateSet.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

namespace {

/// One first-pass frame, carried from a prefetch lane to the consumer.
struct Detected {
    ImageBuffer frame;
    /// The frame's size as loaded, before the crop.
    PixelSize loaded;
    std::vector<Star> stars;
    std::vector<StarTrail> trails;
    FrameQuality quality;
    std::optional<SyntheticFlat::Grid> flatGrid;
};

}  // namespace

std::string StackingPipeline::flagWords(const std::vector<QualityFlag>& flags) { return QualityFlags::words(flags); }

void StackingPipeline::Run::prepare() {
    // Stage 1: the frame loader with the masters handed in.
    // The run's loaders read the pipeline's own masters, which outlive the
    // run, rather than a copy of them.
    frameLoader.emplace(ImageLoader::borrowingMasters(pipeline.calibration ? &*pipeline.calibration : nullptr,
                                                      pipeline.rgbCalibration ? &*pipeline.rgbCalibration : nullptr,
                                                      std::nullopt));
    lanes = frameLanesFor(inputs);

    // Stage 2: the flat from lights is only for sets without FITS frames and without a real flat.
    bool anyFITS = false;
    for (const auto& url : inputs) {
        if (isFITSInput(url)) {
            anyFITS = true;
            break;
        }
    }
    if (anyFITS) {
        usesFlatFromLights = false;
        if (pipeline.flatFromLights) say("Flat from lights: FITS lights in the set; nothing applied");
    } else {
        usesFlatFromLights = pipeline.flatFromLights && !pipeline.calibration &&
                             (!pipeline.rgbCalibration || !pipeline.rgbCalibration->flat);
    }
}

void StackingPipeline::Run::firstPass() {
    say("Pass 1: detecting stars in " + std::to_string(count) + " frames\u2026");
    send(Progress::detecting(0, count));
    blocksBetweenPasses.emplace(lanes);

    const std::vector<ImageLoader> loaders = loaderPerSlot(*frameLoader, lanes);
    const bool measureFlat = usesFlatFromLights;
    const StarDetector& detector = pipeline.detector;
    const std::optional<CropRect>& crop = pipeline.crop;
    const bool planeWise = !measureFlat && !crop && !pipeline.frameDetected;
    quality.reserve(static_cast<std::size_t>(count));
    stars.reserve(static_cast<std::size_t>(count));
    loadedSizes.reserve(static_cast<std::size_t>(count));

    OrderedPrefetch::forEach<Detected>(
        count, lanes, cancellation,
        [&](std::int64_t i, int lane) {
            if (const auto refused = refusedBySize.find(i); refused != refusedBySize.end())
                return Detected{ImageBuffer(), refused->second, {}, {}, FrameQuality{}, std::nullopt};
            const ImageLoader& loader = loaders[static_cast<std::size_t>(lane)];
            const std::filesystem::path& url = inputs[static_cast<std::size_t>(i)];
            // A trail cut into star-sized pieces is no set of stars: its pieces
            // count neither as stars of the frame nor as stars to align on.
            const auto detect = [&](auto analyze, auto measure, std::int64_t width, std::int64_t height) {
                StarDetector::Analysis analysis = analyze();
                Detected d;
                d.trails = StarTrails::find(analysis.stars, width, height);
                d.stars = StarTrails::withoutPieces(analysis.stars, d.trails);
                const std::int64_t detected = std::max<std::int64_t>(
                    analysis.detected - StarTrails::pieceCount(d.trails), static_cast<std::int64_t>(d.stars.size()));
                d.quality = measure(d.stars, analysis.background, detected);
                return d;
            };
            ImageBuffer frame;
            if (planeWise) {
                // A mono frame nothing needs in colour is detected and measured
                // on its one plane: no three equal channels are made.
                ImageLoader::Frame read = loader.loadFrame(url, cancellation);
                if (read.grey()) {
                    Detected d = detect(
                        [&] { return detector.analyzePlane(read.plane, read.width, read.height, cancellation); },
                        [&](const std::vector<Star>& kept, double background, std::int64_t detected) {
                            return FrameQuality::measurePlane(kept, background, detected, read.plane, read.width,
                                                              read.height);
                        },
                        read.width, read.height);
                    d.loaded = PixelSize{read.width, read.height};
                    return d;
                }
                frame = std::move(read.image);
            } else {
                frame = loader.load(url, cancellation);
            }
            const PixelSize loaded{frame.width, frame.height};
            std::optional<SyntheticFlat::Grid> grid;
            if (measureFlat) grid = SyntheticFlat::measure(frame);
            ImageBuffer cut = StackingPipeline::cropped(std::move(frame), crop);
            Detected d = detect(
                [&] { return detector.analyze(cut, cancellation); },
                [&](const std::vector<Star>& kept, double background, std::int64_t detected) {
                    return FrameQuality::measure(kept, background, detected, cut);
                },
                cut.width, cut.height);
            // Only a caller watching the frames needs them carried to the consumer.
            if (pipeline.frameDetected) d.frame = std::move(cut);
            d.loaded = loaded;
            d.flatGrid = std::move(grid);
            return d;
        },
        [&](std::int64_t i, Detected&& d) {
            const bool refused = refusedBySize.contains(i);
            // A refused light holds its place in the grids, which are taken by index.
            if (measureFlat && (d.flatGrid || refused))
                flatGrids.push_back(d.flatGrid ? std::move(*d.flatGrid) : SyntheticFlat::Grid());
            if (refused) say(sizeRefusal(i));
            if (pipeline.frameDetected && !refused)
                pipeline.frameDetected(inputs[static_cast<std::size_t>(i)], d.frame, d.stars);
            stars.push_back(std::move(d.stars));
            for (const StarTrail& t : d.trails)
                say("  trail across " + name(i) + ": " + std::to_string(t.pieces.size()) +
                    " detections along one line, not counted as stars");
            trails.push_back(std::move(d.trails));
            quality.push_back(d.quality);
            loadedSizes.push_back(d.loaded);
            send(Progress::detecting(static_cast<std::int64_t>(stars.size()), count));
            // `d.frame` is dropped here: the first pass keeps only stars and measurements.
        },
        // Without frames, what waits to be taken is small: a lane goes on to
        // its next frame without waiting for a slower one before its own.
        [&](std::int64_t) -> std::int64_t { return pipeline.frameDetected ? lanes : count; });
    // The lanes' frames are gone, but the heap keeps the pages they used
    // (each lane's thread had its own part of it, and those threads have
    // ended): they go back to the system before the store starts to fill.
    giveBackFreedHeap();
}

void StackingPipeline::Run::qualityGate() {
    // Lights refused for their size were never measured: they count in no
    // median and are not put before the gate.
    std::vector<std::int64_t> given;
    std::vector<QualityGate::Candidate> candidates;
    for (std::int64_t i = 0; i < count; ++i) {
        if (refusedBySize.contains(i)) continue;
        given.push_back(i);
        candidates.push_back({&quality[static_cast<std::size_t>(i)], pipeline.qualityExempt.contains(path(i))});
    }
    const QualityGate::SetVerdicts verdicts = QualityGate::judgeSet(candidates, pipeline.qualityThresholds);
    medians = verdicts.medians;
    autoExcluded.clear();
    flaggedKept.clear();
    exclusion.clear();
    if (pipeline.autoExcludeByQuality && medians) {
        if (verdicts.tooSmallToDrop) say("Quality gate would leave fewer than 2 frames; keeping all");
        for (std::size_t k = 0; k < given.size(); ++k) {
            const std::vector<QualityFlag>& flags = verdicts.flags[k];
            if (flags.empty() || candidates[k].exempt) continue;
            if (verdicts.leftOut[k]) {
                autoExcluded[path(given[k])] = flags;
                exclusion.insert(given[k]);
            } else {
                flaggedKept[path(given[k])] = flags;
            }
        }
        for (const auto& [p, flags] : autoExcluded)
            say("  excluded " + std::filesystem::path(p).filename().string() + ": " + flagWords(flags));
    }
    for (const auto& [i, size] : refusedBySize) exclusion.insert(i);
}

void StackingPipeline::Run::judge() {
    send(Progress::judged(Judgement(qualityByPath(), medians, autoExcluded, flaggedKept)));
}

void StackingPipeline::Run::fitFlatFromLights() {
    if (!usesFlatFromLights) return;
    std::vector<SyntheticFlat::Grid> grids;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(flatGrids.size()); ++i)
        if (!exclusion.contains(i)) grids.push_back(flatGrids[static_cast<std::size_t>(i)]);
    flatGrids.clear();
    flatGrids.shrink_to_fit();

    const std::optional<SyntheticFlat::Model> model = SyntheticFlat::fit(grids);
    if (!model) {
        say("Flat from lights: no vignetting found to correct; nothing applied");
        return;
    }
    SyntheticFlat::Summary summary = model->summary();
    std::string levels;
    for (std::size_t c = 0; c < summary.cornerLevel.size(); ++c) {
        if (c > 0) levels += " / ";
        levels += NumberFormat::fixed(summary.cornerLevel[c], 2);
    }
    say("Flat from lights: corners at " + levels + " of the center (R / G / B), fitted on " +
        std::to_string(model->framesUsed) + " frames; divided out of every frame");
    flatSummary = std::move(summary);

    Samples flat = SyntheticFlat::flatPixels(*model);
    RGBCalibration withFlat = pipeline.rgbCalibration
                                  ? pipeline.rgbCalibration->withFlat(std::move(flat))
                                  : RGBCalibration::synthetic(std::move(flat), model->width, model->height);
    frameLoader = frameLoader->withMastersAndMap(std::move(withFlat), std::nullopt);
}

void StackingPipeline::Run::chooseReference() {
    std::vector<std::int64_t> counts;
    counts.reserve(quality.size());
    for (const auto& q : quality) counts.push_back(q.starCount);
    // The gate never leaves fewer than two frames, so there is always a candidate.
    reference = referenceIndex(counts, exclusion).value_or(0);
    say("Reference: " + name(reference) + " (" + std::to_string(quality[static_cast<std::size_t>(reference)].starCount) +
        " stars, " + std::to_string(stars[static_cast<std::size_t>(reference)].size()) + " used to align)");
    say("Pass 2: aligning\u2026");
}

}  // namespace velnor
