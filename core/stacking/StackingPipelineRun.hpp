#pragma once
// The working state of one stacking run, shared by the stage files of the
// pipeline. Internal to the stacking pipeline; only the tests of its
// reckonings include it besides.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/PixelSize.hpp"
#include "core/image/StackCanvas.hpp"
#include "core/stacking/StackingPipeline.hpp"
#include "core/stars/StarTrails.hpp"
#include "core/util/LargePages.hpp"

namespace velnor {

struct StackingPipeline::Run {
    Run(const StackingPipeline& pipeline, const std::vector<std::filesystem::path>& inputs,
        const CancellationToken& cancellation);

    const StackingPipeline& pipeline;
    const std::vector<std::filesystem::path>& inputs;
    const CancellationToken& cancellation;
    /// Number of inputs.
    std::int64_t count = 0;
    /// Frames prepared ahead of the consumer in both passes.
    int lanes = 1;

    // ---- stages 1 to 7 ----
    /// The size most lights' headers give; none when no header tells one.
    std::optional<PixelSize> commonLightSize;
    /// Lights of another size than most lights', by index, with their size:
    /// never decoded, they stay out of the gate's medians and the stack.
    std::map<std::int64_t, PixelSize> refusedBySize;
    std::optional<ImageLoader> frameLoader;
    /// The first pass's blocks, kept for the second.
    std::optional<BlocksKeptBetweenPasses> blocksBetweenPasses;
    /// The last frame's blocks, kept from the second pass for the stack's master and counts.
    std::optional<BlocksKeptBetweenPasses> blocksForStack;
    bool usesFlatFromLights = false;
    std::vector<SyntheticFlat::Grid> flatGrids;
    std::vector<FrameQuality> quality;
    /// Per input: its size as the first pass loaded it, before the crop.
    std::vector<PixelSize> loadedSizes;
    std::vector<std::vector<Star>> stars;
    /// Per input: the trails found among its detections, whose pieces are left
    /// out of its star list and star count.
    std::vector<std::vector<StarTrail>> trails;
    std::optional<QualityGate::SetMedians> medians;
    std::map<std::string, std::vector<QualityFlag>> autoExcluded;
    std::map<std::string, std::vector<QualityFlag>> flaggedKept;
    std::set<std::int64_t> exclusion;
    std::optional<SyntheticFlat::Summary> flatSummary;
    std::int64_t reference = 0;

    // ---- stages 8 and 9 ----
    std::map<std::int64_t, Aligner::Estimate> estimates;

    // ---- stages 10 to 12 ----
    StackCanvas canvas;
    SimilarityTransform referenceTransform;
    AlignedFrames::Footprint referenceFootprint;
    /// Made alongside the second pass's first frames, and freed once the store has it.
    ImageBuffer referenceCanvas;
    /// The reference canvas's one channel, when the grey frames of a memory
    /// store are kept as planes and the reference is grey; it is then the
    /// frame the store takes.
    Samples referencePlane;
    std::unique_ptr<AlignedFrames> store;
    /// The reference is a mono FITS frame read without camera RAW masters: the
    /// night's sky values have no colour channel to name.
    bool monoSky = false;
    std::vector<std::int64_t> storedOrder;
    std::vector<double> greenScales;
    std::int64_t completion = 0;
    std::int64_t noStructure = 0;
    std::vector<std::string> skipped;
    std::map<std::string, std::int64_t> inliers;

    // ---- stages ----
    void prepare();                 // 1, 2
    /// Before the first pass: the lights of another size than the first's.
    void gateSizes();
    void firstPass();               // 3
    void qualityGate();             // 4
    void judge();                   // 5
    void fitFlatFromLights();       // 6
    void chooseReference();         // 7
    void matchStarPatterns();       // 8
    void learnNightHotPixels();     // 9
    void placeReference();          // 10
    /// The reference canvas first in the store, once it is made.
    void storeReference();
    void openStore();               // 11
    void secondPass();              // 12
    void judgeLight();              // 13
    Result stackAndReport();        // 14, 15

    // ---- helpers ----
    void say(std::string_view line) const;
    void send(const Progress& event) const;
    /// The log line of a run that ran out of memory: how many frames it
    /// prepared at a time and where it kept the aligned frames.
    std::string memoryTried() const;
    std::string path(std::int64_t index) const { return inputs[static_cast<std::size_t>(index)].string(); }
    std::string name(std::int64_t index) const { return inputs[static_cast<std::size_t>(index)].filename().string(); }
    /// The log line of a light refused for its size.
    std::string sizeRefusal(std::int64_t index) const;
    /// Path → quality-list entry, a later duplicate path replacing an earlier
    /// one; lights refused for their size were never measured and are not listed.
    std::map<std::string, FrameQuality> qualityByPath() const;
};

/// The FITS test of the run: a regular file whose first six bytes are
/// "SIMPLE". Anything that cannot be opened or read (or is no regular file,
/// which could block a read) is not FITS.
bool isFITSInput(const std::filesystem::path& url);

/// Memory a lane holds for a frame while it is loaded and calibrated (the
/// file's samples, the mosaic and the colour frame) or while it is warped (the
/// loaded frame and its copy on the canvas), per pixel of the frame.
inline constexpr std::int64_t laneBytesPerPixel = 32;

/// As `laneBytesPerPixel` for a mono FITS frame going through as its one
/// plane: the file's samples (at most four bytes) and the plane they are read
/// into, and then the plane and its copy on the canvas. Calibration works
/// on the plane in place, and the file's samples are gone before the warp.
inline constexpr std::int64_t greyLaneBytesPerPixel = 8;

using LargePages::giveBackFreedHeap;

/// Frames prepared at once in either pass: one per usable core, as many as
/// the memory this process may use allows for frames of the first input's
/// size.
int frameLanesFor(const std::vector<std::filesystem::path>& inputs);

}  // namespace velnor
