/*
 * Checks fit renders, tiles, black levels and exports against the layers of a finished build. The
 * fixture makes renderer creation throw, so fit renders end on the CPU, and puts counted measures
 * in place before it opens the master and builds `base`. A fit render returns a snapshot number,
 * which tile and clipping requests hand back and which must still be the current one. Log lines
 * and counters can be touched from other threads, hence the mutex and the atomics. The helper
 * tests call static functions on small numbers and need no controller.
 */
#include <gtest/gtest.h>

#include <QPixmap>
#include <QTest>

#include <tiffio.h>

#include <atomic>
#include <latch>
#include <mutex>

#include "core/image/TIFFReader.hpp"
#include "core/stretch/PostStackError.hpp"
#include "core/stretch/Stretch.hpp"
#include "tests/app/pipeline/PipelineControllerWorld.hpp"
#include "tests/app/support/Screenshot.hpp"

using namespace velnor;
using namespace velnor::app;
using namespace velnor::app::testing;
namespace fs = std::filesystem;

namespace {

/// The lines logged to "velnor.preview" while it lives.
class PreviewLog {
public:
    // Keep one alive at a time: a second would clear the first one's lines and store `handle`
    // itself as the handler to go back to.
    PreviewLog() {
        std::lock_guard lock(mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&PreviewLog::handle);
    }
    ~PreviewLog() { qInstallMessageHandler(previous()); }
    // Copies under the lock and leaves the lines in place, so counts add up over the object's
    // life: 1 after the first failure, 2 after the next.
    std::vector<std::string> taken() const {
        std::lock_guard lock(mutex());
        return lines();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (context.category && std::string(context.category) == "velnor.preview") {
            std::lock_guard lock(mutex());
            // The prefix records the severity, so a comparison of the whole line also proves that
            // it was logged as critical.
            lines().push_back((type == QtCriticalMsg ? "error: " : "other: ") + message.toStdString());
        }
    }
    // Function statics, because the handler is a plain function pointer and has no object to reach
    // them through.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler p = nullptr;
        return p;
    }
};

/// The developer's measures, counted; the contrast measure can be held.
struct CountedMeasures {
    // Atomic because the measures run on another thread while the test polls. `hold` is armed by
    // the test, `held` answers that the measure has stopped, and `release` lets it go on; a latch
    // opens once, so a test can hold one measure.
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::latch release{1};

    Controller::StatsMeasures measures() {
        // The lambdas below capture the standard measures by value, but this struct by pointer, so
        // it must stay in place while they are in use.
        const auto& standard = Controller::StatsMeasures::standard();
        return Controller::StatsMeasures{
            [this, standard](const StretchLayers& layers, const Recipe& recipe, const CancellationToken& token) {
                ++count;
                return standard.flat(layers, recipe, token);
            },
            [this, standard](const StretchLayers& layers, const Recipe& recipe, const CancellationToken& token) {
                ++count;
                return standard.ghs(layers, recipe, token);
            },
            [this, standard](const StretchLayers& layers, const Recipe& recipe, const CancellationToken& token) {
                ++count;
                // The exchange disarms as it tests, so one contrast measure waits and later ones
                // pass straight through. `held` is set before the wait, or the test could not know
                // when to act.
                if (hold.exchange(false)) {
                    held = true;
                    release.wait();
                }
                return standard.contrast(layers, recipe, token);
            }};
    }
};

class PipelineRendersTest : public PipelineControllerTest {
protected:
    void SetUp() override {
        PipelineControllerTest::SetUp();
        // The hooks are set before the master is opened and built, so no render can meet the
        // standard renderer or uncounted measures.
        hooks.measures = counted.measures();
        hooks.makeRenderer = [this]() -> std::shared_ptr<MetalPreviewRenderer> {
            ++rendererCalls;
            throw MetalPreviewRenderer::Failure(MetalPreviewRenderer::Failure::Kind::noDevice);
        };
        controller->setHooks(hooks);
        openMaster();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a
        // finished build.
        ASSERT_TRUE(build(base).isDone());
    }

    // Changes the red gain alone, which leaves the built layers usable but calls for new
    // statistics.
    Recipe trimmed(double red) const {
        Recipe recipe = base;
        recipe.balanceTrimRed = red;
        return recipe;
    }

    CountedMeasures counted;
    Controller::Hooks hooks;
    std::atomic<int> rendererCalls{0};
    const Recipe base = cropped(starlessRecipe(), baseCrop);
};

// Asks libtiff directly, independent of the project's own reader. A file that cannot be opened
// gives 0, which fails the comparison with 16.
std::uint16_t bitsPerSample(const fs::path& file) {
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) return 0;
    std::uint16_t bits = 0;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(tif);
    return bits;
}

}  // namespace

TEST_F(PipelineRendersTest, WithoutAGpuTheCpuRendersAndTheFailureIsLoggedOncePerBuild) {
    PreviewLog log;
    const auto first = controller->renderFit(base, false, false).wait();
    const auto lines = log.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: Metal preview failed, CPU proxy until the next build: " +
                            std::string(MetalPreviewRenderer::Failure(MetalPreviewRenderer::Failure::Kind::noDevice).what()));
    EXPECT_EQ(first.image.size(), QSize(600, 400));
    // Built without a width to fit, so nothing is scaled down and picture and layer have the same
    // size.
    EXPECT_EQ(first.proxyFactor, 1);
    EXPECT_EQ(first.layerWidth, 600);
    EXPECT_EQ(first.layerHeight, 400);
    ASSERT_EQ(first.histogram.channels.size(), 3u);
    for (const auto& channel : first.histogram.channels) EXPECT_EQ(channel.size(), 128u);
    EXPECT_GE(first.clippedBlack, 0.0);
    EXPECT_LE(first.clippedWhite, 1.0);
    EXPECT_EQ(rendererCalls.load(), 1);

    saveScreenshot(first.image, "pipeline-fit-render");

    (void)controller->renderFit(base, true, false).wait();
    // The render just made differs in a flag, yet neither tries the renderer again nor logs: the
    // failure is remembered.
    EXPECT_EQ(log.taken().size(), 1u);
    EXPECT_EQ(rendererCalls.load(), 1);

    // A new build forgets the failure, so the next render makes a second attempt and logs a second
    // line.
    ASSERT_TRUE(build(base).isDone());
    (void)controller->renderFit(base, false, false).wait();
    EXPECT_EQ(rendererCalls.load(), 2);
    EXPECT_EQ(log.taken().size(), 2u);
}

TEST_F(PipelineRendersTest, TheCpuRendererIsUsedWhenChosen) {
    PipelineConfiguration config;
    config.previewRenderer = PreviewRendererSetting::cpu;
    ASSERT_TRUE(build(base, config).isDone());
    // Made after the build, so it holds what the render logs and nothing from before.
    PreviewLog log;
    const auto render = controller->renderFit(base, false, false).wait();
    EXPECT_EQ(render.image.size(), QSize(600, 400));
    EXPECT_TRUE(log.taken().empty());
    EXPECT_EQ(rendererCalls.load(), 0);
}

TEST(PipelineRenderHelpers, ProxySmoothRadiusKeepsItsSizeInMasterPixels) {
    struct Case {
        std::int64_t radius, factor, expected;
    };
    // 5 master pixels at factor 8 are 0.625 proxy pixels and give 1, so a small radius does not
    // vanish; 40 gives exactly 5, 0 stays 0, and factor 1 changes nothing.
    for (const Case& c : {Case{5, 8, 1}, Case{0, 8, 0}, Case{40, 8, 5}, Case{3, 1, 3}})
        EXPECT_EQ(Controller::proxySmoothRadius(c.radius, c.factor), c.expected) << c.radius << "/" << c.factor;
}

TEST_F(PipelineRendersTest, ExactStatisticsAreMeasuredOncePerTrimAndReadyOnesNever) {
    // The build in SetUp() may have measured already. The later checks compare counts with each
    // other, so the number of measures per render stays open.
    counted.count = 0;
    (void)controller->renderFit(trimmed(1.3), false, true).wait();
    const int afterFirst = counted.count.load();
    EXPECT_GT(afterFirst, 0);
    (void)controller->renderFit(trimmed(1.3), false, true).wait();
    EXPECT_EQ(counted.count.load(), afterFirst);
    (void)controller->renderFit(trimmed(1.5), false, true).wait();
    const int afterGain = counted.count.load();
    // A new trim is a new measurement, where repeating 1.3 added none. The render below asks for
    // 1.7 with the last argument false and must do without measuring.
    EXPECT_GT(afterGain, afterFirst);
    (void)controller->renderFit(trimmed(1.7), false, false).wait();
    EXPECT_EQ(counted.count.load(), afterGain);
}

TEST_F(PipelineRendersTest, ARenderOvertakenByAViewRunIsCancelled) {
    // Armed before the render starts. The 1.4 trim has no statistics yet, so the render has to run
    // the contrast measure and stops inside it.
    counted.hold = true;
    auto render = controller->renderFit(trimmed(1.4), false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counted.held.load(); }, runTimeoutMs));
    // Order matters: cancelling while the measure is held guarantees that the render is still
    // under way, and the latch must open before wait(), which would otherwise block for good.
    controller->cancelView();
    counted.release.count_down();
    EXPECT_THROW(render.wait(), CancellationError);
}

TEST_F(PipelineRendersTest, BlackLevelsIgnoreTheToneAfterTheStretchAndClampThePickedPoint) {
    Recipe toned = base;
    toned.blackLevel = 0.2;
    toned.contrast = 1.5;
    Recipe plain = base;
    plain.blackLevel = 0;
    plain.contrast = 1;
    const double automatic = controller->autoBlackLevel(toned).wait();
    // Compared exactly: black level and contrast must not enter the calculation at all, so both
    // recipes have to give the same number.
    EXPECT_EQ(automatic, controller->autoBlackLevel(plain).wait());
    EXPECT_GE(automatic, 0.0);
    EXPECT_LE(automatic, 0.5);

    // Points outside move to the nearest pixel: (-10, -10) becomes (0, 0), and x = 100000 becomes
    // 599, the last column of the 600 pixel wide crop. The first comparison also mixes the two
    // recipes, so tone must not matter here either.
    EXPECT_EQ(controller->blackLevel(-10, -10, toned).wait(), controller->blackLevel(0, 0, plain).wait());
    EXPECT_EQ(controller->blackLevel(100000, 5, base).wait(), controller->blackLevel(599, 5, base).wait());
}

// The proxy of a picture wider than the view averages its noise away; the
// automatic level must still leave at most 0.01 % of the full picture black,
// as it is exported at 8 bits, and the clipping count is that of the full picture.
TEST_F(PipelineRendersTest, TheAutomaticBlackLevelClipsWhatItSaysOnTheFullPicture) {
    Recipe flat;
    flat.stretchMode = StretchMode::flat;
    // Calls runBuild() directly because the build() helper passes no width. The uncropped 1200
    // pixel picture built for 800 gives a proxy factor of 2.
    ASSERT_TRUE(Listener(controller->runBuild(flat, 800, {})).finish().isDone());
    const auto fit = controller->renderFit(flat, false, false).wait();
    ASSERT_EQ(fit.proxyFactor, 2);
    // The brightest channel of each pixel of the exported picture.
    const auto exportedPeaks = [&](const Recipe& recipe, const char* name) {
        const fs::path file = dir / name;
        (void)controller->exportPicture(recipe, file, {}, {}).wait();
        const auto written = TIFFReader::read(file);
        EXPECT_TRUE(written.has_value());
        std::vector<float> peaks;
        // ASSERT cannot be used in a lambda that returns a value, so a failed read gives an empty
        // list and the callers assert on that.
        if (!written) return peaks;
        const ImageBuffer& picture = written->image;
        EXPECT_EQ(picture.width, 1200);
        // The pixels are interleaved in threes. With the maximum of the three, a pixel counts as
        // black when all of its channels are.
        for (std::int64_t i = 0; i < picture.pixelCount(); ++i)
            peaks.push_back(std::max({picture.pixels[3 * i], picture.pixels[3 * i + 1], picture.pixels[3 * i + 2]}));
        return peaks;
    };

    flat.blackLevel = controller->autoBlackLevel(flat).wait();
    EXPECT_GT(flat.blackLevel, 0.0);
    const std::vector<float> automatic = exportedPeaks(flat, "auto.tiff");
    ASSERT_FALSE(automatic.empty());
    // Half an 8-bit step: anything below it rounds to 0 in an 8-bit file.
    const auto blackAtEightBits =
        std::count_if(automatic.begin(), automatic.end(), [](float peak) { return peak < 0.5f / 255; });
    // 0.01 % of 960000 pixels allows 96 black ones.
    EXPECT_LE(blackAtEightBits, static_cast<std::int64_t>(automatic.size() / 10000)) << "black level " << flat.blackLevel;

    // A level at the darkest 0.1 % of the full picture: the count of the full
    // picture is what the file holds; the proxy's runs low.
    Recipe clipping = flat;
    clipping.blackLevel = 0;
    std::vector<float> plain = exportedPeaks(clipping, "plain.tiff");
    ASSERT_FALSE(plain.empty());
    // Puts the value of rank 960 out of 960000 in its sorted place without sorting the rest. The
    // order of `plain` is lost, which is harmless as this one value is all that is read from it.
    std::nth_element(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain.size() / 1000), plain.end());
    clipping.blackLevel = plain[plain.size() / 1000];
    const std::vector<float> clipped = exportedPeaks(clipping, "clipped.tiff");
    const auto black = std::count_if(clipped.begin(), clipped.end(), [](float peak) { return peak <= 0.0f; });
    // With no black pixels the share would be 0, and the proxy's count could not be lower than
    // that.
    ASSERT_GT(black, 0);
    const double share = static_cast<double>(black) / static_cast<double>(clipped.size());
    // Hides the fixture's member of the same name within this test. The snapshot from the earlier
    // fit render is still valid, because changing the black level needs no new build.
    const std::optional<double> counted = controller->clippedBlack(clipping, fit.snapshot, false).wait();
    ASSERT_TRUE(counted.has_value());
    // Both sides divide the same count by the same total, so no tolerance is needed.
    EXPECT_DOUBLE_EQ(*counted, share);
    EXPECT_LT(controller->renderFit(clipping, false, false).wait().clippedBlack, share);
    // An unknown snapshot gives an empty result, not a count of some other picture.
    EXPECT_FALSE(controller->clippedBlack(clipping, fit.snapshot + 1, false).wait().has_value());
}

TEST(PipelineRenderHelpers, BlackLevelWindowsAndValues) {
    struct Case {
        std::int64_t x, y, radius;
        PixelRect window;
    };
    // In a 100 × 50 picture the centre is clamped first and the window cut afterwards. Around (2,
    // 2) radius 4 spans -2 to 6 and keeps 0 to 6, hence 7 × 7; (500, 500) becomes (99, 49), and
    // radius 1 leaves 98 to 99 across and 48 to 49 down.
    for (const Case& c : {Case{-10, -10, 0, {0, 0, 1, 1}}, Case{5, 7, 0, {5, 7, 1, 1}}, Case{2, 2, 4, {0, 0, 7, 7}},
                          Case{99, 49, 2, {97, 47, 3, 3}}, Case{500, 500, 1, {98, 48, 2, 2}}})
        EXPECT_EQ(Controller::blackLevelWindow(c.x, c.y, c.radius, 100, 50), c.window) << c.x << "," << c.y;
    // The largest channel decides, plus one 16-bit step so that it ends up below the level and not
    // on it.
    EXPECT_DOUBLE_EQ(Controller::blackLevelMakingBlack(0.01f, 0.02f, 0.015f),
                     static_cast<double>(0.02f) + 1.0 / 65535.0);
    // 0.7 would be needed, but the level stops at 0.5.
    EXPECT_EQ(Controller::blackLevelMakingBlack(0.7f, 0.1f, 0.1f), 0.5);

    // The automatic level: many black pixels give 0, a picture dark at 0.6 at least gives 0.5.
    std::vector<float> dark(300, 0.0f), bright(300, 0.6f);
    // Half of the 300 values stay at 0.
    for (std::size_t i = 0; i < 150; ++i) dark[i] = 0.3f;
    EXPECT_EQ(Stretch::autoBlackLevel(dark), 0.0);
    EXPECT_EQ(Stretch::autoBlackLevel(bright), 0.5);
}

TEST_F(PipelineRendersTest, TilesOfTheShownSnapshotOnly) {
    const auto fit = controller->renderFit(base, false, false).wait();
    const QImage tile = controller->renderTile(base, {10, 20, 32, 16}, fit.snapshot, false).wait();
    EXPECT_EQ(tile.size(), QSize(32, 16));
    struct Case {
        const char* name;
        PixelRect tile;
        std::int64_t snapshot;
    };
    // Refused tiles come back as null images, without an exception. 590 + 11 reaches 601 in a 600
    // pixel wide layer; the last check below takes 10 columns, ends at 600 exactly and must
    // succeed.
    for (const Case& c : {Case{"stale snapshot", {10, 20, 32, 16}, fit.snapshot - 1},
                          Case{"width 0", {10, 20, 0, 16}, fit.snapshot},
                          Case{"one pixel beyond the right edge", {590, 0, 11, 10}, fit.snapshot},
                          Case{"negative origin", {-1, 0, 10, 10}, fit.snapshot}})
        EXPECT_TRUE(controller->renderTile(base, c.tile, c.snapshot, false).wait().isNull()) << c.name;
    EXPECT_FALSE(controller->renderTile(base, {590, 0, 10, 10}, fit.snapshot, true).wait().isNull());
}

TEST(PipelineRenderHelpers, TileWindows) {
    // The second argument is a margin on all sides, cut at the picture's edges. At the corner (0,
    // 0) a margin of 8 adds to the right and below only, giving 18 × 18; at (90, 40) it reaches
    // back to (82, 32) and stops at 100 and 50.
    EXPECT_EQ(Controller::tileWindow({4, 5, 10, 10}, 0, 100, 50), (PixelRect{4, 5, 10, 10}));
    EXPECT_EQ(Controller::tileWindow({0, 0, 10, 10}, 8, 100, 50), (PixelRect{0, 0, 18, 18}));
    EXPECT_EQ(Controller::tileWindow({90, 40, 10, 10}, 8, 100, 50), (PixelRect{82, 32, 18, 18}));
}

TEST_F(PipelineRendersTest, ExportWritesTheStarLayersBesideATiff) {
    std::vector<ExportStage> stages;
    const auto written =
        controller->exportPicture(base, dir / "picture.TIFF", {}, [&](ExportStage s) { stages.push_back(s); }).wait();
    // The upper-case extension is kept for the picture and still counts as a TIFF; the two layers
    // beside it get a lower-case one.
    EXPECT_EQ(written, (std::vector<fs::path>{dir / "picture.TIFF", dir / "picture.starless.tiff",
                                              dir / "picture.stars.tiff"}));
    for (const auto& file : written) EXPECT_EQ(bitsPerSample(file), 16) << file;
    EXPECT_EQ(stages, (std::vector<ExportStage>{ExportStage::rendering, ExportStage::writing}));

    // A crop moved inside the built region is cut anew; a turn needs a build first.
    EXPECT_EQ(controller->exportPicture(cropped(base, {310, 210, 500, 300}), dir / "moved.png", {}, {}).wait().size(),
              1u);
    // The crop above lies inside the built region, from 310 to 810 across and 210 to 510 down, so
    // the existing layers suffice. A rotation differs from what was built, and the export refuses
    // instead of starting a build.
    Recipe turned = base;
    turned.rotation = QuarterTurn::half;
    EXPECT_THROW(controller->exportPicture(turned, dir / "turned.png", {}, {}).wait(), PipelineNotReady);
}

TEST_F(PipelineRendersTest, APsdNeedsStarLayers) {
    Recipe whole = base;
    whole.starless = false;
    ASSERT_TRUE(build(whole).isDone());
    std::vector<ExportStage> stages;
    // Caught by hand because the kind of the error has to be checked, which EXPECT_THROW cannot
    // do.
    try {
        (void)controller->exportPicture(whole, dir / "x.psd", {}, [&](ExportStage s) { stages.push_back(s); }).wait();
        ADD_FAILURE() << "the export succeeded";
    } catch (const PostStackError& error) {
        EXPECT_EQ(error.kind(), PostStackError::Kind::psdRequiresStarLayers);
    }
    // Both stages are reported before the error, so a listener must not take `writing` as a sign
    // of success.
    EXPECT_EQ(stages, (std::vector<ExportStage>{ExportStage::rendering, ExportStage::writing}));
    EXPECT_FALSE(fs::exists(dir / "x.psd"));
}

TEST_F(PipelineRendersTest, ExportRefusesLayersABuildHasYetToRedo) {
    Recipe sampled = base;
    sampled.skySamples.push_back(SkySample{50, 50, SkySample::Kind::sky});
    Recipe masked = base;
    masked.skyMaskByHand = true;
    Recipe unstarred = base;
    unstarred.starless = false;
    // Each recipe changes one thing the built layers depend on: a sky sample, the hand-made sky
    // mask, or the star separation. Exporting anyway would write a picture that does not match the
    // recipe.
    for (const Recipe& recipe : {sampled, masked, unstarred})
        EXPECT_THROW(controller->exportPicture(recipe, dir / "stale.png", {}, {}).wait(), PipelineNotReady);
    EXPECT_FALSE(fs::exists(dir / "stale.png"));
}

TEST_F(PipelineRendersTest, ExportNeverWritesOverTheOpenedMaster) {
    const auto size = fs::file_size(masterPath);
    fs::create_symlink(masterPath, dir / "link.tiff");
    // Three spellings of one file: the path itself, a symbolic link and a path with a dot in it.
    // Comparing the paths as text would miss the last two.
    for (const fs::path& destination : {masterPath, dir / "link.tiff", dir / "." / "master.tiff"})
        EXPECT_ANY_THROW(controller->exportPicture(base, destination, {}, {}).wait()) << destination;
    EXPECT_EQ(fs::file_size(masterPath), size);
    // The refusal has to come before any file is written, the star layers included.
    EXPECT_FALSE(fs::exists(dir / "master.starless.tiff"));
}
