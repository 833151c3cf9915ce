/*
 * Keeps a small running sum of aligned frames and turns its mean into a display picture. add
 * shrinks a frame and counts it only where its footprint covers a whole preview pixel;
 * meanAndOrigin divides the sum and cuts the result to the area common to the frames.
 * LiveStackStretch measures noise once, when constructed, and apply combines it with medians taken
 * afresh from the picture it is given.
 */
#include "core/stacking/LiveStackPreview.hpp"

#include <algorithm>
#include <cmath>

#include "core/stacking/Stacker.hpp"

namespace velnor {

namespace {

// Visiting step over a picture's pixels: about 50,000 samples at most.
std::int64_t samplingStep(std::int64_t pixelCount) { return std::max<std::int64_t>(1, pixelCount / 50000); }

// Reorders the values and needs at least one. For an even count it takes the higher of the middle
// two: 1, 2, 3, 4 gives 3.
float upperMedian(std::vector<float>& values) {
    const auto k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace

std::int64_t LiveStackPreview::factorFor(std::int64_t width, std::int64_t height, std::int64_t maxDimension) {
    // Integer division rounded up: 6000 × 4000 with a limit of 2048 gives 8047 / 2048 = 3, so the
    // preview is 2000 × 1333.
    return std::max<std::int64_t>(1, (std::max(width, height) + maxDimension - 1) / maxDimension);
}

LiveStackPreview::LiveStackPreview(std::int64_t fullWidth, std::int64_t fullHeight, std::int64_t maxDimension)
    : width(0), height(0), factor(factorFor(fullWidth, fullHeight, maxDimension)) {
    // Rounding down drops full-size columns or rows that do not fill a block, such as the last of
    // 4000 rows at factor 3.
    width = fullWidth / factor;
    height = fullHeight / factor;
    sum.assign(static_cast<std::size_t>(width * height * 3), 0.0f);
    counts.assign(static_cast<std::size_t>(width * height), 0.0f);
}

void LiveStackPreview::add(const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) {
    const ImageBuffer small = frame.downsampled(factor);
    // Checked before anything is summed, so a refused frame leaves the preview unchanged.
    if (small.width != width || small.height != height)
        throw PreconditionError("A preview frame does not match the preview size.");
    const double maxX = static_cast<double>(footprint.sourceWidth - 1);
    const double maxY = static_cast<double>(footprint.sourceHeight - 1);
    auto inside = [&](std::int64_t x, std::int64_t y) {
        const PixelPoint p = footprint.transform.apply({static_cast<double>(x), static_cast<double>(y)});
        return p.x >= 0 && p.x <= maxX && p.y >= 0 && p.y <= maxY;
    };
    for (std::int64_t y = 0; y < height; ++y) {
        const std::int64_t y0 = y * factor, y1 = y0 + factor - 1;
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t x0 = x * factor, x1 = x0 + factor - 1;
            // A similarity maps the block to a convex shape, so four corners inside the source put
            // the whole block inside. At factor 3, preview column 2 tests canvas columns 6 and 8.
            // A partly covered block is skipped, or its empty pixels would darken the mean.
            if (!(inside(x0, y0) && inside(x1, y0) && inside(x0, y1) && inside(x1, y1))) continue;
            const auto i = static_cast<std::size_t>(y * width + x);
            for (std::size_t c = 0; c < 3; ++c) sum[i * 3 + c] += small.pixels[i * 3 + c];
            counts[i] += 1;
        }
    }
    frames += 1;
}

LiveStackPreview::Picture LiveStackPreview::meanAndOrigin() const {
    ImageBuffer picture(width, height);
    // With no frames the zero counts would pass the test below and be divided by.
    if (frames == 0) return {std::move(picture), 0, 0};
    std::vector<std::uint8_t> good(counts.size(), 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // A count never exceeds the number of frames, so only pixels covered by every frame go on;
        // the others stay out of the mask.
        if (counts[i] < static_cast<float>(frames)) continue;
        good[i] = 1;
        const float reciprocal = 1.0f / counts[i];
        for (std::size_t c = 0; c < 3; ++c) picture.pixels[i * 3 + c] = sum[i * 3 + c] * reciprocal;
    }
    const Stacker::Rect rect = Stacker::largestRect(good, width, height);
    // If no pixel is common to the frames, or all are, there is nothing to cut and the full
    // preview is returned.
    if (rect.w > 0 && rect.h > 0 && rect.w * rect.h < width * height)
        return {picture.cropped(rect.x, rect.y, rect.w, rect.h), rect.x, rect.y};
    return {std::move(picture), 0, 0};
}

ImageBuffer LiveStackPreview::mean() const { return meanAndOrigin().picture; }

LiveStackStretch::LiveStackStretch(const ImageBuffer& firstFrame) {
    const std::int64_t pixelCount = firstFrame.pixelCount();
    const std::int64_t step = samplingStep(pixelCount);
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<float> differences;
        for (std::int64_t i = 0; i < pixelCount; i += step) {
            // The last pixel of a row has no right neighbour: the next index is the start of the
            // following row, or past the end of the picture.
            if (i % firstFrame.width == firstFrame.width - 1) continue;
            const float d = firstFrame.pixels[static_cast<std::size_t>((i + 1) * 3) + c] -
                            firstFrame.pixels[static_cast<std::size_t>(i * 3) + c];
            if (std::isfinite(d)) differences.push_back(d);
        }
        // The channel keeps its default noise of 1, so apply still has a divisor.
        if (differences.empty()) continue;
        const float median = upperMedian(differences);
        std::vector<float> deviations;
        deviations.reserve(differences.size());
        for (float d : differences) deviations.push_back(std::fabs(d - median));
        std::vector<float> sorted = deviations;
        const float mad = upperMedian(sorted);
        if (mad > 0) {
            // 1.4826 turns a median absolute deviation into a standard deviation for normal noise,
            // and 1/√2 undoes the doubled variance of a difference of two pixels. A deviation of
            // 0.01 gives about 0.0105.
            noiseSigma[c] = mad * 1.4826f * 0.70710677f;
            continue;
        }
        // The median is zero when more than half the deviations are, as in coarsely quantised
        // data; the root mean square still sees the rest. If that is zero too, the default stays.
        float squares = 0;
        for (float d : deviations) squares += d * d;
        const float r = squares / static_cast<float>(deviations.size());
        if (r > 0) noiseSigma[c] = std::sqrt(r) * 0.70710677f;
    }
}

void LiveStackStretch::apply(ImageBuffer& picture, std::int64_t frames) const {
    const std::int64_t pixelCount = picture.pixelCount();
    const std::int64_t step = samplingStep(pixelCount);
    float medians[3] = {0, 0, 0};
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<float> samples;
        for (std::int64_t i = 0; i < pixelCount; i += step) {
            const float v = picture.pixels[static_cast<std::size_t>(i * 3) + c];
            if (std::isfinite(v)) samples.push_back(v);
        }
        if (!samples.empty()) medians[c] = upperMedian(samples);
    }
    // The fourth root gives 2 at 16 frames and reaches the cap of 2.5 at 40; a count below 1 is
    // treated as 1.
    const float gain = std::min(std::pow(static_cast<float>(std::max<std::int64_t>(frames, 1)), 0.25f), 2.5f);
    float k[3];
    for (std::size_t c = 0; c < 3; ++c) k[c] = gain / (4 * noiseSigma[c]);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        const std::size_t c = i % 3;
        // A pixel at the channel's median lands on 0.08. With gain 1, one that is 4 sigma brighter
        // gives asinh(1) × 0.12 + 0.08, about 0.186.
        const float v = std::asinh(k[c] * (picture.pixels[i] - medians[c])) * 0.12f + 0.08f;
        picture.pixels[i] = std::min(std::max(v, 0.0f), 1.0f);
    }
}

}  // namespace velnor
