#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/image/CropRect.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/PixelSize.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/mosaic/MosaicPanel.hpp"
#include "core/mosaic/PanelPlacement.hpp"
#include "core/stacking/SkyLevelMatch.hpp"
#include "core/stars/AlignedFrames.hpp"

namespace velnor {

/// Joins the separately stacked panels of a mosaic into one master: places
/// them by shared stars, sizes a canvas that holds them all, warps each panel
/// onto it, matches every panel's sky level and colour to the panel it was
/// placed against, blends them with weights that fall off towards each panel's
/// edges and cuts the result to the largest rectangle that the panels cover.
/// Holds no state between calls.
struct MosaicJoiner {
    /// One panel in the result.
    struct PanelReport {
        std::int64_t id = 0;
        /// Untrimmed canvas pixel → the panel image's pixel; no distortion.
        SimilarityTransform transform;
        /// From the placement (0 for the first panel).
        std::int64_t sharedStars = 0;
        double rmsPixels = 0;
        std::optional<std::int64_t> placedAgainst;
        /// Red, green, blue corrections applied as (v − difference) / scale;
        /// neutral for the first panel.
        std::vector<SkyLevelMatch::Normalization> levels;
    };

    struct Report {
        /// Size of the canvas before trimming.
        std::int64_t canvasWidth = 0;
        std::int64_t canvasHeight = 0;
        /// The kept rectangle in canvas pixels; none when nothing was cut.
        std::optional<CropRect> trim;
        /// One per panel, in input order.
        std::vector<PanelReport> panels;
    };

    struct Result {
        ImageBuffer master;
        Report report;
    };

    /// The canvas size and the first-panel coordinates (whole numbers) of canvas pixel (0, 0).
    struct Canvas {
        std::int64_t width = 0;
        std::int64_t height = 0;
        double originX = 0;
        double originY = 0;
    };

    struct Blended {
        ImageBuffer image;
        /// One flag per canvas pixel: some panel gave it weight.
        std::vector<bool> covered;
    };

    struct Trimmed {
        ImageBuffer image;
        std::optional<CropRect> trim;
    };

    using Log = std::function<void(std::string_view)>;

    /// Feather width of the blend, pixels.
    static constexpr double featherPixels = 96.0;

    MosaicPlacement placement;

    explicit MosaicJoiner(MosaicPlacement placement) : placement(std::move(placement)) {}

    /// Joins the panels (given in panel order). Logs the placement, canvas and
    /// exposure lines when `log` is set. Throws the placement's `MosaicError`
    /// before any image work, and `CancellationError` during placement or the
    /// warps; never returns a partial master. The panels are warped onto the
    /// canvas as they are needed and streamed into the blend, so at most two
    /// warped canvas-size panels are held at once besides the blend's sums,
    /// whatever the number of panels; the result is the one `matchLevels`,
    /// `blend` and `trimmed` give on all warped panels at once.
    Result join(const std::vector<MosaicPanel>& panels, double scaleX, double scaleY, const Log& log,
                const CancellationToken& cancellation) const;

    /// The canvas holding every placed panel's four corner pixels, mapped into
    /// first-panel coordinates.
    static Canvas canvas(const std::vector<MosaicPlacement::Placed>& placed, const std::vector<PixelSize>& sizes);

    /// Matches every warped panel (changed in place) to the already corrected
    /// panel it was placed against, along the placement chain from the first
    /// panel (neutral). Returns the corrections in panel order. A panel whose
    /// reference is never matched keeps neutral corrections and is left as it is.
    static std::vector<std::vector<SkyLevelMatch::Normalization>> matchLevels(
        std::vector<ImageBuffer>& images, const std::vector<AlignedFrames::Footprint>& footprints,
        const std::vector<MosaicPlacement::Placed>& placed);

    /// Replaces every channel value v inside the footprint by (v − difference) / scale.
    static void apply(const std::vector<SkyLevelMatch::Normalization>& levels, ImageBuffer& image,
                      const AlignedFrames::Footprint& footprint);

    /// The weighted mean of the warped panels; a panel pixel weighs
    /// min((d + 1) / feather, 1) with d its distance to the panel image's edge.
    /// Uncovered pixels are 0.
    static Blended blend(const std::vector<ImageBuffer>& images, const std::vector<AlignedFrames::Footprint>& footprints,
                         double feather);

    /// The image cut to the largest rectangle of covered pixels, with that
    /// rectangle; the image unchanged and no rectangle when it is the whole
    /// canvas or there is none.
    static Trimmed trimmed(ImageBuffer image, const std::vector<bool>& covered);
};

}  // namespace velnor
