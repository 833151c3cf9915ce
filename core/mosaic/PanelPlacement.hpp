#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/mosaic/MosaicPanel.hpp"
#include "core/stars/Aligner.hpp"
#include "core/stars/Star.hpp"
#include "core/stars/StarDetector.hpp"

namespace velnor {

/// Places the separately stacked panels of a mosaic against each other by the
/// stars their overlaps share. For every pair of panels it tries the offsets
/// the telescope's layout scales allow, finds stars only in the strips where
/// the two would overlap, matches them with the aligner and keeps the offset
/// whose transform shares the most stars; the panels are then chained
/// breadth first from the first panel over those links.
struct MosaicPlacement {
    /// Where one panel lies.
    struct Placed {
        std::int64_t id = 0;
        /// First panel's image coordinates → this panel's image coordinates; never distorted.
        SimilarityTransform transform;
        /// Stars shared over the link that placed this panel; 0 for the first panel.
        std::int64_t sharedStars = 0;
        /// RMS distance in pixels of those stars after the link's transform; 0 for the first panel.
        double rmsPixels = 0;
        /// The panel this one was placed against; none for the first panel.
        std::optional<std::int64_t> placedAgainst;
    };

    /// A rectangle in one panel's pixel coordinates.
    struct Region {
        double minX = 0;
        double maxX = 0;
        double minY = 0;
        double maxY = 0;
    };

    /// Fewest stars each strip must hold before matching, and fewest a link must share.
    static constexpr std::int64_t minimumSharedStars = 8;
    /// The `brightestUsed` that callers give the placement's aligner.
    static constexpr int brightestUsedInOverlap = 20;
    /// The `sigmaThreshold` that callers give the placement's detector.
    static constexpr double stripSigmas = 8.0;

    /// Matches the star lists of two strips; its `inlierTolerance` is also the
    /// radius within which a star counts as shared.
    Aligner aligner;
    /// Finds the stars of one high-passed strip.
    StarDetector detector;

    MosaicPlacement(Aligner aligner, StarDetector detector) : aligner(aligner), detector(detector) {}

    /// One `Placed` per panel in input order; the first panel is the identity.
    /// Throws `MosaicError::noPanels` for no panels, `MosaicError::duplicatePanel`
    /// when two panels share an id, `MosaicError::panelNotPlaced` naming the
    /// first panel (input order) that no chain of links reaches, and
    /// `CancellationError` from star detection. A layout scale above 1.01
    /// gives steps of (scale − 1) × frame size; offsets that are not finite
    /// numbers are skipped.
    std::vector<Placed> place(const std::vector<MosaicPanel>& panels, double scaleX, double scaleY,
                              const CancellationToken& cancellation) const;

    /// The stars of `image` inside `region` (rounded outward, clamped to the
    /// image), found on the high-passed strip and given in the image's own
    /// coordinates, brightest first; only stars at least 8 pixels inside the
    /// image, with trail length and angle 0. No stars when the strip is under
    /// 17 pixels wide or tall. Throws `CancellationError`.
    std::vector<Star> stars(const ImageBuffer& image, const Region& region, const CancellationToken& cancellation) const;

    /// The luminance minus its box blur of radius 8, in all three channels of
    /// an image of the same size: smooth sky cancels, stars remain.
    static ImageBuffer highPassed(const ImageBuffer& image);

private:
    struct Link {
        std::size_t from = 0;
        std::size_t to = 0;
        SimilarityTransform transform;
        std::int64_t sharedStars = 0;
        double rmsPixels = 0;
    };

    std::optional<Link> bestLink(const std::vector<MosaicPanel>& panels, std::size_t a, std::size_t b, double scaleX,
                                 double scaleY, const CancellationToken& cancellation) const;
};

}  // namespace velnor
