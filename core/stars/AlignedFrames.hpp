#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/SimilarityTransform.hpp"
#include "core/stars/PackedFrame.hpp"

namespace velnor {

/// Why reading a band of the aligned-frame cache failed.
class AlignedFramesError : public Error {
public:
    enum class Kind { cannotOpenCache, cannotReadCache };

    AlignedFramesError(Kind kind, std::filesystem::path file);

    Kind kind() const { return kind_; }
    const std::filesystem::path& file() const { return file_; }

private:
    Kind kind_;
    std::filesystem::path file_;
};

/// The store of a run's aligned frames, in memory or as headerless raw sample
/// files in a cache folder of its own, read back in horizontal bands of rows.
///
/// A memory store holds the frames it is given packed without loss
/// (`PackedFrame`), in about two thirds of their room; borrowed frames are
/// read where they are.
///
/// A disk store creates its folder "velnor-aligned-<pid>-<UUID>" exclusively
/// with mode 0700 and its frame files "frame-<index>.f32" with mode 0600, holds
/// an advisory lock on a file inside the folder while it lives, and deletes the
/// folder (never following a link) when it is destroyed.
///
/// Not safe for concurrent mutation: one thread appends and excludes; during a
/// `withBand` body the views may be read from many threads.
class AlignedFrames {
public:
    /// A covered half-open range [start, end) of canvas columns.
    struct ColumnRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const ColumnRange&) const = default;
    };

    /// Where a frame lands on the canvas: canvas pixel → source-frame pixel. A
    /// canvas pixel is covered when it maps to 0 ≤ sx ≤ sourceWidth − 1 and
    /// 0 ≤ sy ≤ sourceHeight − 1 (bounds included).
    struct Footprint {
        SimilarityTransform transform;
        std::int64_t sourceWidth = 0;
        std::int64_t sourceHeight = 0;

        /// Whether canvas pixel (x, y) is covered.
        bool covers(std::int64_t x, std::int64_t y) const;
        /// The covered columns of canvas row `row` of a canvas `width` pixels
        /// wide, in increasing order, 0 ≤ start < end ≤ width; empty when none.
        std::vector<ColumnRange> columns(std::int64_t row, std::int64_t width) const;

    private:
        ColumnRange straightColumns(std::int64_t row, std::int64_t width, double margin) const;
    };

    static constexpr int channels = 3;
    /// The most the band scratch area of a disk store takes: 128 MiB.
    static constexpr std::int64_t bandScratchBudgetBytes = 134'217'728;
    /// A quarter of the machine's physical memory, read on each call.
    static std::int64_t defaultBudgetBytes();
    /// frames × width × height × 3 × 4.
    static std::int64_t bytesNeeded(std::int64_t frames, std::int64_t width, std::int64_t height);

    /// A memory store.
    AlignedFrames(std::int64_t width, std::int64_t height);
    /// A disk store with a new cache folder inside `cachedIn` (missing parent
    /// folders are made). Throws `std::filesystem::filesystem_error` when the
    /// folder cannot be made; nothing is left behind then.
    AlignedFrames(std::int64_t width, std::int64_t height, const std::filesystem::path& cachedIn);
    /// Frees the frames and deletes the cache folder; a failed deletion is ignored.
    ~AlignedFrames();
    AlignedFrames(const AlignedFrames&) = delete;
    AlignedFrames& operator=(const AlignedFrames&) = delete;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    /// The store's own cache folder; absent for a memory store.
    const std::optional<std::filesystem::path>& cacheDirectory() const { return cacheDirectory_; }
    /// One entry per appended frame, in order.
    const std::vector<std::optional<Footprint>>& footprints() const { return footprints_; }
    /// Frame indices left out of stacking.
    const std::set<std::int64_t>& excluded() const { return excluded_; }

    std::int64_t count() const { return static_cast<std::int64_t>(footprints_.size()); }
    std::int64_t includedCount() const { return count() - static_cast<std::int64_t>(excluded_.size()); }
    /// Leaves frame `index` (0 ..< count) out of stacking and the sky statistics.
    void exclude(std::int64_t index);
    bool isIncluded(std::int64_t index) const { return !excluded_.contains(index); }

    /// Stores one aligned frame of the store's size with its footprint and its
    /// per-channel sky values (R, G, B; absent: difference 0, scale 1, noise 0).
    /// A memory store packs the frame's samples; a disk store writes them
    /// straight to the frame's file. Throws
    /// `std::filesystem::filesystem_error` when the file cannot be written.
    void append(ImageBuffer frame, const std::optional<Footprint>& footprint,
                const std::optional<std::array<double, 3>>& skyDifference = std::nullopt,
                const std::optional<std::array<double, 3>>& skyScale = std::nullopt,
                const std::optional<std::array<double, 3>>& skyNoise = std::nullopt);

    /// A memory store keeps a frame whose three channels are equal (a mono
    /// night's) as its one channel `plane` (width × height samples), a third
    /// of the memory; its band views hold one sample per pixel. Throws
    /// `PreconditionError` for a disk store or a plane of another size.
    void appendGrey(Samples plane, const std::optional<Footprint>& footprint,
                    const std::optional<std::array<double, 3>>& skyDifference = std::nullopt,
                    const std::optional<std::array<double, 3>>& skyScale = std::nullopt,
                    const std::optional<std::array<double, 3>>& skyNoise = std::nullopt);
    /// Takes a frame its caller packed (1 sample per pixel: kept as its one
    /// channel, as `appendGrey`; 3: red, green, blue), so that frames are
    /// packed where they are made. Throws `PreconditionError` for a disk store
    /// or a frame of another size.
    void appendPacked(PackedFrame frame, const std::optional<Footprint>& footprint,
                      const std::optional<std::array<double, 3>>& skyDifference = std::nullopt,
                      const std::optional<std::array<double, 3>>& skyScale = std::nullopt,
                      const std::optional<std::array<double, 3>>& skyNoise = std::nullopt);
    /// Samples per pixel in frame `index`'s band views: 1 for a frame kept as
    /// its one channel, else 3 (red, green, blue).
    int samplesPerPixel(std::int64_t index) const { return samplesPerPixel_[static_cast<std::size_t>(index)]; }
    /// Bytes of samples the store holds in memory (a borrowed frame counts too).
    std::int64_t memoryBytes() const { return memoryBytes_; }
    /// The mean bytes of the frames the store packed; absent before the first.
    std::optional<std::int64_t> meanPackedFrameBytes() const;
    /// Whether a memory store holds packed frames: their rows are read one at
    /// a time with `row` rather than in bands.
    bool readsRows() const { return packedCount_ > 0; }
    /// Row `row` of frame `index` (`samplesPerPixel` samples per pixel): where
    /// it lies for a borrowed frame, else unpacked into `scratch` (room for
    /// width × 3 floats). A memory store only.
    const float* row(std::int64_t index, std::int64_t row, float* scratch) const;

    /// A memory store reads the samples of `frame` where they are, without a
    /// copy: the frame must outlive the store and stay unchanged. Its sky
    /// values are neutral. Throws `PreconditionError` for a disk store or a
    /// frame of another size.
    void appendBorrowed(const ImageBuffer& frame, const std::optional<Footprint>& footprint = std::nullopt);
    /// As `appendBorrowed`, for a grey frame held as its one channel `plane`
    /// (width × height samples), read as `appendGrey` keeps one.
    void appendBorrowedGrey(std::span<const float> plane, const std::optional<Footprint>& footprint = std::nullopt);
    /// How many rows a caller should read per band.
    std::int64_t bandRows() const;

    /// Calls `body` with one read-only view per frame (index order) of its
    /// samples of rows [r0, r1) (`samplesPerPixel` each); excluded frames get
    /// an empty view. Disk views
    /// live in a shared scratch area, valid only during the call. Throws
    /// `AlignedFramesError` when a frame file cannot be opened or read.
    template <class Body>
    decltype(auto) withBand(std::int64_t r0, std::int64_t r1, Body&& body) {
        const std::vector<std::span<const float>>& views = bandViews(r0, r1);
        return std::forward<Body>(body)(std::span<const std::span<const float>>(views));
    }

    /// Per-frame normalisation, 3 values per frame (index frame × 3 + channel):
    /// the stacker uses (sample − offset) × gain, weighted by the weight.
    std::vector<double> skyOffsets() const;
    std::vector<double> skyGains() const;
    std::vector<double> skyWeights() const;

    /// Deletes the cache folders in `directory` left by processes that no longer
    /// run and returns them. Only real folders (not links) owned by this user,
    /// whose whole name is "velnor-aligned-<pid>-<UUID>", whose process is gone
    /// and whose lock can be taken are touched. Never fails.
    static std::vector<std::filesystem::path> removeStaleCaches(const std::filesystem::path& directory);

private:
    friend struct Stacker;
    struct Normalization {
        std::vector<double> offsets, gains, weights;
    };
    Normalization normalization() const;
    void record(const std::optional<Footprint>& footprint, const std::optional<std::array<double, 3>>& skyDifference,
                const std::optional<std::array<double, 3>>& skyScale,
                const std::optional<std::array<double, 3>>& skyNoise, int samplesPerPixel);
    const std::vector<std::span<const float>>& bandViews(std::int64_t r0, std::int64_t r1);
    float* scratchBuffer(std::int64_t rows);

    std::int64_t width_;
    std::int64_t height_;
    std::optional<std::filesystem::path> cacheDirectory_;
    std::vector<std::optional<Footprint>> footprints_;
    std::vector<std::array<double, 3>> skyDifferences_;
    std::vector<std::array<double, 3>> skyScales_;
    std::vector<std::array<double, 3>> skyNoises_;
    std::set<std::int64_t> excluded_;
    std::int64_t samplesPerRow_;
    std::int64_t frameBytes_;
    std::vector<const float*> memoryFrames_;
    // One entry per frame of a memory store: a packed frame or a borrowed one.
    std::vector<std::unique_ptr<PackedFrame>> packedFrames_;
    std::int64_t packedCount_ = 0;
    std::int64_t packedBytes_ = 0;
    std::vector<std::uint8_t> samplesPerPixel_;
    std::int64_t memoryBytes_ = 0;
    std::vector<std::filesystem::path> files_;
    std::unique_ptr<float[]> scratch_;
    std::int64_t scratchRows_ = 0;
    std::vector<std::span<const float>> views_;
    int lockDescriptor_ = -1;
};

}  // namespace velnor
