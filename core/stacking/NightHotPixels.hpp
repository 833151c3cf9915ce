#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/image/ImageBuffer.hpp"

#include "core/image/Parallel.hpp"

namespace velnor {

struct CalibrationSet;

/// A map of the night's warm photosites, learned from the raw Bayer planes of
/// lights over which the sky moved: per pixel the median, across the frames,
/// of how far it stands above its same-colour neighbours. Stars move and drop
/// out of that median; a warm photosite stays. Immutable once learned.
///
/// Invariants: `indices` and `excess` have equal length; every index lies in
/// 0 ..< width·height; indices ascend.
struct NightHotPixels {
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// Row-major pixel indices (y·width + x) of the hot pixels, ascending.
    std::vector<std::int64_t> indices;
    /// For each entry of `indices`, the value to subtract there.
    std::vector<float> excess;
    /// Number of frames the map was learned from.
    std::int64_t learnedFrom = 0;

    /// A frame's pixel position (the translation of its alignment against the reference).
    struct Position {
        double x = 0;
        double y = 0;
    };

    /// The frames to learn from: walking the positions in order, a frame is
    /// kept when it lies at least 4 pixels from every frame kept so far (the
    /// first always is). Fewer than 8 kept: nothing; up to 16: all of them;
    /// more: 16 spread evenly over the kept list.
    static std::optional<std::vector<std::int64_t>> learningFrames(const std::vector<Position>& positions);

    /// Learns from FITS light files, each calibrated with `calibration` (null:
    /// none) first. Nothing for no files, for a frame without a 4-character
    /// "BAYERPAT", or for frames of different sizes. The token is polled before
    /// each file. Throws `CancellationError`, `FITSReadError` or `CalibrationError`.
    static std::optional<NightHotPixels> learn(const std::vector<std::filesystem::path>& files,
                                               const CalibrationSet* calibration,
                                               const CancellationToken& cancellation);

    /// Learns from raw planes of the given size (non-empty, larger than 3 × 3):
    /// the pixels whose typical excess is above 4 robust sigmas (MAD × 5.9304),
    /// each with that excess.
    static NightHotPixels learn(std::vector<Samples> planes, std::int64_t width, std::int64_t height);

    /// Per pixel, the upper median across the planes of `excessOf` (non-finite
    /// values count as no data; a pixel without any data gets 0).
    static Samples typicalExcess(const std::vector<Samples>& planes, std::int64_t width, std::int64_t height);

    /// Per pixel, its value minus the median of its same-colour neighbours two
    /// pixels away (up to four; the mean of the middle two for an even count).
    /// Non-finite neighbours count as no data; without any neighbour the excess is 0.
    static std::vector<float> excessOf(std::span<const float> plane, std::int64_t width, std::int64_t height);

    /// Lowers every mapped pixel by its excess. A plane of another size than
    /// the map's, or a map without hot pixels, leaves the plane unchanged.
    void subtract(std::span<float> plane) const;

    bool operator==(const NightHotPixels&) const = default;
};

}  // namespace velnor
