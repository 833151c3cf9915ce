// The OpenGL preview renderer against the CPU proxy path, on whatever OpenGL the
// display offers (Mesa's software rasteriser under xvfb-run).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "app/pipeline/MetalPreviewRenderer.hpp"
#include "core/develop/PostStackPipeline.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/stretch/PreviewReadout.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/core/stretch/StretchTestImages.hpp"

using namespace velnor;
using velnor::app::MetalPreviewRenderer;

namespace {

// 300 × 200 gives 60,000 pixels, and the tolerances below are to be read against that: a share of
// 1e-3 is 60 pixels.
constexpr std::int64_t width = 300;
constexpr std::int64_t height = 200;

// A seeded starless sky and a star layer of Gaussian stars of several colours.
struct Layers {
    ImageBuffer starless;
    ImageBuffer stars;
    // The sum of the two layers, so rendering it whole and rendering the layers together describe
    // the same scene.
    ImageBuffer master;
};

// Built once, at the first call, and then shared. Callers get a const reference and copy a buffer
// before changing it.
const Layers& layers() {
    static const Layers made = [] {
        Layers l{test::starFreeSky(width, height, 0.020, 0.025, 0.018, 0.001, 99), ImageBuffer(width, height),
                 ImageBuffer(width, height)};
        std::mt19937 random(4242);
        // Centres keep 5 pixels from the edges. Peaks go up to 1.2 and tints to 1.3, so a red or
        // blue core may reach 1.56, beyond the range that can be displayed.
        std::uniform_real_distribution<double> px(5, width - 5), py(5, height - 5), peak(0.05, 1.2), tint(0.7, 1.3);
        for (int s = 0; s < 60; ++s) {
            // The declarators are evaluated from left to right, so the seed gives the same star
            // list on each run; reordering them would change the picture.
            const double cx = px(random), cy = py(random), a = peak(random), tr = tint(random), tb = tint(random);
            // Each star is stamped into a box reaching six pixels either way, cut off at the
            // borders. With a spread of 1.6 pixels the brightness there has fallen to exp(-36 /
            // 5.12), less than a thousandth of the peak.
            for (std::int64_t y = std::max<std::int64_t>(0, static_cast<std::int64_t>(cy) - 6);
                 y < std::min<std::int64_t>(height, static_cast<std::int64_t>(cy) + 7); ++y)
                for (std::int64_t x = std::max<std::int64_t>(0, static_cast<std::int64_t>(cx) - 6);
                     x < std::min<std::int64_t>(width, static_cast<std::int64_t>(cx) + 7); ++x) {
                    const double g = a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * 1.6 * 1.6));
                    const std::int64_t i = l.stars.index(x, y);
                    // Added rather than assigned, because neighbouring stars can overlap. The
                    // index points to red, with green and blue right after it.
                    l.stars.pixels[static_cast<std::size_t>(i)] += static_cast<float>(g * tr);
                    l.stars.pixels[static_cast<std::size_t>(i) + 1] += static_cast<float>(g);
                    l.stars.pixels[static_cast<std::size_t>(i) + 2] += static_cast<float>(g * tb);
                }
        }
        for (std::size_t i = 0; i < l.master.pixels.size(); ++i) l.master.pixels[i] = l.starless.pixels[i] + l.stars.pixels[i];
        return l;
    }();
    return made;
}

// For none and scene recipeFor gives the same recipe. They differ in the input: none renders the
// master as one picture, scene renders the starless and star layers, and layer also gives the
// stars their own stretch.
enum class StarCase { none, scene, layer };

// Gives many colour settings a value that should leave a mark, so that a step missing from one of
// the two paths shows up as a difference.
Recipe recipeFor(StretchMode mode, StarCase stars) {
    Recipe recipe;
    recipe.stretchMode = mode;
    recipe.starRendering = stars == StarCase::layer ? StarRendering::layer : StarRendering::scene;
    recipe.starStretch = stars == StarCase::layer ? 0.6 : 1.0;
    recipe.palette = Palette::hubble;
    recipe.oiiiStrength = 1.8;
    recipe.saturation = 0.4;
    recipe.removeGreen = 0.5;
    recipe.shadowTintRed = 4;
    recipe.shadowTintBlue = -3;
    recipe.floorLift = 0.02;
    recipe.smoothColorRadius = 3;
    recipe.defringe = false;
    recipe.dehalo = false;
    return recipe;
}

// Measured once per recipe and handed to both the CPU and the OpenGL path, so a difference between
// their pictures comes from rendering and not from measuring.
PostStackStatistics statisticsFor(const Recipe& recipe, bool starLayer) {
    const Layers& l = layers();
    // With a star layer the stretch is applied to the starless picture, and the master goes along
    // as second image; without one the master fills both places.
    const StretchLayers view = starLayer ? StretchLayers{l.starless, l.master, true}
                                         : StretchLayers{l.master, l.master, false};
    PostStackStatistics s;
    // Statistics for the three stretch modes are collected whatever mode the recipe uses, so
    // callers need not choose.
    s.flat = PostStackStatistics::collectFlat(view, recipe, CancellationToken::none);
    s.ghs = PostStackStatistics::collectGHS(view, recipe, CancellationToken::none);
    s.contrast = PostStackStatistics::collectContrast(view, recipe, CancellationToken::none);
    return s;
}

// The CPU proxy picture, counts and histogram of a recipe.
struct CpuPicture {
    // Interleaved red, green and blue as floats, before the conversion to 8 bits.
    std::vector<float> composite;
    DisplayPicture8 display;
    double black = 0, white = 0;
    // Indexed by channel, then by bin.
    std::vector<std::vector<int>> histogram;
};

// Produces the reference for the comparison. Clipping and histogram are taken from the float
// composite, not from the 8-bit picture, so rounding for display does not shift them.
CpuPicture cpuPicture(const Recipe& recipe, const PostStackStatistics& stats, bool starLayer) {
    const Layers& l = layers();
    CpuPicture cpu;
    // The base is the starless picture when stars are passed separately; using the master would
    // add them twice.
    cpu.composite = PostStackPipeline::compose(starLayer ? l.starless : l.master, starLayer ? &l.stars : nullptr,
                                               recipe, stats, 3, StretchEvaluation::proxy)
                        .combined;
    cpu.histogram.assign(3, std::vector<int>(PreviewReadout::histogramBins));
    std::int64_t black = 0, white = 0;
    for (std::size_t p = 0; p < cpu.composite.size() / 3; ++p) {
        const float* v = cpu.composite.data() + 3 * p;
        // The test looks at the three channels of a pixel together and adds 0 or 1, so the totals
        // count pixels and not channel values.
        black += PreviewReadout::isBlackClipped(v[0], v[1], v[2]);
        white += PreviewReadout::isWhiteClipped(v[0], v[1], v[2]);
        for (int c = 0; c < 3; ++c) ++cpu.histogram[static_cast<std::size_t>(c)][static_cast<std::size_t>(PreviewReadout::histogramBin(v[c]))];
    }
    // Turned into a share of the picture, the form in which a rendered frame reports its clipping.
    cpu.black = static_cast<double>(black) / static_cast<double>(width * height);
    cpu.white = static_cast<double>(white) / static_cast<double>(width * height);
    cpu.display = DisplayImage::displayImage(cpu.composite, width, height, DisplayColorSpace::sRGB, Parallelism::full);
    return cpu;
}

// These inputs come from the shared renderer's upload and must be released before that renderer
// is.
struct Uploaded {
    MetalPreviewRenderer::Input master, starless, stars;
};

// One renderer for the program, ended before the application is.
std::unique_ptr<MetalPreviewRenderer> sharedRenderer;
std::unique_ptr<Uploaded> sharedInputs;

// Runs after the last test but before main returns, while the application still exists. Leaving
// the globals to static destruction would end the renderer too late.
class EndRenderer : public ::testing::Environment {
public:
    void TearDown() override {
        // Inputs before the renderer that made them; the order matters.
        sharedInputs.reset();
        sharedRenderer.reset();
    }
};
// Registered during static initialisation, so it is in place before the tests start. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const endRenderer = ::testing::AddGlobalTestEnvironment(new EndRenderer);

// Created at first use, with the surface prepared before the constructor runs. As it is not
// created at program start, the child processes without OpenGL get to their own test without it.
MetalPreviewRenderer& renderer() {
    if (!sharedRenderer) {
        MetalPreviewRenderer::prepareSurface();
        sharedRenderer = std::make_unique<MetalPreviewRenderer>();
    }
    return *sharedRenderer;
}

// Uploads the three pictures once for the whole program; later tests reuse them.
Uploaded& uploaded() {
    if (!sharedInputs)
        sharedInputs = std::make_unique<Uploaded>(Uploaded{renderer().upload(layers().master),
                                                           renderer().upload(layers().starless),
                                                           renderer().upload(layers().stars)});
    return *sharedInputs;
}

// Copies row by row, since the two sides compute their row positions separately. The image owns
// its pixels and does not depend on the picture afterwards.
QImage cpuImage(const DisplayPicture8& picture) {
    QImage image(static_cast<int>(picture.width), static_cast<int>(picture.height), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), picture.bytes.data() + picture.offset(0, y), static_cast<std::size_t>(image.width()) * 4);
    return image;
}

struct Case {
    StretchMode mode;
    StarCase stars;
};

class AgainstCpu : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(AgainstCpu, MatchesTheCpuProxyPicture) {
    const Case c = GetParam();
    // True for scene as well as layer: both pass the stars as a separate input.
    const bool starLayer = c.stars != StarCase::none;
    const Recipe recipe = recipeFor(c.mode, c.stars);
    const PostStackStatistics stats = statisticsFor(recipe, starLayer);
    const CpuPicture cpu = cpuPicture(recipe, stats, starLayer);
    // The 3 must equal the value cpuPicture passes to compose, or the two paths would render with
    // different settings.
    const PreviewRenderDescription description(recipe, stats, starLayer, 3);
    Uploaded& u = uploaded();
    // The last argument asks for the float composite to be read back, which is compared at the
    // end.
    const MetalPreviewRenderer::Frame frame =
        renderer().render(starLayer ? u.starless : u.master, starLayer ? &u.stars : nullptr, description, true);

    ASSERT_EQ(frame.image.width(), width);
    ASSERT_EQ(frame.image.height(), height);
    // The bytes are compared as they lie in memory, so the channel order has to match that of the
    // CPU picture.
    EXPECT_EQ(frame.image.format(), QImage::Format_ARGB32_Premultiplied);
    std::int64_t close = 0;
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        const uchar* gpuRow = frame.image.constScanLine(y);
        const std::uint8_t* cpuRow = cpu.display.bytes.data() + cpu.display.offset(0, y);
        for (int i = 0; i < width * 4; ++i) {
            const int d = std::abs(int(gpuRow[i]) - int(cpuRow[i]));
            worst = std::max(worst, d);
            close += d <= 1;
        }
    }
    // Of 240,000 bytes, alpha included, at most 240 may differ by more than one step, and below,
    // none by more than three.
    EXPECT_GE(static_cast<double>(close), 0.999 * width * height * 4);
    EXPECT_LE(worst, 3);
    EXPECT_NEAR(frame.clippedBlack, cpu.black, 1e-3);
    EXPECT_NEAR(frame.clippedWhite, cpu.white, 1e-3);
    ASSERT_EQ(frame.histogramCounts.size(), 3u);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(frame.histogramCounts[ch].size(), 128u);
        int sum = 0, difference = 0;
        for (std::size_t bin = 0; bin < 128; ++bin) {
            sum += frame.histogramCounts[ch][bin];
            difference += std::abs(frame.histogramCounts[ch][bin] - cpu.histogram[ch][bin]);
        }
        // Each pixel falls into exactly one bin per channel, so no count may be lost or doubled.
        EXPECT_EQ(sum, width * height) << ch;
        // A pixel that lands in another bin changes two counts, so 600 allows about 300 of the
        // 60,000 pixels to move.
        EXPECT_LE(difference, 600) << ch;
    }
    ASSERT_TRUE(frame.composite.has_value());
    ASSERT_EQ(frame.composite->size(), cpu.composite.size());
    std::size_t near = 0;
    for (std::size_t i = 0; i < cpu.composite.size(); ++i) near += std::abs((*frame.composite)[i] - cpu.composite[i]) <= 2e-3f;
    // Of the 180,000 float values, at most 180 may be further off than 0.002.
    EXPECT_GE(static_cast<double>(near), 0.999 * static_cast<double>(cpu.composite.size()));

    // Keeps one pair of pictures for comparing by eye; nothing is checked on them.
    if (c.mode == StretchMode::ghs && c.stars == StarCase::scene) {
        frame.image.save(QString::fromStdString((app::testing::screenshotFolder() / "gpu-preview-ghs-scene.png").string()));
        cpuImage(cpu.display).save(QString::fromStdString((app::testing::screenshotFolder() / "cpu-preview-ghs-scene.png").string()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndStars, AgainstCpu,
    ::testing::Values(Case{StretchMode::flat, StarCase::none}, Case{StretchMode::flat, StarCase::scene},
                      Case{StretchMode::flat, StarCase::layer}, Case{StretchMode::ghs, StarCase::none},
                      Case{StretchMode::ghs, StarCase::scene}, Case{StretchMode::ghs, StarCase::layer},
                      Case{StretchMode::contrast, StarCase::none}, Case{StretchMode::contrast, StarCase::scene},
                      Case{StretchMode::contrast, StarCase::layer}));

TEST(MetalPreviewRenderer, ReusesScratchAndPoolsDisplayBuffers) {
    const Recipe recipe = recipeFor(StretchMode::flat, StarCase::scene);
    const PreviewRenderDescription description(recipe, statisticsFor(recipe, true), true, 3);
    Uploaded& u = uploaded();
    { (void)renderer().render(u.starless, &u.stars, description, false); }
    // Read after a first render has made its buffers and its frame has been dropped, so the next
    // render of the same size can take them over.
    const std::size_t made = renderer().buffersMade();
    const MetalPreviewRenderer::Frame again = renderer().render(u.starless, &u.stars, description, false);
    EXPECT_EQ(renderer().buffersMade(), made);
    EXPECT_FALSE(again.composite.has_value());

    std::vector<MetalPreviewRenderer::Frame> frames;
    // The five frames are alive together, so none can use the output buffer of another.
    for (int i = 0; i < 5; ++i) frames.push_back(renderer().render(u.starless, &u.stars, description, false));
    frames.clear();
    // Clearing hands back five buffers and the pool keeps three. The frame in again is still alive
    // and holds its own.
    EXPECT_EQ(renderer().freeOutputBuffers(), 3u);
}

TEST(MetalPreviewRenderer, PaintedClippingLeavesTheCountAlone) {
    // A dark block stretches to black.
    ImageBuffer picture = layers().master;
    // 60 × 40 pixels, so 2400 of them are set to zero.
    for (std::int64_t y = 20; y < 60; ++y)
        for (std::int64_t x = 30; x < 90; ++x)
            for (int c = 0; c < 3; ++c) picture.pixels[static_cast<std::size_t>(picture.index(x, y) + c)] = 0;
    // The contrast stretch subtracts a black level below the sky, so empty pixels stay black.
    const Recipe recipe = recipeFor(StretchMode::contrast, StarCase::none);
    const StretchSolution solution = statisticsFor(recipe, false).solution(recipe);
    PreviewRenderDescription description(solution, 0, true);
    const MetalPreviewRenderer::Input input = renderer().upload(picture);
    const MetalPreviewRenderer::Frame plain = renderer().render(input, nullptr, description, false);
    // The one change between the two renders, so a difference between them comes from the
    // painting.
    description.setPaintsBlackClipping(true);
    const MetalPreviewRenderer::Frame painted = renderer().render(input, nullptr, description, false);
    // 2400 of 60,000 is a share of 0.04. It is a lower limit because other dark pixels may be
    // clipped too.
    EXPECT_GE(plain.clippedBlack, 2400.0 / (width * height));
    // Counting has to use the colours from before the painting; the blue marks are no longer black
    // and would empty the count.
    EXPECT_EQ(painted.clippedBlack, plain.clippedBlack);
    EXPECT_EQ(plain.image.pixel(50, 40), qRgb(0, 0, 0));
    // A point inside the block is painted blue, while the point checked next lies outside it and
    // must keep its colour.
    EXPECT_EQ(painted.image.pixel(50, 40), qRgb(0, 0, 255));
    EXPECT_EQ(painted.image.pixel(200, 150), plain.image.pixel(200, 150));
}

TEST(MetalPreviewRenderer, StarStretchWithoutMatchingStarsFailsAndTheNextRenderWorks) {
    const Recipe recipe = recipeFor(StretchMode::ghs, StarCase::layer);
    const PreviewRenderDescription description(recipe, statisticsFor(recipe, true), true, 0);
    Uploaded& u = uploaded();
    const MetalPreviewRenderer::Input small = renderer().upload(ImageBuffer(10, 10));
    // Covers a missing star layer and one of the wrong size. The cast gives both list entries the
    // same pointer type, without which the loop would not compile.
    for (const MetalPreviewRenderer::Input* stars : {static_cast<const MetalPreviewRenderer::Input*>(nullptr), &small}) {
        try {
            (void)renderer().render(u.starless, stars, description, false);
            ADD_FAILURE() << "a mismatched star layer was rendered";
        } catch (const MetalPreviewRenderer::Failure& failure) {
            EXPECT_EQ(failure.kind(), MetalPreviewRenderer::Failure::Kind::layerMismatch);
        }
    }
    PreviewRenderDescription broken = description;
    // Cuts the lookup tables short in a copy, so the original description stays usable for the
    // render that follows.
    broken.base.tables.resize(10);
    EXPECT_THROW((void)renderer().render(u.starless, &u.stars, broken, false), MetalPreviewRenderer::Failure);
    // The earlier failures must not leave the shared renderer in a state that spoils a correct
    // call.
    const MetalPreviewRenderer::Frame frame = renderer().render(u.starless, &u.stars, description, false);
    EXPECT_EQ(frame.image.width(), width);
    // A star input without a star stretch is allowed.
    const PreviewRenderDescription none(recipe, statisticsFor(recipe, false), false, 0);
    // The description asks for no star layer, so the stars passed along must not cause a mismatch.
    EXPECT_NO_THROW((void)renderer().render(u.master, &u.stars, none, false));
}

// Without OpenGL the renderer refuses to start at once, and the CPU path renders
// the picture. Run in child processes, since the platform is chosen at start-up.
TEST(MetalPreviewRendererWithoutOpenGL, FailsWithNoDeviceAndTheCpuRenders) {
    // In the child process this branch does the real checks and returns; the parent skips it and
    // starts the children.
    if (qEnvironmentVariableIsSet("VELNOR_NO_GL_CHILD")) {
        const auto started = std::chrono::steady_clock::now();
        try {
            MetalPreviewRenderer::prepareSurface();
            MetalPreviewRenderer made;
            ADD_FAILURE() << "a renderer started without OpenGL";
        } catch (const MetalPreviewRenderer::Failure& failure) {
            EXPECT_EQ(failure.kind(), MetalPreviewRenderer::Failure::Kind::noDevice);
        }
        // Refusing has to be quick, as the CPU picture can only follow once the renderer has given
        // up.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        const Recipe recipe = recipeFor(StretchMode::ghs, StarCase::none);
        const CpuPicture cpu = cpuPicture(recipe, statisticsFor(recipe, false), false);
        EXPECT_EQ(cpu.display.width, width);
        return;
    }
    // Limits the child to this one test, so it does not run the suite again.
    const QStringList arguments{"--gtest_filter=MetalPreviewRendererWithoutOpenGL.*"};
    struct Setting {
        const char* platform;
        bool keepDisplay;
    };
    // Two ways of having no OpenGL: a display whose integration is switched off, and no display at
    // all.
    for (const Setting setting : {Setting{"xcb", true}, Setting{"offscreen", false}}) {
        SCOPED_TRACE(setting.platform);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sends the child into the branch above. Without it each child would start children of its
        // own without end.
        environment.insert("VELNOR_NO_GL_CHILD", "1");
        environment.insert("QT_QPA_PLATFORM", setting.platform);
        // Tells Qt's xcb platform to load no OpenGL integration, although the display may offer
        // one.
        environment.insert("QT_XCB_GL_INTEGRATION", "none");
        if (!setting.keepDisplay) environment.remove("DISPLAY");
        QProcess child;
        child.setProcessEnvironment(environment);
        // Joins both output streams, so a failed check below prints the child's complete output.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), arguments);
        ASSERT_TRUE(child.waitForFinished(120000));
        // Checked before the exit code, which means nothing after a crash.
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    }
}
