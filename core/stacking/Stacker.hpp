#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/develop/ClosedRange.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stars/AlignedFrames.hpp"

namespace velnor {

/// The sigma-clip stacker: for every pixel and channel it takes one sample per
/// contributing frame, finds the median and the median absolute deviation
/// (iterated on the samples inside the previous bounds), rejects samples outside
/// median ± kappa·sigma and writes the weighted mean of the survivors.
///
/// Non-finite samples (NaN, ±inf) are no data: they neither enter the clipping
/// nor count in the coverage. Results are bit-identical to sorting every
/// pixel's samples and summing the weighted mean in frame order.
struct Stacker {
    /// Rejection half-width in units of the robust sigma (1.4826 × MAD).
    double kappa;
    /// Clipping passes; values below 1 count as 1.
    std::int64_t iterations;

    /// The vector kernels that sort and sum the lists of a grey band side by
    /// side: the widest the processor runs, or a set of 512, 256 or 128 bits
    /// (for tests and benchmarks, which compare them on the same data). Every
    /// set gives the same master, bit for bit.
    enum class Kernels { best, bits512, bits256, bits128 };
    /// The set used; `best` when made.
    Kernels kernels = Kernels::best;

    Stacker(double kappa, std::int64_t iterations) : kappa(kappa), iterations(iterations) {}

    /// Whether this processor runs the set (`best` always); stacking with a
    /// set it cannot run throws `PreconditionError`.
    static bool runs(Kernels set);

    /// Per pixel, a count; zeros when made.
    using Counts = std::vector<std::int32_t, SampleAllocator<std::int32_t>>;

    /// A master and, per pixel (index y·width + x), how many frames supplied a
    /// sample there (counted before clipping).
    struct Stacked {
        ImageBuffer master;
        Counts coverage;
    };

    /// A rectangle of grid cells: top-left (x, y), width w, height h.
    struct Rect {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t w = 0;
        std::int64_t h = 0;
        bool operator==(const Rect&) const = default;
    };

    // Frames held in memory (equal sizes, at least one frame). A frame pixel
    // whose three values are all <= 0 carries no data (the positive-sample rule),
    // except in `stackAllSamples`.

    /// Never cancelled; cannot fail.
    ImageBuffer stack(const std::vector<ImageBuffer>& frames) const;
    Stacked stackWithCoverage(const std::vector<ImageBuffer>& frames) const;
    /// Throw `CancellationError` when cancelled.
    ImageBuffer stack(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const;
    /// Every sample counts, zeros included (calibration masters).
    ImageBuffer stackAllSamples(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const;
    Stacked stackWithCoverage(const std::vector<ImageBuffer>& frames, const CancellationToken& cancellation) const;

    /// The aligned-frame store, read band by band, with its per-frame sky
    /// normalisation (sample − offset) × gain and weights. A frame with a
    /// footprint contributes exactly on its footprint's covered columns; one
    /// without follows the positive-sample rule; excluded frames contribute
    /// nothing. Throw `CancellationError` or `AlignedFramesError`.
    ImageBuffer stack(AlignedFrames& frames, const CancellationToken& cancellation) const;
    Stacked stackWithCoverage(AlignedFrames& frames, const CancellationToken& cancellation) const;
    /// The store with every sample of its included frames counting, zeros
    /// included (calibration masters too large to hold in memory); gives what
    /// `stackAllSamples` gives for the same frames in memory.
    ImageBuffer stackAllSamples(AlignedFrames& frames, const CancellationToken& cancellation) const;

    /// The largest rectangle of good cells in a row-major grid of `width` ×
    /// `height` flags (nonzero = good); ties keep the one found first (upper
    /// rows first). No good cell gives (0, 0, 0, 0).
    static Rect largestRect(std::span<const std::uint8_t> good, std::int64_t width, std::int64_t height);
    static Rect largestRect(const std::vector<bool>& good, std::int64_t width, std::int64_t height);

    /// Sorts `sorting` ascending in place and returns the final clipping
    /// interval. The samples must be finite.
    static ClosedRange clipBounds(std::vector<double>& sorting, double kappa, std::int64_t iterations);

    /// The weighted mean of the samples within `within` (walking both lists up
    /// to the shorter one); when the weights inside add up to nothing, the
    /// upper median of all the samples (0 for none).
    static double weightedMean(std::span<const double> samples, std::span<const double> weights, ClosedRange within);

private:
    Stacked stackCore(AlignedFrames& frames, bool includingAllSamples, const CancellationToken& cancellation) const;
};

/// Whether the counts equal a plain array's values, one by one.
inline bool operator==(const Stacker::Counts& counts, const std::vector<std::int32_t>& values) {
    return counts.size() == values.size() && std::equal(counts.begin(), counts.end(), values.begin());
}

}  // namespace velnor
