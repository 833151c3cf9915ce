#pragma once
#include <optional>

#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkyBoxGrid.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// The frames of the gradient step: the picture the outside tools work on,
/// corrected with the automatic sky fit, and beside it the frame corrected with
/// the user's own sky choice when that differs.
struct SkyFrames {
    /// The gradient-corrected picture handed to the outside tools.
    ImageBuffer tools;
    /// The sky-box grid measured once for this master, reused by later fits.
    SkyBoxGrid boxes;
    /// The frame corrected with the user's own sky choice, when it differs from `tools`.
    std::optional<ImageBuffer> own;
    /// The sample report of the user's fit.
    std::optional<GradientRemover::SampleReport> report;

    SkyFrames(ImageBuffer tools, SkyBoxGrid boxes, std::optional<ImageBuffer> own = std::nullopt,
              std::optional<GradientRemover::SampleReport> report = std::nullopt)
        : tools(std::move(tools)), boxes(std::move(boxes)), own(std::move(own)), report(std::move(report)) {}

    /// The frame the development continues on: `own` when present, else `tools`.
    const ImageBuffer& picture() const { return own ? *own : tools; }
};

}  // namespace velnor
