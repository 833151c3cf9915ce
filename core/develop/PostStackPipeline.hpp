#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/develop/PostStackStatistics.hpp"
#include "core/develop/Recipe.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkyBoxGrid.hpp"
#include "core/gradient/SkyFitChange.hpp"
#include "core/gradient/SkyFrames.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"
#include "core/stretch/PostStackError.hpp"
#include "core/stretch/StretchEvaluation.hpp"
#include "core/stretch/StretchSolution.hpp"
#include "core/tools/ToolSelection.hpp"

namespace velnor {

/// Develops a linear master into layers and then into finished pictures,
/// following a `Recipe`. The value carries what stays the same during one
/// development (the outside-tool choices, the log sink and the cancellation
/// check) and offers the development as separate stages; no stage keeps state
/// between calls, and a copy of the pipeline behaves the same.
///
/// Positions and rectangles handled by the stages (the recipe's crop, the tool
/// region, the layers' region) are pixels of the master after `prepare` turned
/// it by the recipe's rotation.
///
/// Every stage first asks `shouldCancel` (when set) and throws
/// `CancellationError` before any work when it answers true; errors of the
/// components a stage calls pass through unchanged.
struct PostStackPipeline {
    /// Receives one message line per call; may be called from any thread.
    using Log = std::function<void(std::string_view)>;
    /// Answers true when the development is cancelled; must be thread-safe.
    using ShouldCancel = std::function<bool()>;
    /// The measured stretch statistics of a set of layers.
    using Statistics = PostStackStatistics;
    /// Star cosmetics run on a display-referred picture in place; may throw.
    using StarCosmetics = std::function<void(std::vector<float>&)>;

    /// The steps reported while layers are built.
    enum class LayerStep { sharpening, separatingStars, denoising, repairingStarSites, definingStars };
    /// Called synchronously once when a step begins, before its work; an empty
    /// callable ignores the steps.
    using StepCallback = std::function<void(LayerStep)>;

    /// The outside tool a layer was made with: the engine's raw value ("sxt",
    /// "starnet2", "nxt", "deepsnr") and the explicit program path, absent when
    /// the program is looked up.
    struct ToolIdentity {
        std::string engine;
        std::optional<std::string> path;

        bool operator==(const ToolIdentity&) const = default;
    };

    /// Pixels the tool region grows the crop by on every side.
    static constexpr std::int64_t toolMarginPixels = 64;

    /// The layers the layer stages produce and rendering stretches.
    /// Invariant: `base`, `stars` (when present) and `statsSource` have one
    /// size, which is the region's size when `region` is present.
    struct Layers {
        /// The starless layer when stars were separated, otherwise the whole picture.
        ImageBuffer base;
        /// The star layer; present only when stars were separated.
        std::optional<ImageBuffer> stars;
        /// The picture the stretch statistics and the star positions are measured on.
        ImageBuffer statsSource;
        /// The rectangle of the turned master the layers cover; absent: all of it.
        std::optional<CropRect> region;

        Layers(ImageBuffer base, std::optional<ImageBuffer> stars, ImageBuffer statsSource,
               std::optional<CropRect> region = std::nullopt)
            : base(std::move(base)), stars(std::move(stars)), statsSource(std::move(statsSource)),
              region(std::move(region)) {}

        /// Whether these layers can serve `crop` by a call of `crop`:
        /// `PostStackPipeline::region(region, crop)`.
        bool covers(const std::optional<CropRect>& crop) const;

        /// The non-owning view the stretch statistics read. Valid while the layers live.
        StretchLayers stretchLayers() const { return StretchLayers{base, statsSource, stars.has_value()}; }

        bool operator==(const Layers&) const = default;
    };

    /// A picture rendered for files: display-referred interleaved RGB floats of
    /// `width` × `height` pixels. `starless` and `stars` are both present exactly
    /// when the layers carried a star layer.
    struct Rendered {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::vector<float> combined;
        std::optional<std::vector<float>> starless;
        std::optional<std::vector<float>> stars;

        bool operator==(const Rendered&) const = default;
    };

    /// The shared composition of previews and renders.
    struct Composition {
        /// The finished picture.
        std::vector<float> combined;
        /// The stretched starless layer after chroma smoothing and palette, before
        /// floor lift and highlight bounding; present exactly when a star layer was given.
        std::optional<std::vector<float>> starlessLayer;
        /// The stretched star light after magenta removal, unbounded; present
        /// exactly when a star layer was given.
        std::optional<std::vector<float>> starLayer;

        bool operator==(const Composition&) const = default;
    };

    /// Explicit path of the RC-Astro program; absent: the program is looked up.
    std::optional<std::string> starlessToolPath;
    /// Engines, explicit free-program paths and licence acceptances.
    ToolSelection tools;
    /// Message sink; an empty callable drops the messages.
    Log log;
    /// Cancellation check; an empty callable means never cancelled.
    ShouldCancel shouldCancel;

    PostStackPipeline(std::optional<std::string> starlessToolPath, ToolSelection tools, Log log,
                      ShouldCancel shouldCancel = {});

    /// The token lower components poll: asks `shouldCancel`, or never cancels.
    CancellationToken cancellationToken() const;

    // ---- Frame, tool region and crop ----

    /// The master turned by `recipe.rotation`. `upright` hands the same pixels
    /// back (pass an rvalue to avoid any copy). Throws `PostStackError`
    /// (`invalidCrop`, with the turned size) when the recipe's crop does not fit
    /// the turned master, or `CancellationError`.
    ImageBuffer prepare(ImageBuffer master, const Recipe& recipe) const;

    /// The tool region: the crop grown by `toolMarginPixels` on every side and
    /// clamped to the picture; no crop gives the whole picture. Throws
    /// `PostStackError` (`invalidCrop`) when the crop does not fit
    /// `width` × `height`. Never overflows, however large the crop's numbers.
    static CropRect buildRegion(const std::optional<CropRect>& crop, std::int64_t width, std::int64_t height);

    /// `buildRegion`, absent when it is the whole picture.
    static std::optional<CropRect> layersRegion(const std::optional<CropRect>& crop, std::int64_t width,
                                                std::int64_t height);

    /// Whether layers covering `region` (absent: the whole picture) can serve
    /// `covers` (absent: the whole picture).
    static bool region(const std::optional<CropRect>& region, const std::optional<CropRect>& covers);

    /// The input of the outside tools: the tool region's pixels and the region,
    /// or the same image (no copy for an rvalue) and no region when the region is
    /// the whole picture. Throws `PostStackError` (`invalidCrop`) or `CancellationError`.
    std::pair<ImageBuffer, std::optional<CropRect>> toolInput(ImageBuffer image, const Recipe& recipe) const;

    /// The layers cut to `recipe.crop` (unchanged without a crop), with `region`
    /// set to the crop; logs "Cropped WxH at (X,Y)". Throws `PostStackError`
    /// (`invalidCrop`, with the layers' size) when the crop does not lie inside
    /// the layers, or `CancellationError`.
    Layers crop(Layers layers, const Recipe& recipe) const;

    // ---- Sky frames ----

    /// The gradient remover of the sky stages: 96-pixel boxes, clip sigma 1.5,
    /// 4 iterations, degree 2, per-channel colour, colour cast levelled,
    /// boundary corrected, polynomial surface, structure masked as asked.
    static GradientRemover skyRemover(bool masksStructure);

    /// The recipe's own gradient removal on the turned master: the image
    /// unchanged and no report when `recipe.removeGradient` is off, otherwise the
    /// fitted picture and its sample report (samples in turned-master pixels,
    /// `boxes` measured here when absent). `luminance` is the image's
    /// (`ImageBuffer::luminance`) when the caller has it, else empty and
    /// measured here as needed. Logs through `log`. Throws `CancellationError`.
    std::pair<ImageBuffer, std::optional<GradientRemover::SampleReport>> backgroundReporting(
        const ImageBuffer& image, const Recipe& recipe, const std::optional<SkyBoxGrid>& boxes,
        std::span<const float> luminance = {}) const;

    /// `backgroundReporting` with the boxes measured here; the report is dropped.
    ImageBuffer background(const ImageBuffer& image, const Recipe& recipe) const;

    /// The tool picture (always the automatic sky fit), the sky boxes, the own
    /// picture (only when the recipe does not fit the sky automatically) and the
    /// report of the recipe's own fit. `kept` may only hold the `tools` and
    /// `boxes` of an earlier call for the same turned master; they are reused and
    /// only the own fit runs. The automatic fit made for the tool picture writes
    /// nothing to the log. Throws `CancellationError`.
    SkyFrames skyFrames(const ImageBuffer& image, const Recipe& recipe, const std::optional<SkyFrames>& kept) const;

    // ---- Layer building with outside tools and repairs ----

    /// The star-removal tool: ("sxt", `starlessToolPath`) or ("starnet2", `tools.starNet2Path`).
    ToolIdentity starRemovalTool() const;
    /// The denoise tool: ("nxt", `starlessToolPath`) or ("deepsnr", `tools.deepSNRPath`).
    ToolIdentity denoiseTool() const;
    /// Whether the recipe's ring repair or dark-fill lift runs: one of them is on
    /// and the stars are removed by StarXTerminator.
    bool repairsStarSites(const Recipe& recipe) const;
    /// Whether the recipe runs an outside tool on the tool input: sharpening,
    /// star separation or denoising. Without one, the layers are the picture
    /// of the recipe's own sky fit as it stands.
    static bool usesOutsideTools(const Recipe& recipe);

    /// The whole road from tool input to layers (without a region): sharpening,
    /// star separation, denoising of the starless layer (or of the picture),
    /// star-site repairs and star definition, as the recipe asks, with the sky
    /// fit change applied. Outside runs share one private work folder
    /// ("velnor-sxt-<UUID>" in the temporary folder), created here with mode
    /// 0700 and removed when the call ends, whether it succeeds or fails; no
    /// folder is made when no outside tool is needed. Throws `CancellationError`
    /// or the errors of the tools and repairs.
    Layers separateLayers(ImageBuffer toolInput, const std::optional<SkyFitChange>& change, const Recipe& recipe,
                          const StepCallback& step = {}) const;

    /// BlurXTerminator on the picture scaled to a peak of 1, scaled back; a
    /// picture without a positive value comes back unchanged (the program must
    /// still be found). Throws `StarSeparationError`, `CancellationError` or the
    /// runner's errors.
    ImageBuffer sharpen(const ImageBuffer& image, double amount, const std::filesystem::path& workDir) const;

    /// (starless, stars) by the chosen star-removal engine; the StarXTerminator
    /// result is tile-repaired, and the star layer is the non-negative part of
    /// picture − starless.
    std::pair<ImageBuffer, ImageBuffer> separate(const ImageBuffer& image, const std::filesystem::path& workDir) const;

    /// The picture denoised by the chosen engine at `strength` (DeepSNR's output
    /// is blended with the input by the strength).
    ImageBuffer denoise(const ImageBuffer& image, double strength, const std::filesystem::path& workDir) const;

    /// Layers of separated stars: the sky fit change on the starless layer, the
    /// star-site repairs (StarXTerminator only) and star definition (skipped when
    /// the recipe sharpens). The statistics source is the change's picture, else
    /// `statsSource`, else `master`.
    Layers repairedLayers(ImageBuffer starless, ImageBuffer stars, const ImageBuffer& master,
                          const std::optional<ImageBuffer>& statsSource, const std::optional<SkyFitChange>& change,
                          const Recipe& recipe, const StepCallback& step = {}) const;

    /// Layers without separated stars: base is the picture moved onto the own sky
    /// fit; the statistics come from the unsharpened input (or the change's
    /// picture) only when the recipe sharpens, else from base.
    static Layers wholeLayers(ImageBuffer picture, const ImageBuffer& input, const std::optional<SkyFitChange>& change,
                              const Recipe& recipe);

    // ---- Development run ----

    /// Develops a linear master (not turned) into the file `outURL` in one call:
    /// turn, sky frames, tool input, sky fit change, layers, crop, the automatic
    /// tone when `autoTone` is true, render, write. Without outside tools only
    /// the recipe's own sky fit is made (the automatic one would feed no tool).
    /// Returns the recipe used for rendering (the given one without
    /// `autoTone`). Nothing is written when a
    /// stage fails or the run is cancelled before writing. Throws
    /// `CancellationError`, `PostStackError` or any error of the stages and tools.
    Recipe run(ImageBuffer master, const Recipe& recipe, const std::filesystem::path& outURL, bool autoTone) const;

    /// A development run's picture before it is written, and the recipe used.
    struct Developed {
        Rendered rendered;
        Recipe used;
    };
    /// `run` up to, not including, the writing: nothing is written. Throws as `run`.
    Developed develop(ImageBuffer master, const Recipe& recipe, bool autoTone) const;

    /// The recipe with the automatic sky target (the stretch family's default)
    /// and the black level read off a neutral probe render of the built, cropped
    /// layers; every other field is kept. Throws the errors of `render`.
    Recipe autoTone(const Layers& layers, const Recipe& recipe) const;

    // ---- Rendering and composition ----

    /// Renders the layers at full resolution for files: measures the statistics,
    /// stretches with the exact curve on all cores, runs defringe and dehalo on
    /// stars detected on `statsSource`, and prepares the starless and star
    /// pictures when a star layer is present. Throws `CancellationError`,
    /// `PostStackError` (`statisticsMissing`, `flatSolveFailed`).
    Rendered render(const Layers& layers, const Recipe& recipe) const;

    /// The composition for previews from statistics the caller holds. `stars`
    /// null means no star layer; `smoothRadius` counts when 1 or more (pixels of
    /// `base`). Throws `PostStackError` (`statisticsMissing`) or whatever
    /// `starCosmetics` throws; the inputs are never changed. `cancellation` is
    /// polled between the row chunks of the stretches and between the steps; a
    /// cancelled composition throws `CancellationError`.
    static Composition compose(const ImageBuffer& base, const ImageBuffer* stars, const Recipe& recipe,
                               const Statistics& statistics, std::int64_t smoothRadius,
                               const StretchEvaluation& evaluation, const StarCosmetics& starCosmetics = {},
                               const CancellationToken& cancellation = CancellationToken::none);

    // ---- Writing ----

    /// Writes a rendered picture; the extension of `url` (compared in lower case)
    /// chooses the format: "psd" a layered 16-bit document (needs both star
    /// pictures), "jpg"/"jpeg" an 8-bit JPEG at quality 0.9, "png" a 16-bit PNG,
    /// anything else a 16-bit TIFF, followed by "<name>.starless.tiff" and
    /// "<name>.stars.tiff" when both star pictures are present. Every file is
    /// tagged sRGB and written under a temporary name renamed into place.
    /// Returns the paths written, in order. Throws `PostStackError`
    /// (`psdRequiresStarLayers`, before any file is touched), `TIFFWriteError` or
    /// the PSD writer's errors; files written before a failure stay.
    std::vector<std::filesystem::path> write(const Rendered& rendered, const std::filesystem::path& url) const;

    /// The side files of a TIFF with star layers: `url` without its last
    /// extension followed by ".starless.tiff" and ".stars.tiff".
    static std::pair<std::filesystem::path, std::filesystem::path> sideFiles(const std::filesystem::path& url);

private:
    void checkCancellation() const;
    void emit(std::string_view line) const;
};

}  // namespace velnor
