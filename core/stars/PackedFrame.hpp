#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"

namespace velnor {

/// An aligned frame's samples held losslessly in about two thirds of their
/// room, rows read back one at a time.
///
/// Each row is cut per channel into runs of 32 samples. A run keeps its
/// smallest sample (as an order-keeping unsigned number of its bits) and
/// every sample's distance from it in as many bits as the largest distance
/// needs. A sky's samples lie close together, so a run of them takes about
/// 22 of its 32 bits; every bit pattern, NaN, infinities and signed zeros
/// included, comes back as it went in.
class PackedFrame {
public:
    static constexpr int runLength = 32;
    /// The processor's vector forms where it has them, or plain loops (which
    /// tests compare them with).
    enum class Kernels { best, plain };

    PackedFrame() = default;
    /// Packs `samples` (width × height pixels of `samplesPerPixel` interleaved
    /// samples, 1 or 3). Throws `PreconditionError` when the sizes disagree.
    static PackedFrame pack(std::span<const float> samples, std::int64_t width, std::int64_t height,
                            int samplesPerPixel, Kernels kernels = Kernels::best);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    int samplesPerPixel() const { return samplesPerPixel_; }
    /// Bytes held: the packed runs and the row index.
    std::int64_t bytes() const;

    /// Writes row `row` (0 ..< height) as width × samplesPerPixel interleaved samples to `out`.
    void unpackRow(std::int64_t row, float* out, Kernels kernels = Kernels::best) const;

private:
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    int samplesPerPixel_ = 1;
    /// The packed runs: a large frame's on large pages, as its samples were.
    ScratchArray<std::uint8_t> data_;
    std::vector<std::uint64_t> rowStarts_;
};

}  // namespace velnor
