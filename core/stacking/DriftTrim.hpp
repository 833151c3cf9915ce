#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/CropRect.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/image/StackCanvas.hpp"
#include "core/stars/AlignedFrames.hpp"

namespace velnor {

/// Chooses the part of the stacking canvas covered by enough frames, so that
/// the ragged borders of a drifting night never reach the master.
struct DriftTrim {
    /// A rectangle of canvas pixels, rows from the top.
    struct Area {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Area&) const = default;
    };

    /// The canvas the frames will be warped onto and the part of it to keep.
    struct Plan {
        StackCanvas canvas;
        Area keptArea;
        bool operator==(const Plan&) const = default;
    };

    /// Kept rectangles narrower or lower than this give the whole canvas instead.
    static constexpr std::int64_t minimumSide = 16;

    /// The share of the frames that must cover a kept pixel (1: every frame).
    double coverage;

    explicit DriftTrim(double coverage) : coverage(coverage) {}
    bool operator==(const DriftTrim&) const = default;

    /// max(1, ⌈frames × coverage⌉). A NaN coverage needs 1 frame; a product too
    /// large for an integer needs more frames than any night has.
    std::int64_t framesNeeded(std::int64_t frames) const;

    /// The kept area of a `width` × `height` canvas from per-pixel coverage
    /// counts (entry x + y·width) out of `frames` frames.
    Area keptArea(std::span<const std::int32_t> counts, std::int64_t frames, std::int64_t width,
                  std::int64_t height) const;

    /// The kept area of a `width` × `height` canvas covered by the footprints;
    /// the number of frames is the number of footprints. Row-parallel.
    Area keptArea(std::span<const AlignedFrames::Footprint> footprints, std::int64_t width, std::int64_t height) const;

    /// The canvas on the frames' typical pointing and its kept area, for frames
    /// of one sensor size given their transforms (reference → frame) and the
    /// user's crop, if any, in reference pixels.
    Plan plan(std::span<const SimilarityTransform> transforms, std::int64_t sensorWidth, std::int64_t sensorHeight,
              const std::optional<CropRect>& crop) const;
};

}  // namespace velnor
