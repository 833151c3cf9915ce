/*
 * Turns overlapping panels into one transform per panel, all measured from the first. `place` asks
 * `bestLink` about each pair of panels; `bestLink` calls `stars` for the matching strip in either
 * panel, and `stars` searches a strip that `highPassed` has flattened. A link's transform takes
 * coordinates of the panel with the lower index to those of the higher one. `place` walks the
 * links outward from panel 0, inverting a link it crosses backwards and composing the steps on the
 * way.
 */
#include "core/mosaic/PanelPlacement.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

#include "core/image/BoxBlur.hpp"
#include "core/mosaic/MosaicSession.hpp"

namespace velnor {

namespace {

/// The inverse of a similarity (its distortion, if any, is not carried).
SimilarityTransform inverse(const SimilarityTransform& t) {
    // A similarity here maps (x, y) to (a·x − b·y + tx, b·x + a·y + ty), so d is its scale squared
    // and must not be zero. With a = 2, b = 0, tx = 10 the inverse has a = 0.5 and tx = −5. The
    // new a and b are set first because the new shift is the old one turned and scaled by them.
    const double d = t.a * t.a + t.b * t.b;
    SimilarityTransform r;
    r.a = t.a / d;
    r.b = -t.b / d;
    r.tx = -(r.a * t.tx - r.b * t.ty);
    r.ty = -(r.b * t.tx + r.a * t.ty);
    return r;
}

/// `second` applied after `first`.
SimilarityTransform composed(const SimilarityTransform& first, const SimilarityTransform& second) {
    // The order matters: `first`'s shift is turned and scaled by `second` before `second`'s own
    // shift is added, so swapping the arguments gives another transform.
    SimilarityTransform r;
    r.a = second.a * first.a - second.b * first.b;
    r.b = second.b * first.a + second.a * first.b;
    r.tx = second.tx + second.a * first.tx - second.b * first.ty;
    r.ty = second.ty + second.b * first.tx + second.a * first.ty;
    return r;
}

/// The layout steps along one axis: −s, 0, +s when the scale is above 1.01, else 0 alone.
std::vector<double> layoutSteps(double scale, std::int64_t frameExtent) {
    // Written as a negated comparison so that a scale that is not a number also gives the single
    // step 0.
    if (!(scale > 1.01)) return {0.0};
    // A scale of 1.5 over a frame extent of 1000 gives steps of −500, 0 and 500.
    const double step = (scale - 1.0) * static_cast<double>(frameExtent);
    return {-step, 0.0, step};
}

}  // namespace

ImageBuffer MosaicPlacement::highPassed(const ImageBuffer& image) {
    const std::vector<float> luminance = image.luminance();
    const std::vector<float> blurred =
        BoxBlur::apply(luminance, static_cast<int>(image.width), static_cast<int>(image.height), 8);
    ImageBuffer result(image.width, image.height);
    for (std::size_t i = 0; i < luminance.size(); ++i) {
        // The difference is negative where a pixel is darker than its surroundings, and it is
        // stored unclamped.
        const float value = luminance[i] - blurred[i];
        result.pixels[3 * i] = value;
        result.pixels[3 * i + 1] = value;
        result.pixels[3 * i + 2] = value;
    }
    return result;
}

std::vector<Star> MosaicPlacement::stars(const ImageBuffer& image, const Region& region,
                                         const CancellationToken& cancellation) const {
    double left = std::floor(region.minX), right = std::ceil(region.maxX);
    double top = std::floor(region.minY), bottom = std::ceil(region.maxY);
    // A region that is not a number has no pixels; huge ones are clamped before any conversion.
    if (std::isnan(left) || std::isnan(right) || std::isnan(top) || std::isnan(bottom)) return {};
    const double width = static_cast<double>(image.width), height = static_cast<double>(image.height);
    // Clamping also settles regions that miss the image: both edges land on the same border, or
    // stay in reversed order, and the size check below then returns no stars.
    left = std::clamp(left, 0.0, width);
    right = std::clamp(right, 0.0, width);
    top = std::clamp(top, 0.0, height);
    bottom = std::clamp(bottom, 0.0, height);
    const auto x0 = static_cast<std::int64_t>(left), x1 = static_cast<std::int64_t>(right);
    const auto y0 = static_cast<std::int64_t>(top), y1 = static_cast<std::int64_t>(bottom);
    // 17 is the full width of the blur's box, 2 × 8 + 1; reversed edges give a negative size and
    // stop here too.
    if (x1 - x0 < 17 || y1 - y0 < 17) return {};

    const ImageBuffer strip = highPassed(image.cropped(x0, y0, x1 - x0, y1 - y0));
    const StarDetector::Analysis analysis = detector.analyze(strip, cancellation);

    // The last allowed position keeps 8 pixels clear of the far border: in an image 100 pixels
    // wide, x may run from 8 to 91.
    const double lastX = width - 1 - 8, lastY = height - 1 - 8;
    std::vector<Star> result;
    result.reserve(analysis.stars.size());
    for (Star star : analysis.stars) {
        // The detector reports positions within the strip, so the strip's corner is added before
        // the border test, which is about the whole image and not the strip's own edges.
        star.x += static_cast<double>(x0);
        star.y += static_cast<double>(y0);
        if (!(star.x >= 8 && star.y >= 8 && star.x <= lastX && star.y <= lastY)) continue;
        star.trailLength = 0;
        star.trailAngle = 0;
        result.push_back(star);
    }
    return result;
}

std::optional<MosaicPlacement::Link> MosaicPlacement::bestLink(const std::vector<MosaicPanel>& panels, std::size_t a,
                                                               std::size_t b, double scaleX, double scaleY,
                                                               const CancellationToken& cancellation) const {
    const MosaicPanel& pa = panels[a];
    const MosaicPanel& pb = panels[b];
    const double dx0 = static_cast<double>(pb.trimX - pa.trimX);
    const double dy0 = static_cast<double>(pb.trimY - pa.trimY);
    const double aWidth = static_cast<double>(pa.image.width), aHeight = static_cast<double>(pa.image.height);
    const double bWidth = static_cast<double>(pb.image.width), bHeight = static_cast<double>(pb.image.height);
    const double padX = 0.15 * static_cast<double>(pa.frameWidth);
    const double padY = 0.15 * static_cast<double>(pa.frameHeight);
    // Squared once so that the matching loop can compare squared distances without taking roots.
    const double tolerance2 = aligner.inlierTolerance * aligner.inlierTolerance;

    std::optional<Link> best;
    for (double stepX : layoutSteps(scaleX, pa.frameWidth)) {
        for (double stepY : layoutSteps(scaleY, pa.frameHeight)) {
            // Two panels at the same layout position are not a candidate. When neither scale is
            // above 1.01 this is the only step pair, so no links form and `place` fails for two or
            // more panels.
            if (stepX == 0 && stepY == 0) continue;
            // (cx, cy) is where b's top left corner is expected in a's pixels: the layout step
            // corrected by the difference of the trims. A step of 500 with trims of 10 for a and
            // 20 for b gives cx = 510.
            const double cx = stepX + dx0, cy = stepY + dy0;
            if (!std::isfinite(cx) || !std::isfinite(cy)) continue;

            // The expected overlap in a's pixels. x0 may exceed x1 when the panels would just miss
            // each other; the padding below can still open a usable strip.
            const double x0 = std::max(cx, 0.0), x1 = std::min(cx + bWidth, aWidth);
            const double y0 = std::max(cy, 0.0), y1 = std::min(cy + bHeight, aHeight);
            const Region regionA{x0 - padX, x1 + padX, y0 - padY, y1 + padY};
            // The same rectangle as `regionA`, moved into b's pixels by subtracting b's expected
            // corner.
            const Region regionB{x0 - padX - cx, x1 + padX - cx, y0 - padY - cy, y1 + padY - cy};
            const std::vector<Star> starsA = stars(pa.image, regionA, cancellation);
            if (static_cast<std::int64_t>(starsA.size()) < minimumSharedStars) continue;
            const std::vector<Star> starsB = stars(pb.image, regionB, cancellation);
            if (static_cast<std::int64_t>(starsB.size()) < minimumSharedStars) continue;

            const auto estimate = aligner.estimate(starsA, starsB);
            if (!estimate) continue;
            SimilarityTransform transform = estimate->transform;
            // Dropped before the checks below, so that the stars are counted with the same plain
            // similarity that `inverse` and `composed` can carry.
            transform.distortion.reset();

            // Rejects a match that contradicts the layout. With both images and the frame 1000
            // wide and cx = 500, the overlap's centre is 750 in a and expected at 250 in b, so the
            // transform must put it between 100 and 400.
            const PixelPoint centre{(x0 + x1) / 2, (y0 + y1) / 2};
            const PixelPoint predicted = transform.apply(centre);
            if (!(std::fabs(predicted.x - (centre.x - cx)) <= padX && std::fabs(predicted.y - (centre.y - cy)) <= padY))
                continue;

            std::int64_t shared = 0;
            double sum = 0;
            for (const Star& star : starsA) {
                const PixelPoint p = transform.apply({star.x, star.y});
                double nearest = std::numeric_limits<double>::infinity();
                for (const Star& other : starsB) {
                    const double dx = other.x - p.x, dy = other.y - p.y;
                    nearest = std::min(nearest, dx * dx + dy * dy);
                }
                if (nearest <= tolerance2) {
                    ++shared;
                    sum += nearest;
                }
            }
            if (shared < minimumSharedStars) continue;
            // On a tie the offset tried first stays, since only a higher count replaces it; the
            // RMS distance plays no part in the choice.
            if (!best || shared > best->sharedStars)
                best = Link{a, b, transform, shared, std::sqrt(sum / static_cast<double>(shared))};
        }
    }
    return best;
}

std::vector<MosaicPlacement::Placed> MosaicPlacement::place(const std::vector<MosaicPanel>& panels, double scaleX,
                                                            double scaleY, const CancellationToken& cancellation) const {
    if (panels.empty()) throw MosaicError::noPanels();
    // Checked before the costly star search; ids must be unique because `placedAgainst` and the
    // errors name panels by id alone.
    std::set<std::int64_t> ids;
    for (const MosaicPanel& panel : panels)
        if (!ids.insert(panel.id).second) throw MosaicError::duplicatePanel(panel.id);

    std::vector<Link> links;
    for (std::size_t a = 0; a < panels.size(); ++a)
        for (std::size_t b = a + 1; b < panels.size(); ++b)
            if (auto link = bestLink(panels, a, b, scaleX, scaleY, cancellation)) links.push_back(*link);

    std::vector<std::optional<Placed>> placed(panels.size());
    // The first panel is the origin, so its position in the input decides the coordinates of the
    // whole result.
    placed[0] = Placed{panels[0].id, SimilarityTransform::identity, 0, 0.0, std::nullopt};
    std::deque<std::size_t> queue{0};
    while (!queue.empty()) {
        const std::size_t from = queue.front();
        queue.pop_front();
        for (const Link& link : links) {
            std::size_t next;
            SimilarityTransform step;
            if (link.from == from) {
                next = link.to;
                step = link.transform;
            } else if (link.to == from) {
                next = link.from;
                // The link was measured from the lower index to the higher, so crossing it the
                // other way needs its inverse.
                step = inverse(link.transform);
            } else {
                continue;
            }
            // The first placement stands. Breadth first order thus reaches each panel over the
            // fewest links, which limits how many measured steps add up.
            if (placed[next]) continue;
            // The known transform goes first and the new step second: two steps with tx = −500 and
            // no rotation or scaling give −1000. The star count and RMS describe this last link
            // alone, not the chain.
            placed[next] = Placed{panels[next].id, composed(placed[from]->transform, step), link.sharedStars,
                                  link.rmsPixels, panels[from].id};
            queue.push_back(next);
        }
    }

    std::vector<Placed> result;
    result.reserve(panels.size());
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (!placed[i]) throw MosaicError::panelNotPlaced(panels[i].id);
        result.push_back(*placed[i]);
    }
    return result;
}

}  // namespace velnor
