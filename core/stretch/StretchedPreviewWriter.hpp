#pragma once
#include <cstdint>
#include <filesystem>

#include "core/image/ImageBuffer.hpp"
#include "core/image/LuminanceWeights.hpp"
#include "core/stretch/StretchMode.hpp"

namespace velnor {

/// Writes a linear image as an automatically stretched 16-bit sRGB picture,
/// through `TIFFWriter` (a temporary name in the target folder, renamed into place).
class StretchedPreviewWriter {
public:
    /// Stretches a linear image automatically and writes it as a 16-bit sRGB TIFF,
    /// whatever the extension of `url`. The statistics are measured with balance
    /// trim (1, 1, 1); the stretch has contrast 1, bounded highlights and runs on all
    /// cores. `contrast` mode uses `shadowSigma`, `highPercentile` and `skyTarget`;
    /// `flat` uses `skyTarget`, `colorGrip`, `blackPoint` and `weights`; `ghs` uses
    /// `skyTarget`, `colorGrip` and `weights` (black point and dust contrast 0). When
    /// the image yields no statistics its linear samples are written unchanged.
    /// With `defringe` or `dehalo` the stars of the linear image are found and the
    /// fringe (radius 24, blue cap 1.5) and halo (base radius 32, strength 0.7)
    /// corrections follow, in that order; a `smoothColorRadius` of 1 or more blurs
    /// the chroma at that radius. Throws `TIFFWriteError`.
    void writeStretchedPreview(const ImageBuffer& image, const std::filesystem::path& url, double shadowSigma,
                               double highPercentile, double skyTarget, StretchMode mode, double colorGrip,
                               double blackPoint, const LuminanceWeights& weights, bool defringe, bool dehalo,
                               std::int64_t smoothColorRadius) const;
};

}  // namespace velnor
