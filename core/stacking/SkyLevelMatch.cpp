#include "core/stacking/SkyLevelMatch.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/util/NumberFormat.hpp"

namespace velnor::SkyLevelMatch {

namespace {

constexpr const char* channelNames[3] = {"red", "green", "blue"};

/// The upper median of `values`, which are left reordered.
double upperMedianInPlace(std::vector<double>& values) {
    const auto k = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

/// The upper median of `values`, reordered in `scratch`.
double upperMedianOf(const std::vector<double>& values, std::vector<double>& scratch) {
    scratch.assign(values.begin(), values.end());
    return upperMedianInPlace(scratch);
}

// Scale and difference from the block means of the frame (F) and the
// reference (R); noise is left 0. `scratch` is working room reused between
// calls.
Normalization fit(const std::vector<double>& F, const std::vector<double>& R, int channel,
                  const std::function<void(std::string_view)>& log, std::vector<double>& scratch) {
    if (R.empty() || F.empty()) return Normalization{1, 0, 0};
    const double mR = upperMedianOf(R, scratch), mF = upperMedianOf(F, scratch);
    scratch.clear();
    for (double r : R) scratch.push_back(std::fabs(r - mR));
    const double threshold = upperMedianInPlace(scratch) * 1.4826 * 10;
    scratch.clear();
    std::vector<double>& ratios = scratch;
    const std::size_t n = std::min(F.size(), R.size());
    for (std::size_t i = 0; i < n; ++i)
        if (R[i] - mR > threshold) ratios.push_back((F[i] - mF) / (R[i] - mR));
    if (ratios.size() < 20) return Normalization{1, mF - mR, 0};
    const double scale = upperMedianInPlace(ratios);
    if (!(std::isfinite(scale) && scale > 0)) {
        // A gain of zero, below zero or without bound would wipe out or flip the
        // frame in the stack: match its level only.
        if (log)
            log("  Sky match: the " + std::string(channelNames[channel]) + " gain against the reference (" +
                NumberFormat::shortest(scale) + ") is not usable; matching the sky level only");
        return Normalization{1, mF - mR, 0};
    }
    return Normalization{scale, mF - mR * scale, 0};
}

bool spansHold(const std::vector<AlignedFrames::ColumnRange>& spans, std::int64_t x) {
    for (const auto& span : spans)
        if (span.start <= x && span.end >= x + 4) return true;
    return false;
}

}  // namespace

std::vector<Normalization> measure(const ImageBuffer& frame, const ImageBuffer& reference,
                                   const AlignedFrames::Footprint& footprint,
                                   const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                   const std::function<void(std::string_view)>& log, std::span<const Band> excluded) {
    const std::int64_t W = reference.width, H = reference.height;
    const auto step = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::sqrt(static_cast<double>(W) * static_cast<double>(H) / 100000.0)));
    std::vector<double> referenceMeans[3], frameMeans[3], differences[3];
    if (W >= 4 && H >= 4) {
        const auto blocks = static_cast<std::size_t>(((H - 4) / step + 1) * ((W - 4) / step + 1));
        for (int c = 0; c < 3; ++c) {
            referenceMeans[c].reserve(blocks);
            frameMeans[c].reserve(blocks);
            differences[c].reserve(blocks);
        }
    }

    std::vector<AlignedFrames::ColumnRange> frameSpans[4], referenceSpans[4];
    for (std::int64_t y = 0; y <= H - 4; y += step) {
        for (int k = 0; k < 4; ++k) {
            frameSpans[k] = footprint.columns(y + k, W);
            if (referenceFootprint) referenceSpans[k] = referenceFootprint->columns(y + k, W);
        }
        for (std::int64_t x = 0; x <= W - 4; x += step) {
            bool used = true;
            for (int k = 0; k < 4 && used; ++k)
                used = spansHold(frameSpans[k], x) && (!referenceFootprint || spansHold(referenceSpans[k], x));
            // A block reaches into a band when its centre lies within the band's
            // half width plus the block's half diagonal of the centre line.
            for (const Band& band : excluded) {
                if (!used) break;
                const double cx = static_cast<double>(x) + 1.5, cy = static_cast<double>(y) + 1.5;
                used = std::fabs((cx - band.x) * band.dy - (cy - band.y) * band.dx) > band.halfWidth + 2.13;
            }
            if (!used) continue;
            double referenceSum[3] = {0, 0, 0}, frameSum[3] = {0, 0, 0};
            for (std::int64_t dy = 0; dy < 4; ++dy) {
                const float* r = reference.pixels.data() + reference.index(x, y + dy);
                const float* f = frame.pixels.data() + frame.index(x, y + dy);
                for (std::int64_t i = 0; i < 12; ++i) {
                    referenceSum[i % 3] += static_cast<double>(r[i]);
                    frameSum[i % 3] += static_cast<double>(f[i]);
                }
            }
            const float* topLeft = frame.pixels.data() + frame.index(x, y);
            double neighbour[3];
            for (int c = 0; c < 3; ++c) {
                neighbour[c] = std::fabs(static_cast<double>(topLeft[3 + c]) - static_cast<double>(topLeft[c]));
                // A block holding a non-finite value carries no data.
                if (!std::isfinite(referenceSum[c]) || !std::isfinite(frameSum[c]) || !std::isfinite(neighbour[c]))
                    used = false;
            }
            if (!used) continue;
            for (int c = 0; c < 3; ++c) {
                referenceMeans[c].push_back(referenceSum[c] * 0.0625);
                frameMeans[c].push_back(frameSum[c] * 0.0625);
                differences[c].push_back(neighbour[c]);
            }
        }
    }

    std::vector<Normalization> result;
    std::vector<double> scratch;
    scratch.reserve(referenceMeans[0].size());
    for (int c = 0; c < 3; ++c) {
        Normalization n = fit(frameMeans[c], referenceMeans[c], c, log, scratch);
        n.noise =
            differences[c].empty() ? 0.0 : upperMedianInPlace(differences[c]) * 1.4826 * neighborDifferenceToSigma;
        result.push_back(n);
    }
    return result;
}

}  // namespace velnor::SkyLevelMatch
