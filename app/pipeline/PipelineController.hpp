#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QImage>

#include "app/ground/PixelRect.hpp"
#include "app/pipeline/ChainEpoch.hpp"
#include "app/pipeline/ChainStage.hpp"
#include "app/pipeline/ComputeScheduler.hpp"
#include "app/pipeline/EventStream.hpp"
#include "app/pipeline/MetalPreviewRenderer.hpp"
#include "app/pipeline/PipelineConfiguration.hpp"
#include "app/pipeline/SerialExecutor.hpp"
#include "core/Error.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/develop/Recipe.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/SkyBoxGrid.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/image/ImageBuffer.hpp"
#include "core/image/QuarterTurn.hpp"

namespace velnor::app {

/// A render, export, black-level tool or master load found nothing to work on
/// yet. Callers drop it without a message.
class PipelineNotReady : public Error {
public:
    PipelineNotReady() : Error("the picture is being processed, try again when it is done") {}
};

/// The stages an export reports, in order.
enum class ExportStage {
    /// The picture is being rendered.
    rendering,
    /// The files are being written.
    writing,
};

/// The single owner of the opened master and of everything derived from it:
/// the master and its file, the cached outputs of every building step, the
/// built layers and the published preview.
///
/// The state lives on one serial executor: every operation is a coroutine that
/// runs there one at a time between its awaits, while the heavy work runs on
/// the compute lanes. Calls return a handle at once and never block; the three
/// `cancel…` calls may come from any thread. Destroying the controller stops
/// its runs at their next check; the work still under way finishes on its
/// lanes without touching anything freed.
class PipelineController {
public:
    using ImagePtr = std::shared_ptr<const ImageBuffer>;
    using LayersPtr = std::shared_ptr<const PostStackPipeline::Layers>;

    // ---- Stale work ----

    /// The epoch's value when some work started; the work is stale for good
    /// once the epoch has moved on.
    struct Generation {
        std::shared_ptr<ChainEpoch> epoch;
        std::int64_t value = 0;

        /// Whether the epoch still holds `value`.
        bool isCurrent() const { return epoch->current() == value; }
        /// True once the epoch has moved past `value`.
        CancellationToken cancellation() const {
            return CancellationToken([epoch = epoch, value = value] { return epoch->current() != value; });
        }
    };

    // ---- Events ----

    /// What a build or view run reports. Every stream ends with exactly one
    /// `Done`, `Failed` or `Cancelled`.
    struct Event {
        /// The run entered this stage.
        struct Stage {
            ChainStage stage;
            bool operator==(const Stage&) const = default;
        };
        /// One line of the developer's steps or the outside tools.
        struct Log {
            std::string line;
            bool operator==(const Log&) const = default;
        };
        /// The sample-box report of the sky fit just made, when it produced one.
        struct SkySamples {
            std::optional<GradientRemover::SampleReport> report;
            bool operator==(const SkySamples&) const = default;
        };
        /// A preview was published for this recipe.
        struct Done {
            Recipe recipe;
            bool operator==(const Done&) const = default;
        };
        /// The run stopped on an error: the sentence shown, and whether the
        /// RC-Astro program could not be found.
        struct Failed {
            std::string sentence;
            bool toolMissing = false;
            bool operator==(const Failed&) const = default;
        };
        /// A newer run replaced this one, it was cancelled, or nobody listens.
        struct Cancelled {
            bool operator==(const Cancelled&) const = default;
        };

        std::variant<Stage, Log, SkySamples, Done, Failed, Cancelled> value;

        bool operator==(const Event&) const = default;
        /// Whether this event ends its stream.
        bool isEnding() const {
            return std::holds_alternative<Done>(value) || std::holds_alternative<Failed>(value) ||
                   std::holds_alternative<Cancelled>(value);
        }
    };

    /// The one sentence shown for an error: the library's errors their own
    /// text; system and file-system errors the system's sentence for their code
    /// (never the "filesystem error: …" debugging text); memory that ran out
    /// "Not enough memory to " + `memoryTask` + "."; anything else its own text.
    static std::string sentence(const std::exception_ptr& error, const std::string& memoryTask = "finish this work");
    /// The event a run ends with for an error: `Cancelled` for `CancellationError`;
    /// `Failed` with `toolMissing` only for a missing RC-Astro program; a free
    /// tool whose terms were not accepted gets " Review them in Settings, Tools."
    /// after its message; everything else `Failed` with `sentence`.
    static Event endingEvent(const std::exception_ptr& error);

    // ---- Caches ----

    /// The prepared master and its sky measurement.
    struct BackgroundEntry {
        /// The picture for the outside tools, at the prepared image's full size.
        ImagePtr image;
        /// The master turned by the recipe's rotation.
        ImagePtr prepared;
        SkyBoxGrid boxes;
        std::int64_t identity = 0;
        QuarterTurn rotation = QuarterTurn::upright;
    };

    /// The last sky fit.
    struct SkyFitEntry {
        /// The prepared image with the recipe's own sky treatment; null when
        /// the recipe fits the sky automatically.
        ImagePtr ownFrame;
        std::optional<GradientRemover::SampleReport> samples;
    };

    /// The tool input: the background picture cut to the tool region.
    struct RegionEntry {
        ImagePtr image;
        std::int64_t identity = 0;
        /// Identity of the background entry it was cut from.
        std::int64_t background = 0;
        /// The tool region; nothing when it is the whole image.
        std::optional<CropRect> region;

        /// Same background identity and the same region (both absent, or equal).
        bool matches(std::int64_t background, const std::optional<CropRect>& region) const {
            return background == this->background && region == this->region;
        }
    };

    /// Stars separated from the rest.
    struct SeparationEntry {
        ImagePtr starless;
        ImagePtr stars;
        std::int64_t identity = 0;
        /// Identity of the separated image.
        std::int64_t input = 0;
        PostStackPipeline::ToolIdentity tool;
    };

    /// A denoised image (nothing downstream is keyed on it, so no identity).
    struct DenoiseEntry {
        ImagePtr image;
        std::int64_t input = 0;
        double strength = 0;
        PostStackPipeline::ToolIdentity tool;
    };

    /// A sharpened tool input.
    struct SharpenEntry {
        ImagePtr image;
        std::int64_t identity = 0;
        std::int64_t input = 0;
        double amount = 0;
        /// The RC-Astro program path the pipeline was configured with.
        std::optional<std::string> toolPath;
    };

    /// Which outside engines a set of layers was built with.
    struct LayerTools {
        std::optional<PostStackPipeline::ToolIdentity> starRemoval;
        std::optional<PostStackPipeline::ToolIdentity> denoise;

        LayerTools() = default;
        /// Star removal only when the recipe removes stars; denoise only when it denoises (strength above 0).
        LayerTools(const Recipe& recipe, const PostStackPipeline& pipeline);
        bool operator==(const LayerTools&) const = default;
    };

    /// The cached output of every building step, one slot per step.
    struct ToolOutputs {
        std::optional<BackgroundEntry> background;
        std::optional<SkyFitEntry> skyFit;
        std::optional<RegionEntry> region;
        std::optional<SeparationEntry> separation;
        std::optional<DenoiseEntry> denoised;
        std::optional<SharpenEntry> sharpened;

        /// The layer stages a build will report for the recipe once the cached
        /// entries are taken into account, in the order the layer build reports
        /// them. `input`: the identity of the tool input the build will use;
        /// nothing when it will cut a new one.
        std::vector<ChainStage> layerSteps(const Recipe& recipe, std::optional<std::int64_t> input,
                                           const PostStackPipeline& pipeline) const;
    };

    /// The layers of the last published build.
    struct BuiltLayers {
        LayersPtr layers;
        Recipe recipe;
        LayerTools tools;
        std::int64_t identity = 0;
    };

    /// Reduced layers for fast previews.
    struct ProxySet {
        ImagePtr base;
        /// Null without a star layer.
        ImagePtr stars;
        /// The whole-number reduction from the snapshot's layers (at least 1).
        std::int64_t factor = 1;
    };

    /// Statistics measured for the stretch solve; each carries the balance trim it was measured with.
    struct SolveStats {
        std::optional<Stretch::FlatStats> flat;
        std::optional<Stretch::GHSStats> ghs;
        /// The recipe sensor the GHS statistics were measured for.
        std::optional<std::string> ghsSensor;
        std::optional<Stretch::ContrastStats> contrast;

        bool operator==(const SolveStats&) const = default;
    };

    /// One published view.
    struct Snapshot {
        std::int64_t id = 0;
        BuiltLayers built;
        /// The layers the view shows, at full resolution.
        LayersPtr layers;
        ProxySet proxy;
        SolveStats stats;
        Recipe recipe;
    };

    // ---- Statistics ----

    /// The measuring functions `collectingStats` calls (the developer's by default).
    struct StatsMeasures {
        std::function<std::optional<Stretch::FlatStats>(const StretchLayers&, const Recipe&, const CancellationToken&)>
            flat;
        std::function<std::optional<Stretch::GHSStats>(const StretchLayers&, const Recipe&, const CancellationToken&)>
            ghs;
        std::function<std::optional<Stretch::ContrastStats>(const StretchLayers&, const Recipe&,
                                                            const CancellationToken&)>
            contrast;

        static const StatsMeasures& standard();
    };

    /// Completes `stats` for the recipe: measures on `lane`, one after another,
    /// only what the recipe's stretch needs and the record lacks (or, with
    /// `recollectStale`, holds for another balance trim). GHS statistics of
    /// another sensor are dropped in every mode; statistics of other modes are
    /// kept. Nothing is queued when nothing must be measured. A token already
    /// cancelled ends the task with `CancellationError`.
    static LaneTask<SolveStats> collectingStats(ComputeScheduler& scheduler, SolveStats stats, const Recipe& recipe,
                                                LayersPtr layers, ComputeLane lane,
                                                const CancellationToken& cancellation, bool recollectStale,
                                                const StatsMeasures& measures = StatsMeasures::standard());

    // ---- Preview helpers ----

    /// 128 bin heights per channel (red, green, blue), scaled by the tallest bin of all channels.
    struct Histogram {
        std::vector<std::vector<float>> channels;

        Histogram() = default;
        /// Heights = counts / the largest count (1 when that is below 2 or there are no bins).
        explicit Histogram(const std::vector<std::vector<std::int64_t>>& counts);
        /// No channels: nothing measured.
        static Histogram empty() { return Histogram(); }
        bool operator==(const Histogram&) const = default;
    };

    /// What one stretched proxy shows.
    struct ProxyStatistics {
        /// Share of pixels black in all three channels of a 16-bit picture.
        double black = 0;
        /// Share of pixels with a channel at full scale in a 16-bit picture.
        double white = 0;
        Histogram histogram;
    };

    static constexpr int histogramBins = 128;

    /// Clipping shares and histogram of stretched interleaved RGB values. A
    /// value that is not a number counts as 0, +infinity as 1. Fewer than 3
    /// values give 0, 0 and the empty histogram.
    static ProxyStatistics proxyStatistics(const std::vector<float>& values);

    /// The first look at a just-opened master: reduced to a long edge of at
    /// most 1024 pixels and contrast-stretched with fixed parameters, ignoring
    /// any recipe. Nothing when the picture cannot be measured or made (an
    /// empty master, one too thin to reduce, or one without light).
    static std::optional<QImage> quickPreview(const ImageBuffer& master, DisplayColorSpace colorSpace);

    /// The reduced layers of a view: base and stars reduced by a whole factor
    /// max(1, ⌈long edge / target⌉), target 2048 without a viewport, else the
    /// viewport's long edge limited to 1024…4096. The factor never leaves less
    /// than one pixel per side; empty layers give an empty proxy of factor 1.
    static ProxySet makeProxy(const PostStackPipeline::Layers& layers, std::optional<std::int64_t> viewportLongEdge);
    /// The reduction factor `makeProxy` uses for a picture of that size (1 for an empty one).
    static std::int64_t proxyFactor(std::int64_t width, std::int64_t height,
                                    std::optional<std::int64_t> viewportLongEdge);

    /// The values of `rect` cut out of interleaved RGB values of a picture
    /// `width` pixels wide; nothing when the rectangle is empty or not wholly
    /// inside the picture.
    static std::optional<std::vector<float>> cropPixels(const std::vector<float>& values, std::int64_t width,
                                                         const PixelRect& rect);

    /// The screen picture as a QImage sharing its bytes (premultiplied ARGB32,
    /// tagged with its colour space); the bytes live as long as the image.
    static QImage picture(DisplayPicture8 display);

    // ---- The controller ----

    using Events = EventStream<Event>;
    /// Answers, on the thread that started the build, the recipe the preview is to show.
    using ViewRecipe = std::function<Recipe()>;

    /// Makes the GPU renderer; throws `MetalPreviewRenderer::Failure` when it cannot.
    using RendererFactory = std::function<std::shared_ptr<MetalPreviewRenderer>()>;

    /// Hooks tests use to hold a run at a known point or count its work; empty ones do nothing.
    struct Hooks {
        /// Called on the lane right before a published view's proxy is made.
        std::function<void()> beforeProxy;
        /// The statistics measures of publications and renders (the developer's when absent).
        std::optional<StatsMeasures> measures;
        /// Makes the GPU renderer (a new `MetalPreviewRenderer` when absent).
        RendererFactory makeRenderer;
    };

    // ---- Renders ----

    /// A fit preview: the published view's proxy composed and stretched for a recipe.
    struct FitRender {
        /// The display picture of the proxy (sRGB), at the proxy's size.
        QImage image;
        /// The proxy's reduction from the view's full-resolution layers.
        std::int64_t proxyFactor = 1;
        /// The id of the snapshot rendered.
        std::int64_t snapshot = 0;
        /// The size of the view's full-resolution layers (master pixels after turning and cropping).
        std::int64_t layerWidth = 0;
        std::int64_t layerHeight = 0;
        /// Shares of proxy pixels black in all channels and with a channel at full scale.
        double clippedBlack = 0;
        double clippedWhite = 0;
        Histogram histogram;
    };

    /// The proxy layers of one snapshot on the graphics processor.
    struct MetalInputs {
        std::int64_t snapshot = 0;
        MetalPreviewRenderer::Input base;
        std::optional<MetalPreviewRenderer::Input> stars;
    };

    /// The colour smoothing radius on a proxy reduced by `factor`: max(1, radius / factor) when the radius is 1 or more, else 0.
    static std::int64_t proxySmoothRadius(std::int64_t smoothColorRadius, std::int64_t factor);
    /// The recipe with the tone settings that act after the stretch neutralised
    /// (black level 0, floor lift 0, contrast 1, natural palette); the colour grip
    /// stays, since it decides which dark pixels reach black.
    static Recipe measuringRecipe(Recipe recipe);
    /// The window composed around a picked pixel of a `width` × `height` picture:
    /// the pixel alone below radius 1, else the pixel grown by the radius and clamped.
    static PixelRect blackLevelWindow(std::int64_t x, std::int64_t y, std::int64_t radius, std::int64_t width,
                                      std::int64_t height);
    /// One 16-bit step above the brightest of the three values, at most 0.5.
    static double blackLevelMakingBlack(float red, float green, float blue);
    /// The window a tile is composed in: the tile grown by the radius (when 1 or more) and clamped.
    static PixelRect tileWindow(const PixelRect& tile, std::int64_t radius, std::int64_t width, std::int64_t height);

    /// The fit preview of the published view for the recipe, on the GPU unless
    /// the CPU is chosen or the GPU failed since the last build (a GPU failure
    /// is logged and the CPU render returned). `exactStatistics`: statistics
    /// measured for the recipe's own balance trim rather than rescaled. Ends
    /// with `PipelineNotReady` before anything is published and with
    /// `CancellationError` once a view run started meanwhile.
    SerialTask<FitRender> renderFit(Recipe recipe, bool paintingClipping, bool exactStatistics);
    /// The black level that leaves at most 0.01 % of the pixels of the
    /// full-resolution picture black, measured with the tone after the stretch
    /// neutralised, 0…0.5.
    SerialTask<double> autoBlackLevel(Recipe recipe);
    /// The black level that makes the picked pixel (in the view's full-resolution
    /// layer pixels, clamped to them) black, 0…0.5.
    SerialTask<double> blackLevel(std::int64_t x, std::int64_t y, Recipe recipe);
    /// The tile of the view's full-resolution layers, rendered exactly; a null
    /// image when `snapshot` is no longer the one shown or the tile leaves the layers.
    SerialTask<QImage> renderTile(Recipe recipe, PixelRect tile, std::int64_t snapshot, bool exactStatistics);
    /// The share of the view's full-resolution picture that the recipe renders
    /// black, counted as the fit render counts its proxy (0…1); nothing when
    /// `snapshot` is no longer the one shown. The proxy's own count runs low:
    /// averaging takes away the noise that dips below a black level.
    SerialTask<std::optional<double>> clippedBlack(Recipe recipe, std::int64_t snapshot, bool exactStatistics);
    /// Renders the built layers at full resolution for the recipe and writes
    /// them to `destination` (the format by its extension); returns the files
    /// written, the destination first. `onStage` is called on the controller's
    /// thread. Ends with `PipelineNotReady` when nothing is published or the
    /// built layers do not serve the recipe (a build must land first); never
    /// writes over the opened master.
    SerialTask<std::vector<std::filesystem::path>> exportPicture(Recipe recipe, std::filesystem::path destination,
                                                                PipelineConfiguration configuration,
                                                                std::function<void(ExportStage)> onStage);

    explicit PipelineController(std::shared_ptr<ComputeScheduler> scheduler);
    /// Advances all three epochs; runs still under way stop at their next check.
    ~PipelineController();
    PipelineController(const PipelineController&) = delete;
    PipelineController& operator=(const PipelineController&) = delete;

    /// Opens a master: forgets the previous one and everything derived from
    /// it, loads the file and returns the quick first look (a null image when
    /// none can be made). Ends with the loader's error, or `CancellationError`
    /// when a newer open came first. Every run of the previous master is stale
    /// from this call on.
    SerialTask<QImage> open(std::filesystem::path path);

    /// The stages a build for the recipe will report, in order.
    SerialTask<std::vector<ChainStage>> workPlan(Recipe recipe, PipelineConfiguration configuration);
    /// The stages a view run for the recipe will report.
    SerialTask<std::vector<ChainStage>> viewPlan(Recipe recipe);

    /// Starts a build: brings the layers up to date for the recipe and
    /// publishes a preview for `viewRecipe()` (asked on the calling thread; the
    /// build's own recipe without one). Every older build is stale from this
    /// call on. Call it on a thread with an event loop; the events arrive there.
    Events runBuild(Recipe recipe, std::optional<std::int64_t> proxyLongEdge, PipelineConfiguration configuration,
                    ViewRecipe viewRecipe = {});
    /// Starts a view run: publishes a preview for the recipe on the built layers.
    Events runView(Recipe recipe, std::optional<std::int64_t> proxyLongEdge);

    /// Stops the running build, view run or open; safe from any thread.
    void cancelBuild();
    void cancelView();
    void cancelOpen();

    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Size&) const = default;
    };
    /// The pixel size of the opened master.
    SerialTask<std::optional<Size>> masterSize();
    /// Width × height / 1,000,000 of the opened master.
    SerialTask<std::optional<double>> masterMegapixels();
    /// The size of the published view's layers.
    SerialTask<std::optional<Size>> imageSize();
    /// The tool region of the built layers; nothing when nothing is built or they cover the whole frame.
    SerialTask<std::optional<CropRect>> builtRegion();
    /// The sample report of the cached sky fit.
    SerialTask<std::optional<GradientRemover::SampleReport>> skySampleReport();

    /// Installs test hooks (before any run starts).
    void setHooks(Hooks hooks);

    /// The folder a layer build's work folder goes in: $XDG_RUNTIME_DIR when
    /// set, else the temporary folder.
    static std::filesystem::path workFolderParent();
    /// The prefix of every layer build's work folder name, "velnor-app-sxt-".
    static constexpr const char* workFolderPrefix = "velnor-app-sxt-";

    struct Actor;

private:
    std::shared_ptr<Actor> actor_;
    std::shared_ptr<ChainEpoch> buildEpoch_;
    std::shared_ptr<ChainEpoch> viewEpoch_;
    std::shared_ptr<ChainEpoch> openEpoch_;
};

}  // namespace velnor::app
