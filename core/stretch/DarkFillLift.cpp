/*
 * Evens out the brightness of the starless layer around large star-removal sites and pays for it
 * with light from the star layer. For each site, the sky in a ring gives the target level, radial
 * profiles of both layers give one factor per distance bin, and the smoothed factors go into a map
 * shared by all sites. Both layers are measured from the unchanged inputs; the copies are altered
 * in a single pass after the last site, so the order of the sites does not affect the result.
 * Skipped sites add only a log fragment.
 */
#include "core/stretch/DarkFillLift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/Error.hpp"
#include "core/stretch/StarRemovalSites.hpp"

namespace velnor {

namespace {

// One unit in the last place below the single-precision value nearest to π.
constexpr float siteRadiusPi = 3.1415925f;
// Ring around a site, in site radii.
constexpr float ringInner = 5.0f;
constexpr float ringOuter = 6.0f;
// Half the side of the square examined around a site, in site radii.
constexpr float squareReach = 7.0f;
// Radial bins are 4 pixels wide.
constexpr float binScale = 0.25f;
// A site is measured only when its ring holds at least 100 usable pixels and at least three of its
// four quadrants hold 25 or more. A centre close to an image corner sees little more than one full
// quadrant and is skipped.
constexpr std::size_t minimumRingPixels = 100;
constexpr std::int64_t minimumQuadrantPixels = 25;
constexpr int minimumSkyQuadrants = 3;
constexpr std::int64_t smoothingHalfWidth = 2;

// Pixel bounds, inclusive at both ends, so loops over it run with <=.
struct Square {
    std::int64_t x0, y0, x1, y1;
};

// Element at index ⌊(n − 1) × fraction⌋ of the values sorted ascending (n ≥ 1).
float sortedFraction(std::vector<float>& values, double fraction) {
    // Sorts the caller's vector in place, so its order no longer matches any parallel vector. With
    // 101 values and fraction 0.8 the result is element 80.
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * fraction)];
}

}  // namespace

// The window shrinks at the ends instead of padding: for 2, 1, 1, 1 and half width 2, element 0 is
// (2 + 1 + 1) / 3 = 1.33.
std::vector<float> DarkFillLift::smoothed(const std::vector<float>& values, std::int64_t halfWidth) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    const std::int64_t h = std::max<std::int64_t>(halfWidth, 0);
    std::vector<float> out(values.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lo = std::max<std::int64_t>(0, i - h);
        const std::int64_t hi = std::min(n - 1, i + h);
        float sum = 0;
        for (std::int64_t j = lo; j <= hi; ++j) sum += values[j];
        out[i] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

DarkFillLift::Layers DarkFillLift::lift(const ImageBuffer& starless, const ImageBuffer& stars,
                                        const std::function<void(std::string_view)>& log) const {
    return lift(starless, stars, log, CancellationToken::none);
}

DarkFillLift::Layers DarkFillLift::lift(const ImageBuffer& starless, const ImageBuffer& stars,
                                        const std::function<void(std::string_view)>& log,
                                        const CancellationToken& cancellation) const {
    if (starless.width != stars.width || starless.height != stars.height)
        throw PreconditionError("The starless and star layers of a dark-fill lift must have the same size.");
    const std::int64_t W = stars.width;
    const std::int64_t H = stars.height;

    const std::vector<float> starLum = stars.luminance();
    const auto found = StarRemovalSites::find(starLum, W, H, maskSigma, minArea, cancellation);
    if (found.sites.empty()) {
        if (log) log("Dark-fill lift: no large star-removal sites — nothing to do");
        return {starless, stars};
    }
    const std::vector<float> skyLum = starless.luminance();

    std::vector<float> liftMap;  // created at the first factor above 1
    std::vector<std::string> fragments;
    int k = 0;
    for (const auto& site : found.sites) {
        ++k;
        cancellation.checkCancellation();
        const auto centre = StarRemovalSites::centroid(site, starLum, W);
        const float cx = centre.first, cy = centre.second;
        // Radius of the circle with the site's area: 20000 pixels give about 80 px.
        const float r = std::sqrt(static_cast<float>(site.indices.size()) / siteRadiusPi);
        // A centre off the image (only possible with negative star light) cannot be measured.
        if (!(cx >= 0 && cx <= static_cast<float>(W - 1) && cy >= 0 && cy <= static_cast<float>(H - 1)) ||
            !std::isfinite(r)) {
            fragments.push_back(fmt::format("site {}: centre outside the image — skipped", k));
            continue;
        }
        // The check above must come first, because converting a non-finite float to an integer is
        // undefined. The bounds are then cut to the image.
        const Square sq{std::max<std::int64_t>(0, static_cast<std::int64_t>(cx - squareReach * r)),
                        std::max<std::int64_t>(0, static_cast<std::int64_t>(cy - squareReach * r)),
                        std::min<std::int64_t>(W - 1, static_cast<std::int64_t>(cx + squareReach * r)),
                        std::min<std::int64_t>(H - 1, static_cast<std::int64_t>(cy + squareReach * r))};
        const auto distance = [cx, cy](std::int64_t x, std::int64_t y) {
            return std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy);
        };
        // Keeps NaN and infinite values out of the vectors sorted below; NaN would break the
        // ordering that std::sort requires.
        const auto hasData = [&](std::int64_t i) { return std::isfinite(skyLum[i]) && std::isfinite(starLum[i]); };

        // Ring: the sky around the site, and how much of it each quadrant sees.
        std::vector<float> ringSky, ringStar;
        std::array<std::int64_t, 4> quadrants{};
        const float ringFrom = ringInner * r, ringTo = ringOuter * r;
        for (std::int64_t y = sq.y0; y <= sq.y1; ++y) {
            for (std::int64_t x = sq.x0; x <= sq.x1; ++x) {
                const float d = distance(x, y);
                const std::int64_t i = y * W + x;
                if (!(d >= ringFrom && d < ringTo) || !hasData(i)) continue;
                ringSky.push_back(skyLum[i]);
                ringStar.push_back(starLum[i]);
                const bool above = static_cast<float>(y) - cy < 0, left = static_cast<float>(x) - cx < 0;
                // Index 0 to 3: 2 is added above the centre and 1 to the left of it. Pixels
                // exactly level with the centre count as below or right.
                ++quadrants[(above ? 2 : 0) + (left ? 1 : 0)];
            }
        }
        const int skyQuadrants = static_cast<int>(
            std::count_if(quadrants.begin(), quadrants.end(), [](std::int64_t n) { return n >= minimumQuadrantPixels; }));
        if (ringSky.size() < minimumRingPixels || skyQuadrants < minimumSkyQuadrants) {
            fragments.push_back(fmt::format("site {}: sky seen in {} quadrant(s) — skipped", k, skyQuadrants));
            continue;
        }
        // The target is the 80th percentile of the ring, the same statistic as each bin's sky
        // profile, so that the ratio of the two compares like with like.
        const float skyLevel = sortedFraction(ringSky, 0.8);
        std::sort(ringStar.begin(), ringStar.end());
        const float starMedian = ringStar[ringStar.size() / 2];

        // Radial profiles in 4-pixel bins over the whole square.
        float D = 0;
        for (const auto& [x, y] : {std::pair{sq.x0, sq.y0}, std::pair{sq.x1, sq.y0}, std::pair{sq.x0, sq.y1},
                                  std::pair{sq.x1, sq.y1}})
            D = std::max(D, distance(x, y));
        // Sized by the farthest corner so that every pixel has a bin. For D = 100 this gives 25 +
        // 2 = 27 bins, and the corner falls in bin 25.
        const std::size_t bins = static_cast<std::size_t>((D + 1) * binScale) + 2;
        std::vector<std::vector<float>> binSky(bins), binStar(bins);
        for (std::int64_t y = sq.y0; y <= sq.y1; ++y) {
            for (std::int64_t x = sq.x0; x <= sq.x1; ++x) {
                const std::int64_t i = y * W + x;
                if (!hasData(i)) continue;
                const std::size_t b = std::min(bins - 1, static_cast<std::size_t>(distance(x, y) * binScale));
                binSky[b].push_back(skyLum[i]);
                binStar[b].push_back(starLum[i]);
            }
        }
        std::vector<float> skyProfile(bins, 0.0f), starProfile(bins, 0.0f);
        for (std::size_t b = 0; b < bins; ++b) {
            // A bin without usable pixels repeats its inner neighbour. An empty bin 0 stays at 0,
            // which the factor loop below passes over.
            if (binSky[b].empty()) {
                if (b > 0) {
                    skyProfile[b] = skyProfile[b - 1];
                    starProfile[b] = starProfile[b - 1];
                }
                continue;
            }
            skyProfile[b] = sortedFraction(binSky[b], 0.8);
            std::sort(binStar[b].begin(), binStar[b].end());
            const float half = static_cast<float>(binStar[b].size() - 1) / 2;
            starProfile[b] = binStar[b][static_cast<std::size_t>(half)];
        }

        // Lift factors inside the site, limited by the star light there is to give back.
        const std::size_t inner = static_cast<std::size_t>(ringInner * r * binScale);
        std::vector<float> factors(bins, 1.0f);
        for (std::size_t b = 0; b < std::min(inner, bins); ++b) {
            const float a = skyProfile[b];
            if (!(a > 1e-8f)) continue;
            const float v = std::min(std::max(skyLevel / a, 1.0f), maxLift);
            // Star light counts as spare only when it exceeds twice the ring's median; otherwise
            // the cap becomes 1 and the bin is not lifted.
            const float spare = starProfile[b] > 2 * starMedian ? starProfile[b] : 0.0f;
            // At this cap the added light, a × (cap − 1), equals the spare light. With sky level
            // 0.10, a = 0.08 and spare 0.01, the wanted factor 1.25 is cut to 1.125.
            const float cap = 1 + spare / a;
            factors[b] = std::min(v, cap);
        }
        // Softens steps between bins that would show as rings. The mean also carries some lift up
        // to two bins past the inner limit, and can raise a bin above its own cap.
        const std::vector<float> smooth = smoothed(factors, smoothingHalfWidth);

        float peak = 1;
        for (std::int64_t y = sq.y0; y <= sq.y1; ++y) {
            for (std::int64_t x = sq.x0; x <= sq.x1; ++x) {
                const float f = smooth[std::min(bins - 1, static_cast<std::size_t>(distance(x, y) * binScale))];
                if (f > 1) {
                    // An empty map after the loop means no pixel needs lifting, and the layers are
                    // returned as plain copies.
                    if (liftMap.empty()) liftMap.assign(static_cast<std::size_t>(W * H), 1.0f);
                    float& m = liftMap[static_cast<std::size_t>(y * W + x)];
                    // Where the squares of two sites overlap, the larger factor wins; the factors
                    // are not multiplied, so maxLift still holds.
                    m = std::max(m, f);
                }
                peak = std::max(peak, f);
            }
        }
        fragments.push_back(fmt::format("site {}: radius {:.0f} px, lift up to x{:.3f}", k, r, peak));
    }

    Layers out{starless, stars};
    if (!liftMap.empty()) {
        cancellation.checkCancellation();
        float* s = out.starless.pixels.data();
        float* t = out.stars.pixels.data();
        for (std::size_t i = 0; i < liftMap.size(); ++i) {
            const float m = liftMap[i];
            if (!(m > 1)) continue;
            for (std::size_t c = 3 * i; c < 3 * i + 3; ++c) {
                // One factor for all three channels keeps the colour ratios of the starless pixel.
                // With m = 1.25 and s = 0.08, 0.02 moves over: a star value of 0.05 becomes 0.03,
                // while 0.01 becomes 0 and the sum of the layers grows by 0.01.
                const float add = (m - 1) * s[c];
                s[c] += add;
                const float left = t[c] - add;
                t[c] = left > 0 ? left : 0.0f;  // a result that is not a number becomes 0 too
            }
        }
    }

    // An empty std::function tests false here; calling it would throw.
    if (log) {
        std::string line = "Dark-fill lift: " + std::to_string(found.sites.size()) + " star-removal site(s): ";
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            if (i > 0) line += "; ";
            line += fragments[i];
        }
        log(line);
    }
    return out;
}

}  // namespace velnor
