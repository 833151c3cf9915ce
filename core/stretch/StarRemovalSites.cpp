/*
 * Finds the connected bright areas of a star layer. A threshold is first derived from the spread
 * of sampled luminance, then every pixel is tested against it to form the mask, and a row-by-row
 * scan flood-fills each unvisited masked pixel into a site. The centroid is computed separately
 * from a finished site and needs the same image width, since sites store flat pixel indices.
 */
#include "core/stretch/StarRemovalSites.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Error.hpp"

namespace velnor::StarRemovalSites {

Result find(const std::vector<float>& lum, std::int64_t width, std::int64_t height, float maskSigma, std::int64_t minArea,
            const CancellationToken& cancellation) {
    Result result;
    if (width <= 0 || height <= 0) {
        result.threshold = 0.00001f;
        return result;
    }
    const std::int64_t n = width * height;
    // Sites and the fill stack store indices as 32-bit integers, which a larger image would
    // overflow.
    if (n > std::numeric_limits<std::int32_t>::max())
        throw PreconditionError("StarRemovalSites::find was given an image beyond the 32-bit pixel index limit.");
    if (static_cast<std::int64_t>(lum.size()) < n)
        throw PreconditionError("StarRemovalSites::find was given fewer luminance values than pixels.");

    // Robust spread of the star layer's luminance on at most about a million samples.
    const std::int64_t stride = n >= 500000 ? n / 500000 : 1;
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>((n + stride - 1) / stride));
    for (std::int64_t i = 0; i < n; i += stride) {
        // Non-finite values are no data for the statistics.
        if (std::isfinite(lum[i])) samples.push_back(lum[i]);
    }
    float threshold = 0;
    if (!samples.empty()) {
        const std::size_t mid = samples.size() / 2;
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid), samples.end());
        const float median = samples[mid];
        for (float& v : samples) v = std::fabs(v - median);
        // The buffer now holds deviations in a shuffled order, which does not matter because only
        // the element of middle rank is wanted.
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid), samples.end());
        const float mad = samples[mid];
        // The median is not added back: a deviation of 0.001 with maskSigma 3 gives about 0.00445.
        threshold = mad * 1.4826f * maskSigma;
    }
    // The negated comparison also replaces a NaN threshold, and the floor keeps a flat layer from
    // getting a threshold of 0.
    if (!(threshold > 0.00001f)) threshold = 0.00001f;
    result.threshold = threshold;

    result.mask.assign(static_cast<std::size_t>(n), false);
    // NaN luminance compares false and stays out of the mask, while positive infinity enters it.
    for (std::int64_t i = 0; i < n; ++i) result.mask[i] = lum[i] > threshold;

    std::vector<bool> visited(static_cast<std::size_t>(n), false);
    std::vector<std::int32_t> stack;
    const auto& mask = result.mask;
    for (std::int64_t y = 0; y < height; ++y) {
        if (y % 64 == 0) cancellation.checkCancellation();
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t seed = y * width + x;
            if (!mask[seed] || visited[seed]) continue;
            Site site;
            // The bounds start inverted, so the first pixel taken from the stack sets all four.
            site.x0 = width;
            site.y0 = height;
            site.x1 = 0;
            site.y1 = 0;
            visited[seed] = true;
            stack.clear();
            stack.push_back(static_cast<std::int32_t>(seed));
            // An explicit stack keeps large areas from exhausting the call stack.
            while (!stack.empty()) {
                const std::int32_t idx = stack.back();
                stack.pop_back();
                site.indices.push_back(idx);
                const std::int64_t px = idx % width, py = idx / width;
                site.x0 = std::min(site.x0, px);
                site.y0 = std::min(site.y0, py);
                site.x1 = std::max(site.x1, px);
                site.y1 = std::max(site.y1, py);
                auto visit = [&](std::int64_t j) {
                    if (mask[j] && !visited[j]) {
                        // Marked when pushed, not when popped, so a pixel reached from several
                        // neighbours is stored once.
                        visited[j] = true;
                        stack.push_back(static_cast<std::int32_t>(j));
                    }
                };
                // The column tests stop the fill from wrapping into the neighbouring row, where
                // idx - 1 or idx + 1 would still be a valid index.
                if (px > 0) visit(idx - 1);
                if (px < width - 1) visit(idx + 1);
                if (py > 0) visit(idx - width);
                if (py < height - 1) visit(idx + width);
            }
            // Areas that are too small are left out of the sites, but their pixels stay set in the
            // mask.
            if (static_cast<std::int64_t>(site.indices.size()) >= minArea) result.sites.push_back(std::move(site));
        }
    }
    return result;
}

std::pair<float, float> centroid(const Site& site, const std::vector<float>& lum, std::int64_t width) {
    if (site.indices.empty() || width <= 0) return {0.0f, 0.0f};
    float sw = 0, sx = 0, sy = 0;
    for (std::int32_t i : site.indices) {
        const float w = lum[static_cast<std::size_t>(i)];
        sw += w;
        sx += w * static_cast<float>(i % width);
        sy += w * static_cast<float>(i / width);
    }
    // Avoids dividing by zero when the site has no light. Otherwise weights 1 at x = 2 and 3 at x
    // = 4 give 14 / 4 = 3.5.
    const float divisor = sw > 0.00000001f ? sw : 0.00000001f;
    return {sx / divisor, sy / divisor};
}

}  // namespace velnor::StarRemovalSites
