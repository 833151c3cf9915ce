#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/stars/AlignedFrames.hpp"

namespace velnor {

/// Measures how a warped frame's sky differs from the reference's over the
/// area both cover: per channel a scale (frame ≈ scale × reference +
/// difference) and the frame's pixel noise.
namespace SkyLevelMatch {

/// One channel's sky match of a frame against the reference.
struct Normalization {
    /// frame ≈ scale × reference + difference on this channel; always finite and > 0.
    double scale = 1;
    /// The frame's level offset after scaling.
    double difference = 0;
    /// Robust standard deviation of the frame's pixel noise on this channel.
    double noise = 0;

    bool operator==(const Normalization&) const = default;

    /// Scale 1, difference 0, noise 0.
    static const Normalization neutral;
};

inline const Normalization Normalization::neutral{1, 0, 0};

/// Turns the spread of differences of two neighbouring pixels into the spread of one pixel (1/√2).
inline constexpr double neighborDifferenceToSigma = 0.7071067811865475;

/// A straight band of the canvas left out of the measure: the path of a trail
/// crossing the frame or the reference, whose light matches nothing in the
/// other image.
struct Band {
    /// A point of the band's centre line, canvas pixels.
    double x = 0;
    double y = 0;
    /// Unit direction of the centre line.
    double dx = 1;
    double dy = 0;
    /// Pixels from the centre line to either edge of the band.
    double halfWidth = 0;
};

/// What a frame is matched against: the sums of the reference's 4 × 4 blocks
/// on the grid the match measures, each taken row by row, left to right.
/// A fraction of the reference's size, so the reference itself need not be
/// kept while the frames are matched, nor summed again for each frame.
class Reference {
public:
    Reference() = default;
    /// The blocks of `reference`, a frame on the canvas.
    explicit Reference(const ImageBuffer& reference);
    /// The blocks of a grey reference held as its one plane (`width` ×
    /// `height` samples, the canvas). Throws `PreconditionError` for a plane
    /// of another size.
    Reference(std::span<const float> plane, std::int64_t width, std::int64_t height);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    /// Whether the reference's three channels are equal: one sum is kept a block.
    bool grey() const { return grey_; }
    /// Whether every block's sum is finite.
    bool finite() const { return finite_; }
    /// Pixels between the blocks measured.
    std::int64_t step() const { return step_; }
    /// The sums of the blocks of block row `blockRow` (top row blockRow ×
    /// step), the block at column x at (x / step) × channels: one channel if
    /// `grey`, else red, green, blue.
    const double* sums(std::int64_t blockRow) const {
        return sums_.data() + blockRow * perRow_ * (grey_ ? 1 : 3);
    }

private:
    template <std::int64_t Stride>
    void sumBlocks(const float* samples, int channels);

    std::int64_t width_ = 0, height_ = 0, step_ = 1, perRow_ = 0;
    bool grey_ = true, finite_ = true;
    std::vector<double> sums_;
};

/// Three entries (red, green, blue) for `frame` (warped onto the reference's
/// canvas, same size) against `reference`, over 4 × 4 blocks that both
/// footprints cover (`referenceFootprint` absent: the reference fills the
/// canvas). Blocks holding a non-finite value are skipped. A frame with too
/// little structure to measure its gain, or whose measured gain is not a
/// positive finite number, gets scale 1 and the difference of the median
/// block levels; the latter case is logged. Blocks that reach into one of the
/// `excluded` bands are not measured. Never fails.
std::vector<Normalization> measure(const ImageBuffer& frame, const ImageBuffer& reference,
                                   const AlignedFrames::Footprint& footprint,
                                   const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                   const std::function<void(std::string_view)>& log = {},
                                   std::span<const Band> excluded = {});

/// `measure` against a reference's kept blocks. Throws `PreconditionError`
/// for a frame of another size than the reference's.
std::vector<Normalization> measure(const ImageBuffer& frame, const Reference& reference,
                                   const AlignedFrames::Footprint& footprint,
                                   const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                   const std::function<void(std::string_view)>& log = {},
                                   std::span<const Band> excluded = {});

/// `measure` of a grey frame against a grey reference, each held as its one
/// plane (`width` × `height` samples, the canvas): the same three entries
/// `measure` gives for the frames with three equal channels.
std::vector<Normalization> measurePlanes(std::span<const float> frame, std::span<const float> reference,
                                         std::int64_t width, std::int64_t height,
                                         const AlignedFrames::Footprint& footprint,
                                         const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                         const std::function<void(std::string_view)>& log = {},
                                         std::span<const Band> excluded = {});

/// `measurePlanes` against a grey reference's kept blocks. Throws
/// `PreconditionError` for a reference that is not grey or a plane of
/// another size than the reference's.
std::vector<Normalization> measurePlanes(std::span<const float> frame, const Reference& reference,
                                         const AlignedFrames::Footprint& footprint,
                                         const std::optional<AlignedFrames::Footprint>& referenceFootprint,
                                         const std::function<void(std::string_view)>& log = {},
                                         std::span<const Band> excluded = {});

/// `measure` keeps its working lists for the next frame, whichever thread
/// measures it; this gives back to the system all but one set for each of
/// `lanes` frame lanes (a pass that lets fewer lanes work calls it, and
/// gives them all back when its lanes are done).
void releaseWorkingLists(int lanes = 0);

/// Turns at the match for frame lanes that share fewer sets of working lists
/// than there are lanes: at most `allowed` frames are measured at once, and
/// a lane whose frame has no turn waits for one. As each turn ends, the sets
/// kept beyond the turns still free go back to the system.
class Turns {
public:
    explicit Turns(std::int64_t allowed) : allowed_(std::max<std::int64_t>(1, allowed)) {}

    /// From now on, `allowed` turns at once (at least 1).
    void allow(std::int64_t allowed);

    /// A frame's turn, for as long as it lives.
    class Turn {
    public:
        explicit Turn(Turns& turns);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Turns& turns_;
    };

private:
    std::mutex lock_;
    std::condition_variable freed_;
    std::int64_t allowed_;
    std::int64_t busy_ = 0;
};

/// Bytes of the working lists `measure` keeps for a canvas of the given size;
/// `grey`: frame and reference carry three equal channels (a mono night), so
/// the lists of one channel are all it fills.
std::int64_t workingListBytes(std::int64_t width, std::int64_t height, bool grey = false);

}  // namespace SkyLevelMatch
}  // namespace velnor
