/*
 * Removes coloured rings from a starless image around the places where large stars were taken out.
 * The star layer gives the sites; around each one, colour relative to luminance is reduced to a
 * median per distance ring, and whatever departs from the smoothed profile counts as ring colour.
 * That part is subtracted, weighted by luminance and a blurred site mask. All measurements read
 * the untouched input and only `out` is changed, so correcting one site does not alter what the
 * next one measures.
 */
#include "core/develop/RingRepair.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/Error.hpp"
#include "core/image/BoxBlur.hpp"
#include "core/stretch/StarRemovalSites.hpp"
#include "core/util/NumberFormat.hpp"

namespace velnor {

ImageBuffer RingRepair::repair(const ImageBuffer& starless, const ImageBuffer& stars, const Log& log) const {
    return repair(starless, stars, log, CancellationToken::none);
}

ImageBuffer RingRepair::repair(const ImageBuffer& starless, const ImageBuffer& stars, const Log& log,
                               const CancellationToken& cancellation) const {
    if (starless.width != stars.width || starless.height != stars.height)
        throw PreconditionError("RingRepair::repair was given a starless image and a star layer of different sizes.");
    const std::int64_t W = starless.width, H = starless.height;
    const std::int64_t N = W * H;

    const std::vector<float> starLum = stars.luminance();
    auto found = StarRemovalSites::find(starLum, W, H, maskSigma, minArea, cancellation);
    // Without sites the result is a plain copy of the input.
    if (found.sites.empty()) {
        if (log)
            log("Ring repair: no large star-removal sites (threshold " + NumberFormat::shortest(found.threshold) +
                ") \u2014 nothing to do");
        return starless;
    }
    cancellation.checkCancellation();

    // Site pixels are set to 1 and the mask is then blurred, so the correction fades out across a
    // site's border instead of ending in a visible edge.
    std::vector<float> siteMask(static_cast<std::size_t>(N), 0.0f);
    for (const auto& site : found.sites)
        for (std::int32_t i : site.indices) siteMask[static_cast<std::size_t>(i)] = 1.0f;
    const std::vector<float> feather =
        BoxBlur::apply(siteMask, static_cast<int>(W), static_cast<int>(H), static_cast<int>(featherRadius));

    const std::vector<float> L = starless.luminance();
    // Dividing by luminance leaves colour alone, so bright and dark pixels of one ring can share a
    // median. The small addend keeps a black pixel from dividing by zero.
    std::vector<float> Q[3];
    for (int c = 0; c < 3; ++c) {
        Q[c].resize(static_cast<std::size_t>(N));
        for (std::int64_t i = 0; i < N; ++i) Q[c][i] = starless.pixels[i * 3 + c] / (L[i] + 0.00000001f);
    }

    ImageBuffer out = starless;
    const float pi = 3.1415925f;
    const std::int64_t r = featherRadius;
    std::vector<std::vector<float>> rings;
    for (const auto& site : found.sites) {
        cancellation.checkCancellation();
        const auto centre = StarRemovalSites::centroid(site, starLum, W);
        const float cx = centre.first, cy = centre.second;
        // The site's bounding box grown by the feather radius and cut at the picture's edges;
        // measuring and correcting both stay inside it.
        const std::int64_t rx0 = std::max<std::int64_t>(site.x0 - r, 0), rx1 = std::min<std::int64_t>(site.x1 + r, W - 1);
        const std::int64_t ry0 = std::max<std::int64_t>(site.y0 - r, 0), ry1 = std::min<std::int64_t>(site.y1 + r, H - 1);
        // Half-width of the smoothing window, counted in rings four pixels wide: a quarter of the
        // radius of a disc with the site's area. An area of 1300 gives a radius of about 20.3 and
        // K = 5, a window of up to 11 rings. Up to 50 pixels K is 0, each ring is compared with
        // itself and nothing is corrected.
        const std::int64_t K =
            static_cast<std::int64_t>(std::sqrt(static_cast<float>(site.indices.size()) / pi) * 0.25f);
        auto distance = [&](std::int64_t x, std::int64_t y) {
            const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
            return std::sqrt(dx * dx + dy * dy);
        };
        // The farthest point of a rectangle is one of its corners, so this bounds every distance
        // used below. At 37 pixels B is 9 + 2 = 11, while the highest ring reached is 9.
        const float farthest = std::max({distance(rx0, ry0), distance(rx1, ry0), distance(rx0, ry1), distance(rx1, ry1)});
        const std::int64_t B = static_cast<std::int64_t>((farthest + 1.0f) * 0.25f) + 2;
        auto ringOf = [&](std::int64_t x, std::int64_t y) {
            return std::min<std::int64_t>(static_cast<std::int64_t>(distance(x, y) * 0.25f), B - 1);
        };

        std::vector<float> D[3];
        for (int c = 0; c < 3; ++c) {
            // The ring lists are shared by all channels and sites, so they must be emptied before
            // each use.
            rings.assign(static_cast<std::size_t>(B), {});
            for (std::int64_t y = ry0; y <= ry1; ++y)
                for (std::int64_t x = rx0; x <= rx1; ++x) {
                    const float q = Q[c][y * W + x];
                    // A NaN would break the ordering `std::sort` relies on, and an infinity would
                    // distort the median.
                    if (std::isfinite(q)) rings[ringOf(x, y)].push_back(q);
                }
            std::vector<float> P(static_cast<std::size_t>(B));
            for (std::int64_t k = 0; k < B; ++k) {
                auto& ring = rings[k];
                if (ring.empty()) {
                    // A ring without usable pixels takes over the value of the ring inside it, so
                    // the profile has no gap; ring 0 has no such neighbour and falls back to 0.
                    P[k] = k == 0 ? 0.0f : P[k - 1];
                } else {
                    std::sort(ring.begin(), ring.end());
                    P[k] = ring[static_cast<std::size_t>((ring.size() - 1) / 2)];
                }
            }
            D[c].resize(static_cast<std::size_t>(B));
            std::vector<float> window;
            for (std::int64_t k = 0; k < B; ++k) {
                // The window is cut at both ends of the profile, so ring 0 sees only K + 1 rings.
                // Its median follows the broad colour trend but ignores a narrow bump: where the
                // neighbours lie at 1.0 and one ring at 1.2, the difference is 0.2.
                window.assign(P.begin() + std::max<std::int64_t>(k - K, 0), P.begin() + std::min<std::int64_t>(k + K, B - 1) + 1);
                std::sort(window.begin(), window.end());
                D[c][k] = P[k] - window[window.size() / 2];
            }
        }
        for (std::int64_t k = 0; k < B; ++k) {
            // The weights add up to 1, so taking Y from all three channels leaves a difference
            // whose own weighted sum is zero. The repair then shifts colour but not Rec. 709
            // luminance.
            const float Y = 0.2126f * D[0][k] + 0.7152f * D[1][k] + 0.0722f * D[2][k];
            D[0][k] -= Y;
            D[1][k] -= Y;
            D[2][k] -= Y;
        }
        for (std::int64_t y = ry0; y <= ry1; ++y)
            for (std::int64_t x = rx0; x <= rx1; ++x) {
                const std::int64_t i = y * W + x;
                const float F = feather[i];
                // Negligible weights are skipped, and the negated test skips a NaN weight as well.
                if (!(F > 0.002f)) continue;
                const std::int64_t k = ringOf(x, y);
                // Multiplying by the input luminance turns the quotient back into a pixel value:
                // with F = 1, L = 0.5 and a difference of 0.1, the channel loses 0.05.
                for (int c = 0; c < 3; ++c) out.pixels[i * 3 + c] -= F * L[i] * D[c][k];
            }
    }

    if (log) {
        std::vector<std::size_t> areas;
        for (const auto& site : found.sites) areas.push_back(site.indices.size());
        // Sorting through reverse iterators puts the largest area first in the log.
        std::sort(areas.rbegin(), areas.rend());
        std::string list;
        for (std::size_t i = 0; i < areas.size(); ++i) list += (i ? ", " : "") + std::to_string(areas[i]);
        log("Ring repair: " + std::to_string(found.sites.size()) + " star-removal site(s), color rings removed (areas: [" +
            list + "])");
    }
    return out;
}

}  // namespace velnor
