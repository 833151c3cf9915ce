#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stacking/Calibration.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/stacking/MasterGeometry.hpp"
#include "core/stacking/NightHotPixels.hpp"
#include "core/stacking/RGBCalibration.hpp"
#include "core/stacking/Stacker.hpp"
#include "core/stacking/SyntheticFlat.hpp"
#include "core/stars/AlignedFrames.hpp"
#include "core/stars/Aligner.hpp"
#include "core/stars/FrameQuality.hpp"
#include "core/stars/QualityFlag.hpp"
#include "core/stars/QualityGate.hpp"
#include "core/stars/Star.hpp"
#include "core/stars/StarDetector.hpp"

namespace velnor {

/// Why a stacking run failed on its own account (loading, store and stacker
/// errors pass through unchanged). `what()` is the sentence shown to the user.
class PipelineError : public Error {
public:
    enum class Kind { cropOutOfBounds, noFrameAligned };

    /// "Crop out of bounds: " followed by `detail`, which reads
    /// "<x>,<y>,<w>,<h> does not fit frame <W>x<H>".
    static PipelineError cropOutOfBounds(std::string detail);
    /// "No frame could be aligned to the reference (<n> stars found in it); nothing to stack".
    static PipelineError noFrameAligned(std::int64_t referenceStars);

    Kind kind() const { return kind_; }
    /// The text carried by `cropOutOfBounds`; empty otherwise.
    const std::string& detail() const { return detail_; }
    /// The star count carried by `noFrameAligned`; 0 otherwise.
    std::int64_t referenceStars() const { return referenceStars_; }

private:
    PipelineError(Kind kind, const std::string& message, std::string detail, std::int64_t referenceStars);
    Kind kind_;
    std::string detail_;
    std::int64_t referenceStars_ = 0;
};

/// One stacking run's settings and the run itself: a night's light frames
/// become one sigma-clipped linear master and a report of what happened to
/// every frame. Copying the value copies the settings; `run` changes none of
/// them, so one value can be run again.
///
/// The run makes two passes over the lights. The first loads, detects and
/// measures every frame and keeps only its stars and measurements; the
/// quality gate, the reference choice and the star-pattern matching work on
/// those. The second loads every usable frame again, warps it onto the stack
/// canvas, matches its sky to the reference and puts it in the aligned-frame
/// store, from which the stacker makes the master.
struct StackingPipeline {
    /// The first pass's verdict on the set, sent once before alignment.
    struct Judgement {
        /// Every input's first-pass measurement, by path.
        std::map<std::string, FrameQuality> quality;
        /// Set medians over all inputs.
        std::optional<QualityGate::SetMedians> medians;
        /// Frames the quality gate leaves out, with their flags.
        std::map<std::string, std::vector<QualityFlag>> autoExcluded;
        /// Frames flagged but still stacked, with their flags.
        std::map<std::string, std::vector<QualityFlag>> flaggedKept;

        Judgement() = default;
        Judgement(std::map<std::string, FrameQuality> quality, std::optional<QualityGate::SetMedians> medians,
                  std::map<std::string, std::vector<QualityFlag>> autoExcluded,
                  std::map<std::string, std::vector<QualityFlag>> flaggedKept)
            : quality(std::move(quality)), medians(std::move(medians)), autoExcluded(std::move(autoExcluded)),
              flaggedKept(std::move(flaggedKept)) {}

        bool operator==(const Judgement&) const = default;
    };

    /// A progress event of a run. Only the fields of the event's kind carry
    /// values; the others keep their defaults, so equality compares events.
    struct Progress {
        enum class Kind {
            /// First pass: `completed` frames of `total` inputs measured.
            detecting,
            /// Second pass: `completed` frames of `total` inputs dealt with (the reference counts as the first).
            aligning,
            /// The stacker starts on `frames` frames.
            stacking,
            /// Input number `frame` (input index + 1) is not stacked; `flags` left it out (empty: no alignment).
            leftOut,
            /// The quality verdict of the first pass.
            judged,
        };

        Kind kind = Kind::detecting;
        std::int64_t completed = 0;
        std::int64_t total = 0;
        std::int64_t frames = 0;
        std::int64_t frame = 0;
        std::vector<QualityFlag> flags;
        std::optional<Judgement> judgement;

        static Progress detecting(std::int64_t completed, std::int64_t total);
        static Progress aligning(std::int64_t completed, std::int64_t total);
        static Progress stacking(std::int64_t frames);
        static Progress leftOut(std::int64_t frame, std::vector<QualityFlag> flags);
        static Progress judged(Judgement judgement);

        bool operator==(const Progress&) const = default;
    };

    /// What a run did with every frame.
    struct Report {
        /// Frames stacked (the reference among them).
        std::int64_t aligned = 0;
        /// Paths of the frames that failed to align, in the order they were met.
        std::vector<std::string> skipped;
        /// Star count of the reference frame.
        std::int64_t referenceStars = 0;
        /// For every stored frame besides the reference: matching stars of its star-pattern match.
        std::map<std::string, std::int64_t> inliers;
        /// Every input's measurement, with `light` and `fieldMove` as the second pass found them.
        std::map<std::string, FrameQuality> quality;
        /// Set medians over all inputs (first pass).
        std::optional<QualityGate::SetMedians> qualityMedians;
        /// Frames left out by quality or dimness, with the reasons.
        std::map<std::string, std::vector<QualityFlag>> autoExcluded;
        /// Frames flagged but stacked because fewer than two would have remained.
        std::map<std::string, std::vector<QualityFlag>> flaggedKept;
        /// The flat from lights that was divided out, when one was.
        std::optional<SyntheticFlat::Summary> syntheticFlat;
        /// Reference path and master origin (canvas origin plus auto-crop offset); a run always fills it.
        std::optional<MasterGeometry> geometry;
        /// Size of the stack canvas before any auto-crop.
        std::int64_t frameWidth = 0;
        std::int64_t frameHeight = 0;

        /// The first-pass view of the report's verdicts.
        Judgement judgement() const { return Judgement(quality, qualityMedians, autoExcluded, flaggedKept); }
    };

    /// What `run` returns.
    struct Result {
        ImageBuffer master;
        Report report;
    };

    using Log = std::function<void(std::string_view)>;
    using ProgressHandler = std::function<void(const Progress&)>;
    using FrameDetected = std::function<void(const std::filesystem::path&, const ImageBuffer&, const std::vector<Star>&)>;
    using FrameAligned = std::function<void(const ImageBuffer&, const AlignedFrames::Footprint&)>;

    /// Star finder of the first pass.
    StarDetector detector;
    /// Star-pattern matcher and warper.
    Aligner aligner;
    /// Sigma-clip settings.
    Stacker stacker;
    /// Masters of FITS mosaic frames, applied at load.
    std::optional<CalibrationSet> calibration;
    /// Masters of camera RAW frames, applied at load.
    std::optional<RGBCalibration> rgbCalibration;
    /// Rectangle in frame pixels cut out of every light before detection.
    std::optional<CropRect> crop;
    /// When present, the canvas is planned by drift trimming and the master is
    /// cut to the region that at least this share of the stacked frames covers.
    std::optional<double> autoCropCoverage;
    /// Whether the quality gate and the dim test may leave frames out.
    bool autoExcludeByQuality = true;
    /// Derive a flat from the lights when no real flat is given (camera RAW sets only).
    bool flatFromLights = false;
    /// Factors of the quality gate and of the dim test.
    QualityGate::Thresholds qualityThresholds;
    /// Paths of frames that the quality gate and the dim test never leave out.
    std::set<std::string> qualityExempt;
    /// Parent folder of an on-disk aligned-frame store (default: the temporary folder).
    std::filesystem::path cacheDirectory;
    /// Largest total size in bytes of aligned frames kept in memory.
    std::int64_t inMemoryFrameBudgetBytes;
    /// One line per message; called on the running thread.
    Log log;
    /// The run's progress events; called on the running thread.
    ProgressHandler progress;
    /// Every first-pass frame (after the crop) with its stars, in input order.
    FrameDetected frameDetected;
    /// Every stored frame on the canvas with its footprint: the reference first, then in input order.
    FrameAligned frameAligned;

    /// Every argument is required; `flatFromLights` starts false, `cacheDirectory`
    /// at the temporary folder and the budget at `AlignedFrames::defaultBudgetBytes()`.
    StackingPipeline(StarDetector detector, Aligner aligner, Stacker stacker, std::optional<CalibrationSet> calibration,
                     std::optional<RGBCalibration> rgbCalibration, std::optional<CropRect> crop,
                     std::optional<double> autoCropCoverage, bool autoExcludeByQuality,
                     QualityGate::Thresholds qualityThresholds, std::set<std::string> qualityExempt, Log log,
                     ProgressHandler progress, FrameDetected frameDetected, FrameAligned frameAligned);

    /// Stacks the light frames (at least two, a precondition) into one linear
    /// master. Synchronous: every callback runs on the calling thread. Everything
    /// the run builds (loaders, lists, the aligned-frame store and its cache
    /// folder) is released when it returns or fails. Throws `CancellationError`,
    /// `PipelineError`, the loader's errors, `AlignedFramesError`,
    /// `std::filesystem::filesystem_error` (cache folder or frame file) and the
    /// errors of the night hot-pixel learning; nothing partial is returned.
    Result run(const std::vector<std::filesystem::path>& inputs, const CancellationToken& cancellation) const;

    /// The reference choice: among the indices not excluded, the lowest one with
    /// the largest star count; nothing when every index is excluded.
    static std::optional<std::int64_t> referenceIndex(std::span<const std::int64_t> starCounts,
                                                      const std::set<std::int64_t>& excluded);

    /// The frame cut to the crop (absent: the frame itself). Throws
    /// `PipelineError::cropOutOfBounds` when the crop does not fit the frame.
    static ImageBuffer cropped(ImageBuffer frame, const std::optional<CropRect>& crop);

    /// The log line on the exposure gains matched before rejection: the
    /// smallest and largest gain of the green channel, and how many frames had
    /// no structure to match and kept a gain of 1 ("1 frame", "2 frames"); a
    /// mono night's line names no channel.
    static std::string gainsLine(double low, double high, std::int64_t withoutStructure, bool mono);
    /// The flags in words, as the log gives them: "soft, few stars, odd sky level".
    static std::string flagWords(const std::vector<QualityFlag>& flags);
    /// Bytes as the log gives them: whole MB below a GB ("147 MB"), else GB to a tenth ("2.4 GB").
    static std::string heldText(std::int64_t bytes);

private:
    struct Run;
    friend struct Run;

    /// One copy of the loader with its own context per prefetch lane.
    static std::vector<ImageLoader> loaderPerSlot(const ImageLoader& loader, int lanes);

    /// The night's hot pixels, learned from FITS frames at well-separated sky
    /// positions; nothing for camera RAW sets or too little sky motion.
    std::optional<NightHotPixels> learnHotPixels(const std::vector<std::filesystem::path>& inputs,
                                                 std::int64_t reference,
                                                 const std::map<std::int64_t, SimilarityTransform>& transforms,
                                                 const CancellationToken& cancellation) const;
};

}  // namespace velnor
