/*
 * Derives one gain per colour channel from an image's stars, so that the median star comes out
 * equal in all three. Detected stars are filtered by position and neighbours, then summed over a
 * disc against the sky in a ring around it. The clipping level needs all these samples, so only
 * afterwards are they sorted into clipped, faint and used. The used ones give red-to-green and
 * blue-to-green flux ratios, whose medians set the gains. With too few stars detected or used, the
 * gains stay at 1.
 */
#include "core/stars/StarBalance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/stars/StarDetector.hpp"
#include "core/stars/UpperMedian.hpp"

namespace velnor {

namespace {

constexpr std::size_t kMinimumStars = 10;
constexpr std::size_t kMostMeasured = 8000;
constexpr std::int64_t kMostUsed = 600;
constexpr double kLn1Over098 = 0.020202707317519466;

struct Sample {
    std::array<double, 3> flux{};
    std::array<double, 3> peak{};
    std::array<bool, 3> flatTopped{};
    bool significant = false;
};

StarBalance neutral(std::int64_t detected) {
    StarBalance out;
    out.gains = {1, 1, 1};
    out.starsDetected = detected;
    return out;
}

}  // namespace

StarBalance StarBalance::measure(const ImageBuffer& image, const LuminanceWeights& weights,
                                 const CancellationToken& cancellation) {
    const StarDetector detector(5.0, 30000, 2, 400, false);
    const std::vector<Star> stars = detector.analyze(image, cancellation).stars;
    const auto detected = static_cast<std::int64_t>(stars.size());
    if (stars.size() < kMinimumStars) return neutral(detected);

    // Typical size and the geometry that follows from it.
    std::vector<double> sizes;
    for (const Star& s : stars)
        if (s.fwhm > 0) sizes.push_back(s.fwhm);
    // Without any measured width F is 0 and the lower bounds take over, giving r = 3 and flatCount
    // = 3. For F = 4, r is 6, the sky ring runs from 9 to 13 and isolation is 19.
    const double F = upperMedian(sizes).value_or(0);
    const std::int64_t r = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(1.5 * F)), 3);
    const std::int64_t inner = r + 3, outer = r + 7;
    const std::int64_t margin = r + 7;
    // The disc radius r plus the ring's outer radius r + 7, so that a neighbour's disc stays out
    // of this star's sky ring.
    const std::int64_t isolation = 2 * r + 7;
    const double sigma = F / 2.3548;
    // A Gaussian star exceeds 98% of its peak over 2 pi sigma² ln(1/0.98) pixels. A flat top needs
    // four times that area and at least 3 pixels: F = 8 gives 5.86, so 6.
    const auto flatCount = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(sigma * (sigma * 2 * std::numbers::pi) * kLn1Over098 * 4)), 3);

    // Neighbour grid of isolation-sized cells, as a compact index.
    const std::int64_t width = image.width, height = image.height;
    const std::int64_t cell = std::max<std::int64_t>(isolation, 1);
    const std::int64_t cols = width / cell + 1, rows = height / cell + 1;
    auto cellOf = [&](const Star& s) {
        const std::int64_t cy = std::clamp<std::int64_t>(static_cast<std::int64_t>(s.y / double(cell)), 0, rows - 1);
        const std::int64_t cx = std::clamp<std::int64_t>(static_cast<std::int64_t>(s.x / double(cell)), 0, cols - 1);
        return cy * cols + cx;
    };
    std::vector<std::int64_t> start(static_cast<std::size_t>(rows * cols + 1), 0), members(stars.size());
    // Counts go one slot up, so that after the running sum cell c owns members from start[c] up to
    // start[c + 1]. Counts 2, 0, 3 become 0, 2, 2, 5.
    for (const Star& s : stars) ++start[static_cast<std::size_t>(cellOf(s) + 1)];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    {
        // A copy serves as the write positions, because crowded still needs start unchanged.
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < stars.size(); ++i)
            members[static_cast<std::size_t>(fill[static_cast<std::size_t>(cellOf(stars[i]))]++)] =
                static_cast<std::int64_t>(i);
    }
    const double isolation2 = static_cast<double>(isolation * isolation);
    // Cells are as wide as the isolation distance, so a star closer than that can only lie in the
    // home cell or one of its eight neighbours. All detected stars count here, even those rejected
    // themselves.
    auto crowded = [&](std::size_t i) {
        const Star& s = stars[i];
        const std::int64_t home = cellOf(s);
        const std::int64_t hy = home / cols, hx = home % cols;
        for (std::int64_t gy = std::max<std::int64_t>(hy - 1, 0); gy <= std::min(hy + 1, rows - 1); ++gy)
            for (std::int64_t gx = std::max<std::int64_t>(hx - 1, 0); gx <= std::min(hx + 1, cols - 1); ++gx) {
                const std::int64_t c = gy * cols + gx;
                for (std::int64_t k = start[static_cast<std::size_t>(c)]; k < start[static_cast<std::size_t>(c + 1)];
                     ++k) {
                    const auto j = static_cast<std::size_t>(members[static_cast<std::size_t>(k)]);
                    if (j == i) continue;
                    const double dx = stars[j].x - s.x, dy = stars[j].y - s.y;
                    if (dx * dx + dy * dy < isolation2) return true;
                }
            }
        return false;
    };

    StarBalance out;
    out.starsDetected = detected;
    std::vector<Sample> samples;
    std::array<std::vector<double>, 3> aperture, annulus;
    std::vector<double> deviations;
    const float* px = image.pixels.data();
    for (std::size_t i = 0; i < stars.size() && samples.size() < kMostMeasured; ++i) {
        if (i % 64 == 0 && cancellation.isCancelled()) throw CancellationError();
        const Star& s = stars[i];
        const auto cx = static_cast<std::int64_t>(std::round(s.x));
        const auto cy = static_cast<std::int64_t>(std::round(s.y));
        // Keeps the whole ring inside the image, since the pixel loops below do no bounds checks.
        if (cx < margin || cy < margin || cx >= width - margin || cy >= height - margin) {
            ++out.rejected.nearEdge;
            continue;
        }
        if (crowded(i)) {
            ++out.rejected.crowded;
            continue;
        }
        for (int ch = 0; ch < 3; ++ch) {
            aperture[ch].clear();
            annulus[ch].clear();
        }
        for (std::int64_t dy = -margin; dy <= margin; ++dy) {
            for (std::int64_t dx = -margin; dx <= margin; ++dx) {
                const std::int64_t d2 = dx * dx + dy * dy;
                const bool inAperture = d2 <= r * r;
                const bool inAnnulus = d2 >= inner * inner && d2 <= outer * outer;
                if (!inAperture && !inAnnulus) continue;
                const float* p = px + image.index(cx + dx, cy + dy);
                for (int ch = 0; ch < 3; ++ch) {
                    if (!std::isfinite(p[ch])) continue;  // no data
                    (inAperture ? aperture[ch] : annulus[ch]).push_back(static_cast<double>(p[ch]));
                }
            }
        }
        Sample sample;
        bool significant = true;
        for (int ch = 0; ch < 3; ++ch) {
            const std::vector<double>& ap = aperture[ch];
            const auto sky = upperMedian(annulus[ch]);
            // Without usable sky or disc pixels the channel's readings stay 0 and the star cannot
            // count as significant.
            if (!sky || ap.empty()) {
                significant = false;
                continue;
            }
            deviations.clear();
            for (double v : annulus[ch]) deviations.push_back(std::abs(v - *sky));
            const double mad = upperMedian(deviations).value_or(0);
            // Counts only the finite pixels, so the sky is subtracted once for each value that
            // went into the sum.
            const auto n = static_cast<double>(ap.size());
            double sum = 0, peak = ap.front();
            for (double v : ap) {
                sum += v;
                peak = std::max(peak, v);
            }
            const double flux = sum - *sky * n;
            const double rise = peak - *sky;
            bool flat = false;
            if (rise > 0) {
                std::int64_t near = 0;
                for (double v : ap)
                    if (v - *sky >= 0.98 * rise) ++near;
                flat = near >= flatCount;
            }
            sample.flux[ch] = flux;
            sample.peak[ch] = peak;
            sample.flatTopped[ch] = flat;
            // 1.4826 x MAD estimates the standard deviation of the sky, and the noise of a sum
            // grows with the root of its pixel count. With MAD 0.001 and 113 pixels the flux must
            // exceed about 0.079. The negated test turns NaN away too.
            if (!(flux > 5 * 1.4826 * mad * std::sqrt(n))) significant = false;
        }
        sample.significant = significant;
        samples.push_back(sample);
    }

    // Clipping level per channel from the flat-topped stars of that channel.
    std::array<std::optional<double>, 3> clipLevel;
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<double> peaks;
        for (const Sample& s : samples)
            if (s.flatTopped[ch]) peaks.push_back(s.peak[ch]);
        // Stars can be clipped without showing a wide flat top, so the level lies below the
        // typical flat peak: a median of 0.95 gives 0.665. A channel without flat-topped stars
        // gets no level.
        if (const auto m = upperMedian(peaks)) clipLevel[ch] = 0.7 * *m;
    }

    std::vector<double> redRatios, blueRatios;
    for (const Sample& s : samples) {
        bool clipped = false;
        for (int ch = 0; ch < 3; ++ch)
            if (s.flatTopped[ch] || (clipLevel[ch] && s.peak[ch] >= *clipLevel[ch])) clipped = true;
        if (clipped) {
            ++out.rejected.clipped;
        } else if (!s.significant) {
            ++out.rejected.faint;
        } else {
            // Ends the sorting at the next usable star, so the clipped and faint counts cover only
            // the samples before it.
            if (out.starsUsed == kMostUsed) break;
            ++out.starsUsed;
            // A significant star has a flux above 0 in every channel, so the divisor is never 0.
            redRatios.push_back(s.flux[0] / s.flux[1]);
            blueRatios.push_back(s.flux[2] / s.flux[1]);
        }
    }

    out.gains = {1, 1, 1};
    if (out.starsUsed < static_cast<std::int64_t>(kMinimumStars)) return out;
    const double mR = upperMedian(redRatios).value_or(1);
    const double mB = upperMedian(blueRatios).value_or(1);
    // Y is the median star's luminance with green taken as 1, and the gains bring each channel to
    // it. Ratios 0.8 and 0.5 with weights 0.25, 0.5, 0.25 give Y = 0.825 and gains of about 1.03,
    // 0.825 and 1.65. The clamp gives up exact balance to keep each gain within 0.25 to 4.
    const double Y = mR * weights.r + weights.g + mB * weights.b;
    out.gains = {std::clamp(Y / mR, 0.25, 4.0), std::clamp(Y, 0.25, 4.0), std::clamp(Y / mB, 0.25, 4.0)};
    return out;
}

}  // namespace velnor
