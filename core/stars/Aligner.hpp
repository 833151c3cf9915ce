#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/image/PixelSize.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/stars/Star.hpp"

namespace velnor {

/// Matches the star pattern of a frame to that of the reference frame and
/// resamples the frame onto the reference grid. Works from star lists alone
/// (only `Star::x` and `Star::y` are used); lists are taken brightest first.
class Aligner {
public:
    /// A closed range of separation ratios (target / reference).
    struct ScaleRange {
        double lowerBound;
        double upperBound;
    };

    /// What `estimate` finds: the transform mapping reference positions onto
    /// target positions, and how many of the brightest reference stars matched
    /// in the voting search.
    struct Estimate {
        SimilarityTransform transform;
        int votes = 0;
    };

    /// Matched pair: a reference star and the target star taken to be the same star.
    struct MatchedPair {
        Star reference;
        Star target;
    };

    /// The command-line stacker uses (2.0, 40, 0.9…1.1, 100.0).
    Aligner(double inlierTolerance, int brightestUsed, ScaleRange scaleRange, double minBaseline);

    /// Pixels: largest distance at which a predicted position and a star of the
    /// other list count as the same star.
    double inlierTolerance;
    /// How many stars from the head of each list take part in the voting search (not negative).
    int brightestUsed;
    /// Allowed ratio of a target pair's separation to the reference pair's separation.
    ScaleRange scaleRange;
    /// Pixels: pairs of stars closer than this are not used in the voting search.
    double minBaseline;

    /// The transform that maps `reference` star positions onto `target` star
    /// positions (pass the reference frame's stars as `reference` and the
    /// frame's own stars as `target`; the result is the frame's transform as
    /// `warp` needs it). Absent when either list has fewer than 2 stars among
    /// its brightest, when no target pair is at least `minBaseline` apart, or
    /// when no hypothesis gathers at least 4 votes. Never throws.
    std::optional<Estimate> estimate(std::span<const Star> reference, std::span<const Star> target) const;

    /// The frame resampled onto a `referenceSize` grid: output pixel (x, y) is
    /// the Catmull–Rom sample of `image` at `transform.apply((x, y))`, clamped
    /// per channel to its four nearest source samples; 0 where that point lies
    /// outside the frame. Row-parallel. Throws `CancellationError` when cancelled.
    ImageBuffer warp(const ImageBuffer& image, const SimilarityTransform& transform, PixelSize referenceSize,
                     const CancellationToken& cancellation) const;
    /// As above with `CancellationToken::none`; cannot fail.
    ImageBuffer warp(const ImageBuffer& image, const SimilarityTransform& transform, PixelSize referenceSize) const;
    /// `warp` of a mono frame held as its one plane (`width` × `height`
    /// samples): the plane of `referenceSize` that `warp` would put in each of
    /// the three channels of the frame with three equal channels.
    Samples warpPlane(std::span<const float> plane, std::int64_t width, std::int64_t height,
                      const SimilarityTransform& transform, PixelSize referenceSize,
                      const CancellationToken& cancellation) const;

private:
    SimilarityTransform refined(const SimilarityTransform& start, std::span<const Star> reference,
                                std::span<const Star> target) const;
    SimilarityTransform withDistortion(const SimilarityTransform& start, std::span<const Star> reference,
                                       std::span<const Star> target) const;
    std::optional<QuadraticDistortion> distortion(std::span<const MatchedPair> fitting,
                                                  const SimilarityTransform& under) const;

    static double rms(std::span<const MatchedPair> pairs, const SimilarityTransform& transform);
    static std::optional<std::vector<double>> solve(std::vector<double> matrix, std::vector<double> rhs, int size);
};

}  // namespace velnor
