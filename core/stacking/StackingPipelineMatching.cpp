// Stages 8 and 9 of a stacking run: star-pattern matching against the
// reference and the night's hot pixels learned from the matched frames.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/stacking/StackingPipelineRun.hpp"

namespace velnor {

void StackingPipeline::Run::matchStarPatterns() {
    estimates.clear();
    const std::vector<Star>& referenceStars = stars[static_cast<std::size_t>(reference)];
    // Each frame's search is independent and deterministic: run them side by
    // side and keep the results in input order.
    std::vector<std::optional<Aligner::Estimate>> found(static_cast<std::size_t>(count));
    const bool completed = ParallelRows::chunkedPerform(
        count, 1, cancellation, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                if (i == reference || exclusion.contains(i)) continue;
                found[static_cast<std::size_t>(i)] =
                    pipeline.aligner.estimate(referenceStars, stars[static_cast<std::size_t>(i)]);
            }
        });
    if (!completed) throw CancellationError();
    for (std::int64_t i = 0; i < count; ++i)
        if (auto& estimate = found[static_cast<std::size_t>(i)]) estimates.emplace(i, std::move(*estimate));
}

void StackingPipeline::Run::learnNightHotPixels() {
    std::map<std::int64_t, SimilarityTransform> transforms;
    for (const auto& [i, estimate] : estimates) transforms.emplace(i, estimate.transform);
    std::optional<NightHotPixels> map = pipeline.learnHotPixels(inputs, reference, transforms, cancellation);
    if (!map) return;
    // The loader of now keeps its masters (with the flat from lights, when one was fitted), shared.
    frameLoader = frameLoader->withMap(std::move(*map));
}

std::optional<NightHotPixels> StackingPipeline::learnHotPixels(
    const std::vector<std::filesystem::path>& inputs, std::int64_t reference,
    const std::map<std::int64_t, SimilarityTransform>& transforms, const CancellationToken& cancellation) const {
    if (rgbCalibration) return std::nullopt;
    for (const auto& url : inputs)
        if (!isFITSInput(url)) return std::nullopt;

    // The reference and every matched frame, in input order, with their sky positions.
    std::vector<std::int64_t> indices;
    indices.reserve(transforms.size() + 1);
    for (const auto& entry : transforms) indices.push_back(entry.first);
    indices.insert(std::lower_bound(indices.begin(), indices.end(), reference), reference);
    std::vector<NightHotPixels::Position> positions;
    positions.reserve(indices.size());
    for (std::int64_t i : indices) {
        if (i == reference) {
            positions.push_back({0, 0});
        } else {
            const SimilarityTransform& t = transforms.at(i);
            positions.push_back({t.tx, t.ty});
        }
    }

    const std::optional<std::vector<std::int64_t>> chosen = NightHotPixels::learningFrames(positions);
    if (!chosen) {
        if (log) log("Hot pixels: not learned from the night, the sky moved across fewer than 8 frames");
        return std::nullopt;
    }
    std::vector<std::filesystem::path> files;
    files.reserve(chosen->size());
    for (std::int64_t k : *chosen) files.push_back(inputs[static_cast<std::size_t>(indices[static_cast<std::size_t>(k)])]);

    std::optional<NightHotPixels> map =
        NightHotPixels::learn(files, calibration ? &*calibration : nullptr, cancellation);
    if (map && log)
        log("Hot pixels: " + std::to_string(map->indices.size()) + " warm photosites learned from " +
            std::to_string(map->learnedFrom) + " frames, their excess taken off every frame");
    return map;
}

}  // namespace velnor
