#include "core/stars/StarTrails.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/stars/UpperMedian.hpp"

namespace velnor {

namespace {

// A piece is elongated: its long axis at least this eccentric ...
constexpr double pieceEccentricity = 0.8;
// ... and at least this long in pixels, or longer than the frame's typical star by `lengthOverTypical`.
constexpr double pieceLengthFloor = 8.0;
constexpr double pieceLengthCeiling = 16.0;
constexpr double lengthOverTypical = 1.5;
// Its long axis runs along the line within this many degrees.
constexpr double angleTolerance = 10.0;
// Its centroid lies within this many pixels of the line (the pieces that the
// size limit leaves are often strips along one edge of the trail).
constexpr double lineTolerance = 4.0;
// Fewest pieces that make a line.
constexpr std::size_t fewestPieces = 5;
// Most lines looked for in one frame.
constexpr int mostLines = 8;

// Difference of two axial directions in degrees (directions 180 degrees apart are the same), 0 to 90.
double axialDifference(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 180.0);
    return d > 90.0 ? 180.0 - d : d;
}

double degrees(double dx, double dy) { return std::atan2(dy, dx) * 180.0 / std::numbers::pi; }

bool measured(const Star& s) { return s.fwhm > 0; }

// Variance across the long axis of a measured star, from its FWHM (mean of the
// two axes' variances) and its trail length (their difference).
double minorVariance(const Star& s) {
    const double a = std::pow(s.fwhm / 2.3548, 2);
    return std::max(a - s.trailLength * s.trailLength / 24.0, 0.0);
}

}  // namespace

double StarTrail::distance(PixelPoint point) const {
    return std::fabs((point.x - through.x) * dy - (point.y - through.y) * dx);
}

namespace StarTrails {

std::vector<StarTrail> find(const std::vector<Star>& stars, std::int64_t width, std::int64_t height) {
    std::vector<StarTrail> found;
    if (stars.size() < fewestPieces || width <= 0 || height <= 0) return found;

    std::vector<double> lengths;
    for (const Star& s : stars)
        if (measured(s)) lengths.push_back(s.trailLength);
    const double typical = upperMedian(lengths).value_or(0.0);
    const double shortest =
        std::max(pieceLengthFloor, std::min(lengthOverTypical * typical, pieceLengthCeiling));
    const auto elongated = [&](const Star& s) {
        return measured(s) && s.eccentricity >= pieceEccentricity && s.trailLength >= shortest;
    };

    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < stars.size(); ++k)
        if (elongated(stars[k])) candidates.push_back(k);
    std::vector<bool> used(stars.size(), false);

    // How many candidates a random field puts within the tolerance of one line.
    const double area = static_cast<double>(width) * static_cast<double>(height);
    const double chord = std::hypot(static_cast<double>(width), static_cast<double>(height));

    for (int line = 0; line < mostLines; ++line) {
        std::vector<std::size_t> free;
        for (std::size_t k : candidates)
            if (!used[k]) free.push_back(k);
        if (free.size() < fewestPieces) break;
        const double expected = static_cast<double>(free.size() - 2) * 2.0 * lineTolerance * chord / area;
        const double needed = std::max(static_cast<double>(fewestPieces), 2.0 + expected + 4.0 * std::sqrt(expected));

        // The pair of candidates whose line, running along both their axes, carries the most candidates.
        std::size_t bestCount = 0;
        StarTrail best;
        for (std::size_t u = 0; u < free.size(); ++u) {
            const Star& p = stars[free[u]];
            for (std::size_t v = u + 1; v < free.size(); ++v) {
                const Star& q = stars[free[v]];
                const double length = std::hypot(q.x - p.x, q.y - p.y);
                if (length < 4.0) continue;
                const double angle = degrees(q.x - p.x, q.y - p.y);
                if (axialDifference(angle, p.trailAngle) > angleTolerance ||
                    axialDifference(angle, q.trailAngle) > angleTolerance)
                    continue;
                StarTrail t;
                t.through = {p.x, p.y};
                t.dx = (q.x - p.x) / length;
                t.dy = (q.y - p.y) / length;
                std::size_t count = 0;
                for (std::size_t k : free) {
                    const Star& s = stars[k];
                    if (t.distance({s.x, s.y}) <= lineTolerance &&
                        axialDifference(angle, s.trailAngle) <= angleTolerance)
                        ++count;
                }
                if (count > bestCount) {
                    bestCount = count;
                    best = t;
                }
            }
        }
        if (static_cast<double>(bestCount) < needed) break;

        // Refit the line through its pieces (principal axis of their positions).
        const double bestAngle = degrees(best.dx, best.dy);
        std::vector<std::size_t> members;
        for (std::size_t k : free) {
            const Star& s = stars[k];
            if (best.distance({s.x, s.y}) <= lineTolerance && axialDifference(bestAngle, s.trailAngle) <= angleTolerance)
                members.push_back(k);
        }
        double mx = 0, my = 0;
        for (std::size_t k : members) {
            mx += stars[k].x;
            my += stars[k].y;
        }
        mx /= static_cast<double>(members.size());
        my /= static_cast<double>(members.size());
        double sxx = 0, syy = 0, sxy = 0;
        for (std::size_t k : members) {
            const double ex = stars[k].x - mx, ey = stars[k].y - my;
            sxx += ex * ex;
            syy += ey * ey;
            sxy += ex * ey;
        }
        const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        StarTrail trail;
        trail.through = {mx, my};
        trail.dx = std::cos(theta);
        trail.dy = std::sin(theta);
        const double trailAngle = degrees(trail.dx, trail.dy);

        // Pieces: the elongated detections along the refitted line, and the
        // unmeasured ones (too near the border) that lie on it.
        std::vector<double> widths;
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (used[k]) continue;
            const Star& s = stars[k];
            if (trail.distance({s.x, s.y}) > lineTolerance) continue;
            if (elongated(s) && axialDifference(trailAngle, s.trailAngle) <= angleTolerance) {
                trail.pieces.push_back(k);
                widths.push_back(std::sqrt(minorVariance(s)));
            } else if (!measured(s)) {
                trail.pieces.push_back(k);
            }
        }
        if (trail.pieces.size() < fewestPieces) break;
        for (std::size_t k : trail.pieces) used[k] = true;
        // The trail's light reaches about five of its sigmas from the line; its
        // pieces' centroids lie within the line tolerance.
        trail.halfWidth = lineTolerance + 5.0 * std::max(upperMedian(widths).value_or(1.0), 1.0);
        found.push_back(std::move(trail));
    }
    return found;
}

std::vector<Star> withoutPieces(const std::vector<Star>& stars, const std::vector<StarTrail>& trails) {
    if (trails.empty()) return stars;
    std::vector<bool> piece(stars.size(), false);
    for (const StarTrail& t : trails)
        for (std::size_t k : t.pieces)
            if (k < piece.size()) piece[k] = true;
    std::vector<Star> kept;
    kept.reserve(stars.size());
    for (std::size_t k = 0; k < stars.size(); ++k)
        if (!piece[k]) kept.push_back(stars[k]);
    return kept;
}

std::int64_t pieceCount(const std::vector<StarTrail>& trails) {
    std::int64_t n = 0;
    for (const StarTrail& t : trails) n += static_cast<std::int64_t>(t.pieces.size());
    return n;
}

}  // namespace StarTrails
}  // namespace velnor
