#pragma once
#include <cstdint>
#include <optional>

#include "core/image/ImageBuffer.hpp"
#include "core/stacking/StackingPipeline.hpp"

namespace velnor {

/// One stacked panel of a mosaic, as the placement and the joiner take it.
struct MosaicPanel {
    /// The panel id.
    std::int64_t id = 0;
    /// The panel's stacked master.
    ImageBuffer image;
    /// Position of the master's top-left corner inside the panel's full reference frame.
    std::int64_t trimX = 0;
    std::int64_t trimY = 0;
    /// Size of the panel's full reference frame.
    std::int64_t frameWidth = 0;
    std::int64_t frameHeight = 0;

    /// Member-wise; an absent frame width or height is the image's own.
    MosaicPanel(std::int64_t id, ImageBuffer image, std::int64_t trimX, std::int64_t trimY,
                std::optional<std::int64_t> frameWidth = std::nullopt,
                std::optional<std::int64_t> frameHeight = std::nullopt);

    /// A panel stacked by the stacking pipeline: the trim is the report's
    /// master origin (0, 0 without geometry); the frame size is the report's
    /// when it is above 0, else the image's.
    MosaicPanel(std::int64_t id, ImageBuffer image, const StackingPipeline::Report& report);
};

}  // namespace velnor
