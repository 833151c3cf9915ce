#pragma once
#include <optional>
#include <vector>

#include "core/image/CropRect.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// The difference between the tools frame and the user's own sky fit, cut to
/// the region the outside tools saw, so that it can be taken off every tool
/// output and the outputs carry the user's sky choice.
struct SkyFitChange {
    /// The own frame cut to the tool region.
    ImageBuffer picture;
    /// Tool input minus `picture`, value by value (interleaved RGB).
    Samples surface;

    /// With a region, `picture` is `ownFrame` cut to it and `toolInput` must be
    /// exactly the region's size; without one, `toolInput` must have the own
    /// frame's size. Throws `PreconditionError` for a region outside the own
    /// frame or a size mismatch.
    SkyFitChange(const ImageBuffer& toolInput, const ImageBuffer& ownFrame, const std::optional<CropRect>& region);

    /// `output` with the change taken off: max(0, value − surface) for every
    /// value the surface covers (NaN becomes 0); later values stay as they are.
    /// An empty surface returns the input unchanged. Precondition: `output` has
    /// at least as many values as `surface`.
    ImageBuffer removed(ImageBuffer output) const;
};

}  // namespace velnor
