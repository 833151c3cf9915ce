// The check of a subtracted picture before a fit is accepted: no region may be
// pushed far below the sky where the fitted surface ran away from the boxes
// that hold it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gradient/GradientRemover.hpp"

namespace velnor {

namespace {

// The stride is a whole-number division by this, so the sample can outgrow it: 1,999,999 values
// give step 1 and are all visited, 2,500,000 give step 2 and 1,250,000 visits.
constexpr std::int64_t sampleTarget = 1'000'000;

// Both fields stay zero when no live, finite pixel was sampled; callers must not divide by `sigma`
// without a floor.
struct Level {
    double median = 0;
    double sigma = 0;
};

// Median and robust spread of the live pixels of `values`, sampled with a
// stride that keeps at most about `sampleTarget` of them.
Level levelOf(std::span<const float> live, std::span<const float> values) {
    const auto n = static_cast<std::int64_t>(values.size());
    const std::int64_t step = std::max<std::int64_t>(1, n / sampleTarget);
    std::vector<float> sample;
    sample.reserve(static_cast<std::size_t>(std::min(n, sampleTarget + 1)));
    for (std::int64_t i = 0; i < n; i += step)
        if (live[static_cast<std::size_t>(i)] > 0 && std::isfinite(values[static_cast<std::size_t>(i)]))
            sample.push_back(values[static_cast<std::size_t>(i)]);
    if (sample.empty()) return {};
    // This iterator serves both partial sorts below, so `sample` must not grow or shrink in
    // between. For an even count it points at the upper of the two middle values.
    const auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    const double median = *middle;
    // The sample is overwritten with distances from the median, which is why the median is copied
    // out first.
    for (float& value : sample) value = std::abs(value - static_cast<float>(median));
    std::nth_element(sample.begin(), middle, sample.end());
    // 1.4826 turns a median absolute deviation into the standard deviation of normal noise. Values
    // 1, 2, 3, 4, 10 have median 3 and distances 2, 1, 0, 1, 7, whose median 1 gives a sigma of
    // 1.4826; the outlier 10 hardly matters.
    return {median, 1.4826 * *middle};
}

}  // namespace

// Compares block means with the picture's median before and after the subtraction and returns the
// largest new depth below the sky, in units of the corrected picture's noise. The result is never
// negative; 0 means no block sank.
double GradientRemover::deepestPush(std::span<const float> before, std::span<const float> after, std::int64_t width,
                                    std::int64_t height, std::int64_t blockSize, const CancellationToken& cancellation) {
    if (width <= 0 || height <= 0 || blockSize <= 0 ||
        static_cast<std::int64_t>(before.size()) != width * height || after.size() != before.size())
        throw PreconditionError("A subtraction check needs one value per pixel before and after, and a positive block.");
    const Level sky = levelOf(before, before);
    // Liveness still comes from `before`, so both levels describe the same pixels even where the
    // subtraction clipped some to zero.
    const Level corrected = levelOf(before, after);
    // The floors keep the final division finite for a flat picture: a corrected median of 0.1
    // allows no sigma below 0.0001.
    const double sigma = std::max({corrected.sigma, 1e-3 * std::abs(corrected.median), 1e-7});

    // Rounded up so the remainder gets its own block: width 100 with blocks of 32 gives 4 columns,
    // the last only 4 pixels wide.
    const std::int64_t columns = (width + blockSize - 1) / blockSize;
    const std::int64_t rows = (height + blockSize - 1) / blockSize;
    // One slot per block row lets the parallel rows write their results without a lock.
    std::vector<double> pushes(static_cast<std::size_t>(rows), 0.0);
    ParallelRows::forRows(rows, 1, cancellation, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            double worst = 0.0;
            const std::int64_t y0 = r * blockSize;
            const std::int64_t y1 = std::min(height, y0 + blockSize);
            for (std::int64_t c = 0; c < columns; ++c) {
                const std::int64_t x0 = c * blockSize;
                const std::int64_t x1 = std::min(width, x0 + blockSize);
                double sumBefore = 0.0, sumAfter = 0.0;
                std::int64_t live = 0;
                for (std::int64_t y = y0; y < y1; ++y)
                    for (std::int64_t x = x0; x < x1; ++x) {
                        const auto i = static_cast<std::size_t>(y * width + x);
                        // Written as a negation so that NaN pixels are skipped along with zero and
                        // negative ones.
                        if (!(before[i] > 0)) continue;
                        sumBefore += before[i];
                        sumAfter += after[i];
                        ++live;
                    }
                // At least 30% of the clipped block must be live, compared in whole numbers: a 32
                // × 32 block needs 308 of its 1024 pixels.
                if (10 * live < 3 * (x1 - x0) * (y1 - y0) || live == 0) continue;
                const double depthBefore = sky.median - sumBefore / static_cast<double>(live);
                const double depthAfter = corrected.median - sumAfter / static_cast<double>(live);
                // A block that already differed from the sky, in either direction, is allowed that
                // much depth. With both medians at 0.10, a block going from 0.12 to 0.05 has
                // depths -0.02 and 0.05, so its push is 0.03.
                const double push = depthAfter - std::abs(depthBefore);
                // An infinite mean in `after` would otherwise win the maximum and decide the
                // result for the whole picture.
                if (std::isfinite(push)) worst = std::max(worst, push);
            }
            pushes[static_cast<std::size_t>(r)] = worst;
        }
    });
    // Height and block size are positive here, so there is at least one row and the maximum
    // exists.
    return *std::max_element(pushes.begin(), pushes.end()) / sigma;
}

}  // namespace velnor
