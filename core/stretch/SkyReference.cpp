/*
 * Estimates the sky background by reducing the image to per-block channel medians, keeping the
 * darkest twentieth of the blocks and testing whether their colours agree. Blocks are measured in
 * parallel, then sorted, filtered and judged on one thread. Red/green and blue/green ratios decide
 * which dark blocks count as plain sky, so a tinted nebula or a gradient tends to fail the test.
 * The levels come from the surviving blocks only if every acceptance test passes; otherwise the
 * caller's frame median stands, with the measured figures still reported.
 */
#include "core/stretch/SkyReference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace velnor {

namespace {

constexpr std::int64_t blockSide = 32;
constexpr std::int64_t blockPixels = blockSide * blockSide;

struct Block {
    std::array<double, 3> levels{};
    double luminance = 0;
    int quadrant = 0;
};

// Takes its list by value because the selection reorders it. The list must not be empty; with an
// even count the higher middle value is chosen, so 1, 2, 3, 4 gives 3.
double upperMedian(std::vector<double> values) {
    const auto k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// The covered blocks in row-major block order; blocks holding a pixel without
// data are left out.
std::vector<Block> coveredBlocks(const ImageBuffer& image, const std::vector<double>& gains, const LuminanceWeights& weights,
                                 Parallelism parallelism) {
    // Whole blocks only: an image 100 pixels wide has 3 blocks per row and its last 4 columns are
    // not read. An image smaller than one block yields no blocks, which leads measure to the
    // fallback.
    const std::int64_t bw = image.width / blockSide, bh = image.height / blockSide;
    if (bw < 1 || bh < 1) return {};
    // One slot per block lets the workers write without sharing an element, and gathering the
    // slots afterwards gives the same order however the rows were divided.
    std::vector<std::optional<Block>> slots(static_cast<std::size_t>(bw * bh));
    const double gain[3] = {gains[0], gains[1], gains[2]};
    const std::int64_t width = image.width;
    std::span<const float> source(image.pixels);
    std::span<std::optional<Block>> destination(slots);
    ParallelRows::map(
        source, destination, bh, 1, parallelism,
        [&](std::span<const float> pixels, std::span<std::optional<Block>> out, std::int64_t begin, std::int64_t end) {
            std::vector<double> values[3];
            for (auto& v : values) v.resize(blockPixels);
            for (std::int64_t by = begin; by < end; ++by) {
                for (std::int64_t bx = 0; bx < bw; ++bx) {
                    bool usable = true;
                    std::size_t n = 0;
                    for (std::int64_t y = by * blockSide; usable && y < (by + 1) * blockSide; ++y) {
                        const float* p = pixels.data() + (y * width + bx * blockSide) * 3;
                        for (std::int64_t x = 0; x < blockSide; ++x, p += 3, ++n) {
                            // NaN fails these comparisons and passes on to the finite test below.
                            if (p[0] <= 0 && p[1] <= 0 && p[2] <= 0) {
                                usable = false;
                                break;
                            }
                            for (int c = 0; c < 3; ++c) {
                                const double v = gain[c] * static_cast<double>(p[c]);
                                // Testing the product covers both a bad sample and an overflowing
                                // gain, and keeps NaN out of the selection, which needs a
                                // consistent ordering.
                                if (!std::isfinite(v)) usable = false;
                                values[c][n] = v;
                            }
                            if (!usable) break;
                        }
                    }
                    if (!usable) continue;
                    Block block;
                    for (int c = 0; c < 3; ++c) {
                        // A block that gets here has filled all 1024 entries, so this is the upper
                        // median at index 512.
                        auto mid = values[c].begin() + blockPixels / 2;
                        std::nth_element(values[c].begin(), mid, values[c].end());
                        block.levels[c] = *mid;
                    }
                    block.luminance = block.levels[0] * weights.r + block.levels[1] * weights.g + block.levels[2] * weights.b;
                    // Numbers the quadrants 0 to 3, left to right and then top to bottom. With 5
                    // by 4 blocks, column 3 of row 3 gives 2 × (6 / 4) + 6 / 5 = 3 in integer
                    // division.
                    block.quadrant = static_cast<int>(2 * ((2 * by) / bh) + (2 * bx) / bw);
                    out[static_cast<std::size_t>(by * bw + bx)] = block;
                }
            }
        });
    std::vector<Block> blocks;
    for (auto& slot : slots)
        if (slot) blocks.push_back(*slot);
    return blocks;
}

}  // namespace

// The factor 1.4826 scales the median deviation to the standard deviation of normally distributed
// data. For 1, 2, 3, 4, 10 around 3 the deviations have median 1, so the result is 1.4826 and the
// outlier 10 has no pull.
double SkyReference::robustSigma(const std::vector<double>& values, double center) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values) {
        const double d = std::fabs(v - center);
        if (!std::isnan(d)) deviations.push_back(d);
    }
    if (deviations.empty()) return std::numeric_limits<double>::quiet_NaN();
    return 1.4826 * upperMedian(std::move(deviations));
}

SkyReference SkyReference::measure(const ImageBuffer& image, const std::vector<double>& gains, const LuminanceWeights& weights,
                                   const std::vector<double>& frameMedian, Parallelism parallelism) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Block> blocks = coveredBlocks(image, gains, weights, parallelism);
    const auto darkCount = static_cast<std::int64_t>(std::ceil(0.05 * static_cast<double>(blocks.size())));
    // Rounding up, 200 covered blocks give 10 dark ones, whereas 100 give 5, too few for a spread
    // worth judging.
    if (darkCount < 8) return SkyReference{frameMedian, Source::frameMedian, 0, 0, nan, 0};

    // The stable sort keeps blocks of equal luminance in image order, so the cut at darkCount is
    // repeatable.
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& l, const Block& r) { return l.luminance < r.luminance; });
    blocks.resize(static_cast<std::size_t>(darkCount));

    // Replaces a green level at or below zero, so that the ratios avoid a division by zero and
    // cannot become NaN.
    constexpr double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> rho, beta;
    for (const Block& b : blocks) {
        rho.push_back(b.levels[0] / std::max(b.levels[1], tiny));
        beta.push_back(b.levels[2] / std::max(b.levels[1], tiny));
    }
    const double rhoMedian = upperMedian(rho), betaMedian = upperMedian(beta);
    const double sigmaRho = robustSigma(rho, rhoMedian), sigmaBeta = robustSigma(beta, betaMedian);

    std::vector<const Block*> kept;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (std::fabs(rho[i] - rhoMedian) <= 3 * sigmaRho && std::fabs(beta[i] - betaMedian) <= 3 * sigmaBeta)
            kept.push_back(&blocks[i]);

    const double spreadRho = sigmaRho / rhoMedian, spreadBeta = sigmaBeta / betaMedian;
    // NaN is tested first because std::max returns its first argument when the second is NaN,
    // which would hide an undefined spread.
    const double colorSpread = (std::isnan(spreadRho) || std::isnan(spreadBeta)) ? nan : std::max(spreadRho, spreadBeta);
    bool quadrants[4] = {false, false, false, false};
    for (const Block* b : kept) quadrants[b->quadrant] = true;
    const std::int64_t quadrantsCovered = std::count(std::begin(quadrants), std::end(quadrants), true);
    const auto used = static_cast<std::int64_t>(kept.size());

    // Starts as the fallback, so a rejected measurement still reports its counts and spread.
    SkyReference result{frameMedian, Source::frameMedian, used, darkCount, colorSpread, quadrantsCovered};
    // At most a quarter of the dark blocks may have been dropped: 8 kept of 10 passes, 8 of 12
    // does not. A NaN spread fails its comparison and so rejects the dark regions.
    const bool accepted = used >= 8 && quadrantsCovered >= 2 && colorSpread <= 0.05 &&
                          1.0 - static_cast<double>(used) / static_cast<double>(darkCount) <= 0.25;
    if (accepted) {
        result.source = Source::darkRegions;
        result.levels.assign(3, 0.0);
        // Each channel takes its own median, so the three levels may come from different blocks.
        for (int c = 0; c < 3; ++c) {
            std::vector<double> channel;
            for (const Block* b : kept) channel.push_back(b->levels[c]);
            result.levels[c] = upperMedian(std::move(channel));
        }
    }
    return result;
}

std::string_view SkyReference::toString(Source source) {
    return source == Source::darkRegions ? "darkRegions" : "frameMedian";
}

// The match is exact and case-sensitive; these texts must stay equal to those toString writes, or
// saved values no longer read back.
std::optional<SkyReference::Source> SkyReference::sourceFromString(std::string_view text) {
    if (text == "darkRegions") return Source::darkRegions;
    if (text == "frameMedian") return Source::frameMedian;
    return std::nullopt;
}

}  // namespace velnor
