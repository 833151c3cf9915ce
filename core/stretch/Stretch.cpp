#include "core/stretch/Stretch.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/image/ParallelSelect.hpp"

namespace velnor {

namespace Stretch {

namespace detail {

void requireThreeChannels(const std::vector<double>& gains, const std::vector<double>& offsets) {
    if (gains.size() < 3 || offsets.size() < 3)
        throw PreconditionError("The stretch kernel needs three gains and three offsets.");
}

namespace {

// Index of the p-th percentile in a list of `count` > 0 elements.
std::size_t percentileIndex(std::size_t count, double p) {
    const double position = p / 100 * static_cast<double>(count - 1);
    const double last = static_cast<double>(count - 1);
    const double index = std::isnan(position) ? 0.0 : std::clamp(std::trunc(position), 0.0, last);
    return static_cast<std::size_t>(index);
}

}  // namespace

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[percentileIndex(sorted.size(), p)];
}

double selectPercentile(std::span<double> values, double p) {
    if (values.empty()) return 0;
    return kthSmallestReordering(values, percentileIndex(values.size(), p));
}

std::int64_t samplingStep(std::int64_t pixelCount) {
    return pixelCount >= 2'000'000 ? pixelCount / 2'000'000 : 1;
}

namespace {

/// Sampled positions per block of the counting and visiting loops.
constexpr std::int64_t positionsPerBlock = 1 << 16;

bool sampled(float l) { return l > 0 && std::isfinite(l); }

}  // namespace

SampledPixels::SampledPixels(const ImageBuffer& image, std::int64_t step)
    : image_(image), step_(std::max<std::int64_t>(step, 1)), positions_((image.pixelCount() + step_ - 1) / step_) {
    const std::int64_t blocks = (positions_ + positionsPerBlock - 1) / positionsPerBlock;
    firstSlot_.assign(static_cast<std::size_t>(blocks) + 1, 0);
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            const std::int64_t last = std::min(positions_, (b + 1) * positionsPerBlock);
            std::size_t count = 0;
            for (std::int64_t p = b * positionsPerBlock; p < last; ++p)
                count += sampled(image_.luminanceAt(p * step_)) ? 1 : 0;
            firstSlot_[static_cast<std::size_t>(b) + 1] = count;
        }
    });
    for (std::size_t b = 1; b < firstSlot_.size(); ++b) firstSlot_[b] += firstSlot_[b - 1];
    total_ = firstSlot_.back();
}

void SampledPixels::forEach(const std::function<void(std::int64_t pixel, std::size_t slot)>& visit) const {
    const auto blocks = static_cast<std::int64_t>(firstSlot_.size()) - 1;
    ParallelRows::forRows(blocks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
            const std::int64_t last = std::min(positions_, (b + 1) * positionsPerBlock);
            std::size_t slot = firstSlot_[static_cast<std::size_t>(b)];
            for (std::int64_t p = b * positionsPerBlock; p < last; ++p) {
                const std::int64_t pixel = p * step_;
                if (sampled(image_.luminanceAt(pixel))) visit(pixel, slot++);
            }
        }
    });
}

}  // namespace detail

namespace {

// Each pixel's brightest channel counted in 65536 bins over 0 ... 1.
std::vector<std::size_t> peakHistogram(const std::vector<float>& stretched) {
    constexpr int binCount = 65536;
    const std::size_t n = stretched.size() / 3;
    std::vector<std::size_t> histogram(binCount, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = stretched.data() + i * 3;
        float peak = -INFINITY;
        for (int c = 0; c < 3; ++c)
            if (p[c] > peak) peak = p[c];
        const float scaled = std::floor(peak * 65535.0f);
        int bin;
        if (!(scaled >= 0.0f))
            bin = 0;  // negative, or no channel that is a number
        else if (scaled > 65534.0f)
            bin = binCount - 1;
        else
            bin = static_cast<int>(scaled);
        ++histogram[static_cast<std::size_t>(bin)];
    }
    return histogram;
}

// The level below which at most the allowance of pixels lies, uncapped.
double walkedLevel(const std::vector<std::size_t>& histogram, std::size_t pixels) {
    const auto threshold = static_cast<std::size_t>(std::floor(static_cast<double>(pixels) * autoClipFraction));
    std::size_t total = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
        total += histogram[i];
        if (total > threshold) return static_cast<double>(i > 0 ? i - 1 : 0) / 65535.0;
    }
    return blackLevelMaximum;
}

// The median brightest channel: the lower edge of the bin holding the middle pixel.
double medianPeak(const std::vector<std::size_t>& histogram, std::size_t pixels) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
        total += histogram[i];
        if (2 * total > pixels) return static_cast<double>(i) / 65535.0;
    }
    return 0;
}

}  // namespace

double autoBlackLevel(const std::vector<float>& stretched) {
    if (stretched.size() < 3) return 0;
    const std::size_t n = stretched.size() / 3;
    return std::min(walkedLevel(peakHistogram(stretched), n), blackLevelMaximum);
}

double visibleAutoBlackLevel(const std::vector<float>& stretched) {
    if (stretched.size() < 3) return 0;
    const std::size_t n = stretched.size() / 3;
    const std::vector<std::size_t> histogram = peakHistogram(stretched);
    // The pixels the walk spares end at least one 8-bit step above black, so
    // that rounding them for an 8-bit file or the screen makes none of them 0.
    constexpr double step = 1.0 / 255.0;
    const double spared = (walkedLevel(histogram, n) - step) / (1 - step);
    // A smooth sky has so little spread that its darkest pixels sit just below
    // its middle; the level keeps at least half of the sky's brightness.
    const double sky = medianPeak(histogram, n) * autoSkyShareKept;
    return std::clamp(std::min(spared, sky), 0.0, blackLevelMaximum);
}

}  // namespace Stretch

}  // namespace velnor
