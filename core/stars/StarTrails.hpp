#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image/SimilarityTransform.hpp"
#include "core/stars/Star.hpp"

namespace velnor {

/// A straight line of detections in one frame: a satellite or aircraft trail
/// that the detector's size limit cut into star-sized pieces. Such pieces are
/// not stars: they match nothing in another frame and would inflate a frame's
/// star count.
struct StarTrail {
    /// A point of the line (the centroid of its pieces), in frame pixels.
    PixelPoint through;
    /// Unit direction of the line.
    double dx = 1;
    double dy = 0;
    /// Distance from the line, in pixels, within which the trail's light lies.
    double halfWidth = 0;
    /// Indices of the pieces in the star list that was searched, ascending.
    std::vector<std::size_t> pieces;

    /// Distance of `point` from the line, in pixels.
    double distance(PixelPoint point) const;
};

/// Finds trails among a frame's detections.
namespace StarTrails {

/// Lines of at least five elongated detections whose long axes run along the
/// line, more than a random star field would put on any line, in the order
/// found (the line with the most pieces first). A field of round stars gives
/// none. Detections too near the border to be measured join a line they lie
/// on. `width` and `height` are the searched image's size.
std::vector<StarTrail> find(const std::vector<Star>& stars, std::int64_t width, std::int64_t height);

/// The stars that are pieces of none of `trails`, in their given order.
std::vector<Star> withoutPieces(const std::vector<Star>& stars, const std::vector<StarTrail>& trails);

/// Number of pieces over all `trails`.
std::int64_t pieceCount(const std::vector<StarTrail>& trails);

}  // namespace StarTrails
}  // namespace velnor
