/*
 * Corrects the colour and tone of interleaved RGB pixels: highlight shoulder, raised floor, shadow
 * tint, green removal, saturation, chroma smoothing and two repairs around stars. The functions
 * share no state, but the image corrections edit the pixels in place, so each sees what earlier
 * calls left and their order changes the result. Tint and saturation fade with a pixel's mean
 * brightness relative to a sky level. The star repairs weight their change with a mask from
 * starMask and leave pixels of weight 0 alone.
 */
#include "core/stretch/Cosmetics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/image/BoxBlur.hpp"

namespace velnor {

namespace {

// Levels up to the knee pass unchanged; whatever lies above is compressed into the remaining tenth
// below 1.
constexpr double shoulderKnee = 0.9;
// 1 - 0.9 in double precision: 0.09999999999999998.
constexpr double shoulderRange = 1.0 - shoulderKnee;

float clampUnitOrZero(float v) {
    if (!(v >= 0.0f)) return 0.0f;  // negative or not a number
    return std::min(v, 1.0f);
}

/// Truncates a box limit toward zero after bringing it into a range that keeps
/// the clamped result the same (so huge values cannot overflow an int).
int truncatedLimit(double v, int size) {
    // For a size of 100, -1e12 becomes -2 and 1e12 becomes 101. Both are still outside the image,
    // so the box of a far-off star comes out empty.
    v = std::clamp(v, -2.0, static_cast<double>(size) + 1.0);
    return static_cast<int>(std::trunc(v));
}

/// A star mask: 1 within `inner` of a star's radius, falling linearly to 0 at the
/// radius; the mask keeps the larger weight where stars overlap.
template <class RadiusOf>
std::vector<float> starMask(int width, int height, const std::vector<Star>& stars, float inner, RadiusOf radiusOf) {
    std::vector<float> mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
    for (const Star& star : stars) {
        const float x = static_cast<float>(star.x);
        const float y = static_cast<float>(star.y);
        const float r = radiusOf(star);
        // A NaN would survive the clamp in truncatedLimit, and converting it to int is undefined,
        // so such stars are left out.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r)) continue;
        const int x0 = std::max(truncatedLimit(static_cast<double>(x - r), width), 0);
        // Truncation drops the fraction, so one is added to reach the last partly covered column:
        // 12.7 gives 13.
        const int x1 = std::min(truncatedLimit(static_cast<double>(x + r), width) + 1, width - 1);
        const int y0 = std::max(truncatedLimit(static_cast<double>(y - r), height), 0);
        const int y1 = std::min(truncatedLimit(static_cast<double>(y + r), height) + 1, height - 1);
        if (x0 > x1 || y0 > y1) continue;
        const float full = inner * r;
        const float fade = r - full;
        for (int j = y0; j <= y1; ++j) {
            const float dy = static_cast<float>(j) - y;
            float* row = mask.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
            for (int k = x0; k <= x1; ++k) {
                const float dx = static_cast<float>(k) - x;
                const float d = std::sqrt(dy * dy + dx * dx);
                // With r = 10 and inner = 0.6 the weight is 1 up to a distance of 6, 0.5 at 8 and
                // 0 from 10 on. The max matters in the box's corners, which lie beyond the radius.
                const float weight = d <= full ? 1.0f : std::max(0.0f, (r - d) / fade);
                if (weight > row[k]) row[k] = weight;
            }
        }
    }
    return mask;
}

bool sizesFit(const std::vector<float>& pixels, int width, int height) {
    // Must come before the casts: a negative size turned into size_t would be a huge number.
    if (width <= 0 || height <= 0) return false;
    return pixels.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
}

}  // namespace

namespace Cosmetics {

double clampedShadowTint(double levels) {
    if (std::isnan(levels)) return 0;
    return std::clamp(levels, -shadowTintMaximumLevels, shadowTintMaximumLevels);
}

double clampedSaturation(double amount) {
    if (std::isnan(amount)) return 0;
    return std::clamp(amount, 0.0, 1.0);
}

double clampedRemoveGreen(double amount) {
    if (std::isnan(amount)) return 0;
    return std::clamp(amount, 0.0, 1.0);
}

std::array<double, 3> shoulderRGB(const std::array<double, 3>& rgb) {
    // The brightest channel; channels that are not numbers never win.
    double peak = -INFINITY;
    for (double c : rgb)
        if (c > peak) peak = c;

    std::array<double, 3> out{};
    if (peak > shoulderKnee) {
        // The curve leaves the knee with slope 1, so no edge shows, and approaches 1 without
        // passing it. A peak of 1.0 gives q = 1 and 0.95; a peak of 1.9 gives q = 10 and about
        // 0.991.
        const double q = (peak - shoulderKnee) / shoulderRange;
        // Handled apart because infinity divided by infinity is NaN. A finite peak so large that q
        // overflows ends here too.
        if (std::isinf(q)) return {1.0, 1.0, 1.0};  // the shoulder's limit for an unbounded peak: white
        const double shouldered = q * shoulderRange / (q + 1) + shoulderKnee;
        const double s = shouldered / peak;
        // The share of whitening, near 0 just above the knee and near 1 for very bright peaks. For
        // 1.0, 0.5, 0 it is 0.5: scaling by 0.95 gives 0.95, 0.475, 0, and moving halfway to 0.95
        // gives 0.95, 0.7125, 0.475.
        const double w = q * q / (q * q + 1);
        for (int c = 0; c < 3; ++c) {
            const double scaled = rgb[c] >= 0 ? rgb[c] * s : 0.0;
            out[c] = scaled + w * (shouldered - scaled);
        }
    } else {
        // A pixel with three NaN channels has a peak of minus infinity, so it arrives here and
        // turns black.
        for (int c = 0; c < 3; ++c) out[c] = rgb[c] >= 0 ? rgb[c] : 0.0;
    }
    return out;
}

void boundHighlights(std::vector<float>& pixels) {
    if (pixels.size() < 3) return;
    // Integer division ignores an incomplete pixel at the end.
    const std::size_t count = pixels.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels.data() + i * 3;
        const auto out = shoulderRGB({static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])});
        p[0] = static_cast<float>(out[0]);
        p[1] = static_cast<float>(out[1]);
        p[2] = static_cast<float>(out[2]);
    }
}

void liftFloor(std::vector<float>& pixels, double amount) {
    // The negated test rejects NaN as well as negative amounts.
    if (!(amount >= 0)) return;
    const float level = static_cast<float>(std::min(amount, floorLiftMaximum));
    if (level == 0.0f) return;
    const float keep = 1.0f - level;
    // Compresses the range instead of adding to it, so 1 stays 1: with a level of 0.02, 0 becomes
    // 0.02 and 0.5 becomes 0.51.
    for (float& v : pixels) v = level + v * keep;
}

void tintShadows(std::vector<float>& pixels, double red, double blue, double skyLevel) {
    // Tints are given in 8-bit display levels, so 1 stands for about 0.0039 here.
    const float e = static_cast<float>(clampedShadowTint(red) / 255.0);
    const float f = static_cast<float>(clampedShadowTint(blue) / 255.0);
    if (e == 0.0f && f == 0.0f) return;
    const float sky = static_cast<float>(skyLevel);
    const std::size_t count = pixels.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels.data() + i * 3;
        const float m = (p[0] + p[1] + p[2]) / 3.0f;
        // Full effect at or below the sky, none from 0.25 above it. With the sky at 0.1, a mean of
        // 0.2 gives 0.6.
        float w = (m - sky) * -4.0f + 1.0f;
        if (!(w > 0.0f)) continue;
        w = std::min(w, 1.0f);
        // A tint can be negative, hence the floor at 0. Green is left as it is.
        p[0] = std::max(0.0f, p[0] + w * e);
        p[2] = std::max(0.0f, p[2] + w * f);
    }
}

void removeGreen(std::vector<float>& pixels, double amount) {
    if (!(amount >= 0)) return;
    const float a = static_cast<float>(std::min(amount, 1.0));
    if (a == 0.0f) return;
    const std::size_t count = pixels.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels.data() + i * 3;
        // Green's excess over the mean of red and blue. For 0.4, 0.6, 0.2 it is 0.3, so an amount
        // of 0.5 lowers green to 0.45; green at or below that mean is kept.
        const float x = p[1] - (p[0] + p[2]) * 0.5f;
        if (x > 0.0f) p[1] = p[1] - a * x;
    }
}

void saturate(std::vector<float>& pixels, double amount, double skyLevel) {
    const float c = static_cast<float>(clampedSaturation(amount));
    if (c == 0.0f) return;
    const float sky = static_cast<float>(skyLevel);
    const std::size_t count = pixels.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels.data() + i * 3;
        const float m = (p[0] + p[1] + p[2]) / 3.0f;
        // The reverse of the ramp in tintShadows: nothing at or below the sky, full strength from
        // 0.25 above it, so colour noise in the background is not amplified.
        float w = (m - sky) * 4.0f;
        if (!(w > 0.0f)) continue;
        w = std::min(w, 1.0f);
        const float k = 1.0f + c * w;
        // Spreads the channels about their mean, which stays the same unless one is cut off at 0.
        // With a mean of 0.5 and k = 2, a channel of 0.6 becomes 0.7.
        for (int ch = 0; ch < 3; ++ch) p[ch] = std::max(0.0f, m + (p[ch] - m) * k);
    }
}

void smoothChroma(std::vector<float>& pixels, int width, int height, int radius) {
    if (radius <= 0 || !sizesFit(pixels, width, height)) return;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> luma(count), cr(count), cb(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = pixels.data() + i * 3;
        const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        luma[i] = y;
        // Only the red and blue differences are kept, since green's follows from them.
        cr[i] = p[0] - y;
        cb[i] = p[2] - y;
    }
    const std::vector<float> crBlurred = BoxBlur::apply(cr, width, height, radius);
    const std::vector<float> cbBlurred = BoxBlur::apply(cb, width, height, radius);
    for (std::size_t i = 0; i < count; ++i) {
        float* p = pixels.data() + i * 3;
        const float y = luma[i];
        const float r = crBlurred[i];
        const float b = cbBlurred[i];
        p[0] = clampUnitOrZero(y + r);
        // The weighted differences of the three channels from the luminance sum to 0, which gives
        // green's from the other two. The sharp luminance therefore survives the blur, except
        // where a channel is clamped.
        p[1] = clampUnitOrZero(y - (0.2126f * r + 0.0722f * b) / 0.7152f);
        p[2] = clampUnitOrZero(y + b);
    }
}

void defringe(std::vector<float>& pixels, int width, int height, const std::vector<Star>& stars, int radius,
              float blueCap) {
    if (stars.empty() || radius <= 0 || !sizesFit(pixels, width, height)) return;
    const float r = static_cast<float>(radius);
    // Every star gets the same radius here, whatever its flux, with full weight over the inner 60
    // percent.
    const std::vector<float> mask = starMask(width, height, stars, 0.6f, [r](const Star&) { return r; });
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const float w = mask[i];
        if (!(w > 0.0f)) continue;
        float* p = pixels.data() + i * 3;
        // Selects purple pixels, with blue above red and red above green. At full weight 0.5, 0.3,
        // 0.8 loses 0.2 from red and blue and becomes 0.3, 0.3, 0.6.
        if (p[0] < p[2] && p[0] - p[1] > 0.0f) {
            const float excess = w * (p[0] - p[1]);
            p[0] -= excess;
            p[2] -= excess;
        }
        // Works on the blue left by the step above. With a blueCap of 1.2 and green at 0.3 the cap
        // is 0.36, so that 0.6 falls to 0.36 at full weight.
        const float cap = p[1] * blueCap;
        if (p[2] > cap) p[2] = p[2] - (p[2] - cap) * w;
    }
}

void dehalo(std::vector<float>& pixels, int width, int height, const std::vector<Star>& stars, int baseRadius,
            float strength) {
    if (stars.empty() || baseRadius <= 0 || strength == 0.0f || !sizesFit(pixels, width, height)) return;

    // Reference flux: the median of the finite fluxes.
    std::vector<double> fluxes;
    fluxes.reserve(stars.size());
    // NaN has no place in an ordering, and std::sort requires a consistent one.
    for (const Star& star : stars)
        if (std::isfinite(star.flux)) fluxes.push_back(star.flux);
    std::sort(fluxes.begin(), fluxes.end());
    const double median = fluxes.empty() ? 0.0 : fluxes[fluxes.size() / 2];
    // Keeps the divisor positive when there is no finite flux or the median is 0 or negative.
    const double reference = std::max(median, 1e-9);

    const double base = static_cast<double>(baseRadius);
    const std::vector<float> mask = starMask(width, height, stars, 0.75f, [reference, base](const Star& star) {
        // The radius grows with the root of the flux: four times the reference doubles it, and the
        // limit of 18 is reached at 324 times. Fainter stars keep the base radius, as do negative
        // fluxes, whose root is NaN and fails the test.
        double scale = std::sqrt(star.flux / reference);
        if (!(scale >= 1.0)) scale = 1.0;
        scale = std::min(scale, 18.0);
        return static_cast<float>(base * scale);
    });
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const float w = mask[i];
        if (!(w > 0.0f)) continue;
        float* p = pixels.data() + i * 3;
        // Pixels with more red than blue are left alone, and so are those with a NaN in either.
        if (!(p[0] <= p[2])) continue;
        const float k = w * strength;
        // Moves red and blue toward green, which keeps its value. With k = 0.5, 0.2, 0.4, 0.8
        // becomes 0.3, 0.4, 0.6; k = 1 would make the pixel grey.
        p[0] = p[0] + k * (p[1] - p[0]);
        p[2] = p[2] + k * (p[1] - p[2]);
    }
}

}  // namespace Cosmetics

}  // namespace velnor
