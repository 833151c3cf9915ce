#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/stars/AlignedFrames.hpp"

namespace velnor {

/// A downsampled running sum of a run's aligned frames, counting per preview
/// pixel how many frames really covered it, for the live picture of a stack in
/// progress. A plain value: the caller serialises all calls.
struct LiveStackPreview {
    /// A picture of the running mean and its top-left corner in preview pixels.
    struct Picture {
        ImageBuffer picture;
        std::int64_t x = 0;
        std::int64_t y = 0;
    };

    /// Preview width = full width / factor.
    std::int64_t width = 0;
    /// Preview height = full height / factor.
    std::int64_t height = 0;
    /// Downsampling factor, at least 1.
    std::int64_t factor = 1;
    /// Frames added so far.
    std::int64_t frames = 0;
    /// Running sum of the downsampled frames, interleaved RGB.
    std::vector<float> sum;
    /// Per preview pixel, how many frames covered it.
    std::vector<float> counts;

    /// max(1, ⌈max(width, height) / maxDimension⌉); all three positive.
    static std::int64_t factorFor(std::int64_t width, std::int64_t height, std::int64_t maxDimension);

    /// An empty preview of a full frame of `width` × `height` whose longer side
    /// is at most `maxDimension` (the application uses 2048).
    LiveStackPreview(std::int64_t width, std::int64_t height, std::int64_t maxDimension);

    /// Adds one aligned frame (full size, on the stack's canvas) whose footprint
    /// tells which canvas pixels came from the source frame. Its size divided by
    /// `factor` must equal the preview size.
    void add(const ImageBuffer& frame, const AlignedFrames::Footprint& footprint);

    /// The running mean over the pixels every frame covered, cut to the largest
    /// such rectangle, with that rectangle's corner (whole preview at (0, 0)
    /// when nothing needs cutting or before the first frame).
    Picture meanAndOrigin() const;
    /// The picture of `meanAndOrigin()`.
    ImageBuffer mean() const;
};

/// A quick per-channel asinh stretch of the running mean for display, whose
/// gain grows slowly with the number of frames.
struct LiveStackStretch {
    /// Per-channel noise of one pixel (red, green, blue), measured on the first picture.
    std::array<float, 3> noiseSigma{1, 1, 1};

    /// Measures the noise from differences of horizontal neighbours (at most
    /// about 50,000 per channel); non-finite differences are skipped.
    explicit LiveStackStretch(const ImageBuffer& firstFrame);

    /// Stretches `picture`, holding `frames` frames, in place into 0 … 1.
    void apply(ImageBuffer& picture, std::int64_t frames) const;
};

}  // namespace velnor
