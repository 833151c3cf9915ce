/*
 * Turns frame coverage into a grid of ones and zeros and keeps the largest rectangle of ones as
 * the part of the canvas worth stacking. Both keptArea overloads share the threshold from
 * framesNeeded and the fallback to the whole canvas; one starts from ready counts, the other works
 * the counts out from footprints. plan places the canvas first, then measures the footprints on
 * that canvas.
 */
#include "core/stacking/DriftTrim.hpp"

#include <cmath>
#include <limits>

#include "core/image/Parallel.hpp"
#include "core/stacking/Stacker.hpp"

namespace velnor {

namespace {

// A rectangle that fails on either side is dropped as a whole: 400 × 15 gives the full canvas,
// including pixels below the threshold.
DriftTrim::Area acceptedOrWhole(const Stacker::Rect& rect, std::int64_t width, std::int64_t height) {
    if (rect.w >= DriftTrim::minimumSide && rect.h >= DriftTrim::minimumSide) return {rect.x, rect.y, rect.w, rect.h};
    return {0, 0, width, height};
}

}  // namespace

std::int64_t DriftTrim::framesNeeded(std::int64_t frames) const {
    // Rounded up, so the share is never undershot: 10 frames at 0.75 give 7.5 and need 8.
    const double product = std::ceil(static_cast<double>(frames) * coverage);
    if (std::isnan(product)) return 1;
    // Casting a double outside the integer's range is undefined, so products near 2^63 stop here
    // and negative ones are raised to 0 before the cast below.
    if (product >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::max(product, 0.0)));
}

DriftTrim::Area DriftTrim::keptArea(std::span<const std::int32_t> counts, std::int64_t frames, std::int64_t width,
                                    std::int64_t height) const {
    const std::int64_t needed = framesNeeded(frames);
    std::vector<std::uint8_t> good(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) good[i] = counts[i] >= needed ? 1 : 0;
    return acceptedOrWhole(Stacker::largestRect(good, width, height), width, height);
}

DriftTrim::Area DriftTrim::keptArea(std::span<const AlignedFrames::Footprint> footprints, std::int64_t width,
                                    std::int64_t height) const {
    const std::int64_t needed = framesNeeded(static_cast<std::int64_t>(footprints.size()));
    std::vector<std::uint8_t> grid(static_cast<std::size_t>(std::max<std::int64_t>(0, width * height)), 0);
    std::span<std::uint8_t> destination(grid);
    ParallelRows::map(footprints, destination, height, 64, Parallelism::full,
                      [&](std::span<const AlignedFrames::Footprint> prints, std::span<std::uint8_t> out,
                          std::int64_t begin, std::int64_t end) {
                          // A difference array per row: +1 where a span starts, −1 where it ends.
                          std::vector<std::int64_t> counters(static_cast<std::size_t>(width) + 1);
                          for (std::int64_t y = begin; y < end; ++y) {
                              // The array is reused for the rows of a chunk, so counts left from
                              // the row before must go.
                              std::fill(counters.begin(), counters.end(), 0);
                              for (const auto& footprint : prints) {
                                  for (const auto& span : footprint.columns(y, width)) {
                                      // Ends are exclusive, and the extra slot takes an end equal
                                      // to the width. With width 6, spans 1–4 and 2–6 give running
                                      // counts 0 1 2 2 1 1, so needing 2 frames keeps x = 2 and 3.
                                      ++counters[static_cast<std::size_t>(span.start)];
                                      --counters[static_cast<std::size_t>(span.end)];
                                  }
                              }
                              std::int64_t running = 0;
                              for (std::int64_t x = 0; x < width; ++x) {
                                  running += counters[static_cast<std::size_t>(x)];
                                  out[static_cast<std::size_t>(x + y * width)] = running >= needed ? 1 : 0;
                              }
                          }
                      });
    return acceptedOrWhole(Stacker::largestRect(grid, width, height), width, height);
}

DriftTrim::Plan DriftTrim::plan(std::span<const SimilarityTransform> transforms, std::int64_t sensorWidth,
                                std::int64_t sensorHeight, const std::optional<CropRect>& crop) const {
    StackCanvas start{crop ? crop->width : sensorWidth, crop ? crop->height : sensorHeight, 0, 0, crop ? crop->x : 0,
                      crop ? crop->y : 0};
    const StackCanvas canvas = start.onTypicalPointing(transforms);
    std::vector<AlignedFrames::Footprint> footprints;
    footprints.reserve(transforms.size());
    // Footprints come from the placed canvas because the kept area is in its pixels. They take the
    // sensor size, not the crop's, since a frame can cover canvas pixels with any part of the
    // sensor.
    for (const auto& transform : transforms)
        footprints.push_back(AlignedFrames::Footprint{canvas.warp(transform), sensorWidth, sensorHeight});
    return Plan{canvas, keptArea(footprints, canvas.width, canvas.height)};
}

}  // namespace velnor
