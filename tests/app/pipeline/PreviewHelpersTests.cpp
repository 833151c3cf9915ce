/*
 * Checks the static helpers that turn a master picture into preview data: reduction factor and
 * reduced layers, clipping shares and histogram, a quick small picture, a cut-out and the final
 * QImage. They are called directly on hand-made values, so no controller is built and the tests
 * share no state. Flat pixel lists hold red, green and blue in turn, row by row.
 */
#include <gtest/gtest.h>

#include <QColorSpace>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "app/pipeline/PipelineController.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

using Controller = PipelineController;

// Returns the first bin with exactly this height, or -1. Heights are divided by the tallest bin,
// so the default 1 finds the bin of a channel whose pixels all fall together.
std::int64_t binOf(const Controller::Histogram& histogram, int channel, float height = 1.0f) {
    const auto& bins = histogram.channels[static_cast<std::size_t>(channel)];
    for (std::size_t i = 0; i < bins.size(); ++i)
        if (bins[i] == height) return static_cast<std::int64_t>(i);
    return -1;
}

}  // namespace

TEST(ProxyStatistics, ClippingThresholdsFollowSixteenBitLevels) {
    struct Case {
        float r, g, b;
        bool black, white;
    };
    // Values round to levels 0 to 65535: 7.6e-6 × 65535 = 0.498 becomes 0, 7.7e-6 gives 0.505 and
    // becomes 1. At the top, 0.99999237 lands just above 65534.5 and becomes 65535, while 0.99999
    // gives 65534.3. Black needs all three channels at 0, white just one at the top. NaN counts as
    // 0.
    const Case cases[] = {
        {0, 0, 7.6e-6f, true, false},
        {0, 0, 7.7e-6f, false, false},
        {0.2f, 0.99999237f, 0.3f, false, true},
        {0.2f, 0.99999f, 0.3f, false, false},
        {std::nanf(""), 0, 0, true, false},
        {0, std::numeric_limits<float>::infinity(), 0, false, true},
    };
    for (const auto& c : cases) {
        const auto stats = Controller::proxyStatistics({c.r, c.g, c.b});
        EXPECT_EQ(stats.black, c.black ? 1.0 : 0.0) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(stats.white, c.white ? 1.0 : 0.0) << c.r << " " << c.g << " " << c.b;
    }
}

TEST(ProxyStatistics, ValuesFallIntoTheirBinsAndEveryChannelCountsEachPixel) {
    const float inf = std::numeric_limits<float>::infinity();
    // One pixel per row: red holds the probed value, green and blue stay 0.
    const std::vector<std::pair<float, std::int64_t>> probes = {
        {1.0f, 127}, {0.5f, 64}, {-0.3f, 0}, {std::nanf(""), 0}, {inf, 127}, {-inf, 0}, {0.999f, 127}, {0.25f, 32}};
    // The bin is the value × 128, rounded down and held within 0 to 127: 0.999 gives 127.9 and so
    // 127, and 1.0 would give 128 but stays in the last bin. NaN goes to bin 0.
    for (const auto& [value, bin] : probes) {
        const auto stats = Controller::proxyStatistics({value, 0, 0});
        EXPECT_EQ(binOf(stats.histogram, 0), bin) << value;
    }
    std::vector<float> all;
    for (const auto& probe : probes) all.insert(all.end(), {probe.first, 0.4f, std::nanf("")});
    const auto stats = Controller::proxyStatistics(all);
    ASSERT_EQ(stats.histogram.channels.size(), 3u);
    // The tallest bin (green, all 8 pixels at 0.4) scales every height.
    for (int c = 0; c < 3; ++c) {
        const auto& bins = stats.histogram.channels[static_cast<std::size_t>(c)];
        ASSERT_EQ(bins.size(), 128u);
        // Heights are counts over 8, so they add up to 1 only if no pixel is lost, NaN and
        // infinities included. Red has 3/8 in bin 0, 3/8 in bin 127 and 1/8 each in bins 32 and
        // 64.
        EXPECT_FLOAT_EQ(std::accumulate(bins.begin(), bins.end(), 0.0f) * 8.0f, 8.0f) << c;
    }
    EXPECT_EQ(binOf(stats.histogram, 1), 51);
}

TEST(ProxyStatistics, ALargePictureCountsEveryPixelOnce) {
    // Far more pixels than one counting run takes: pixel p has red in bin
    // p % 128 (0 for every 256th pixel, which is then black unless blue is
    // set), green 0 and blue 1 for every tenth pixel (white). The sums must
    // not depend on how the runs were shared out.
    constexpr std::int64_t pixels = 128 * 1000 + 77;
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(pixels * 3));
    std::int64_t black = 0, white = 0;
    for (std::int64_t p = 0; p < pixels; ++p) {
        // The extra 0.001 is 0.128 of a bin. It keeps red clear of the bin's lower edge and keeps
        // pixels such as p = 128 from counting as black.
        const float red = static_cast<float>(p % 128) / 128.0f + 0.001f;
        const float blue = p % 10 == 0 ? 1.0f : 0.0f;
        values.insert(values.end(), {p % 256 == 0 ? 0.0f : red, 0.0f, blue});
        // Pixel 0 and each 1280th after it have red 0 but blue 1, so they are white and not black.
        if (p % 256 == 0 && blue == 0.0f) ++black;
        if (blue == 1.0f) ++white;
    }
    const auto stats = Controller::proxyStatistics(values);
    EXPECT_EQ(stats.black, static_cast<double>(black) / static_cast<double>(pixels));
    EXPECT_EQ(stats.white, static_cast<double>(white) / static_cast<double>(pixels));
    ASSERT_EQ(stats.histogram.channels.size(), 3u);
    // Green holds every pixel in bin 0: the tallest bin, so heights are shares of all pixels.
    const auto share = [&](std::int64_t count) {
        return static_cast<float>(count) / static_cast<float>(pixels);
    };
    EXPECT_EQ(stats.histogram.channels[1][0], 1.0f);
    EXPECT_EQ(stats.histogram.channels[2][127], share((pixels + 9) / 10));
    EXPECT_EQ(stats.histogram.channels[2][0], share(pixels - (pixels + 9) / 10));
    // Red: 1001 pixels in bins 0 ... 76 and 1000 above (the zeroed pixels all lie in bin 0 anyway).
    EXPECT_EQ(stats.histogram.channels[0][0], share(1001));
    EXPECT_EQ(stats.histogram.channels[0][1], share(1001));
    EXPECT_EQ(stats.histogram.channels[0][76], share(1001));
    // 128077 = 1000 × 128 + 77, so the last, partial round of red values ends at bin 76.
    EXPECT_EQ(stats.histogram.channels[0][77], share(1000));
    EXPECT_EQ(stats.histogram.channels[0][127], share(1000));
    float redTotal = 0;
    for (float height : stats.histogram.channels[0]) redTotal += height;
    EXPECT_NEAR(redTotal, 1.0f, 1e-4f);
}

// Two floats make no whole pixel, so there is no count to divide by: the shares stay 0 and the
// histogram has no channels, rather than three flat ones.
TEST(ProxyStatistics, FewerThanThreeValuesMeasureNothing) {
    const auto stats = Controller::proxyStatistics({0.5f, 0.5f});
    EXPECT_EQ(stats.black, 0);
    EXPECT_EQ(stats.white, 0);
    EXPECT_EQ(stats.histogram, Controller::Histogram::empty());
    EXPECT_TRUE(stats.histogram.channels.empty());
}

// One divisor for all channels keeps their heights comparable: the 8 turns 2 into 0.25 and 1 into
// 0.125. Counts that are all 0 must stay 0, where a plain division would give NaN.
TEST(Histogram, HeightsAreScaledByTheTallestBinOfAllChannels) {
    EXPECT_EQ(Controller::Histogram({{0, 1}, {1, 0}, {0, 0}}).channels,
              (std::vector<std::vector<float>>{{0, 1}, {1, 0}, {0, 0}}));
    EXPECT_EQ(Controller::Histogram({{0, 0}, {0, 0}, {0, 0}}).channels,
              (std::vector<std::vector<float>>{{0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(Controller::Histogram({{2, 4}, {1, 0}, {0, 8}}).channels,
              (std::vector<std::vector<float>>{{0.25f, 0.5f}, {0.125f, 0}, {0, 1}}));
    EXPECT_TRUE(Controller::Histogram(std::vector<std::vector<std::int64_t>>{}).channels.empty());
}

TEST(MakeProxy, FactorFollowsTheViewport) {
    struct Case {
        std::int64_t width, height;
        std::optional<std::int64_t> viewport;
        std::int64_t factor;
    };
    // A 6000 × 4000 master scaled down 100 times keeps the factors (the long edge over the target).
    const Case cases[] = {{6000, 40, std::nullopt, 3}, {6000, 40, 1000, 6},  {6000, 40, 3008, 2},
                          {6000, 40, 5000, 2},         {1000, 800, std::nullopt, 1}, {1000, 800, 300, 1},
                          {10000, 1, std::nullopt, 1}};
    // A master 1000 pixels wide keeps factor 1 even for a viewport of 300, and 6000 pixels in a
    // viewport of 5000 still expect 2. A single row cannot shrink, as 1 / 2 leaves 0 rows, so
    // 10000 × 1 keeps 1.
    for (const auto& c : cases) {
        const PostStackPipeline::Layers layers(ImageBuffer(c.width, c.height), ImageBuffer(c.width, c.height),
                                               ImageBuffer(c.width, c.height));
        const auto proxy = Controller::makeProxy(layers, c.viewport);
        EXPECT_EQ(proxy.factor, c.factor) << c.width << "x" << c.height;
        // Whole-number division: 40 rows at factor 3 give 13, and the row left over gets no pixel
        // of its own.
        EXPECT_EQ(proxy.base->width, c.width / c.factor);
        ASSERT_TRUE(proxy.stars);
        EXPECT_EQ(proxy.stars->height, c.height / c.factor);
    }
}

TEST(MakeProxy, ReducesByBlockMeansAndCarriesNoStarLayerWhenThereIsNone) {
    ImageBuffer base(4, 2);
    for (std::size_t i = 0; i < base.pixels.size(); ++i) base.pixels[i] = static_cast<float>(i % 6);
    const PostStackPipeline::Layers layers(base, std::nullopt, base);
    const auto proxy = Controller::makeProxy(layers, std::optional<std::int64_t>(1));
    EXPECT_EQ(proxy.factor, 1);
    EXPECT_FALSE(proxy.stars);
    // An empty master still yields a base that can be read, 0 pixels wide.
    const auto empty = Controller::makeProxy(PostStackPipeline::Layers(ImageBuffer(), std::nullopt, ImageBuffer()),
                                             std::nullopt);
    EXPECT_EQ(empty.factor, 1);
    EXPECT_EQ(empty.base->width, 0);
}

// proxyFactor takes only the sizes, so the full master is covered without allocating its 24
// million pixels. A viewport wider than the master still expects 2.
TEST(MakeProxy, SixThousandByFourThousandFactorsOnTheWholeMaster) {
    for (const auto& [viewport, factor] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
             {std::nullopt, 3}, {1000, 6}, {3008, 2}, {9000, 2}})
        EXPECT_EQ(Controller::proxyFactor(6000, 4000, viewport), factor);
}

TEST(QuickPreview, TheLongEdgeIsAtMost1024AndADarkMasterGivesNone) {
    ImageBuffer master(2100, 300);
    for (std::int64_t y = 0; y < master.height; ++y)
        for (std::int64_t x = 0; x < master.width; ++x)
            for (int c = 0; c < 3; ++c)
                master.pixels[master.index(x, y) + c] = 0.05f + 0.0001f * static_cast<float>((x * 7 + y * 13) % 97);
    // 2100 / 1024 = 2.05 is rounded up to 3, which gives 700 × 100; a factor of 2 would leave
    // 1050, over the limit.
    const auto picture = Controller::quickPreview(master, DisplayColorSpace::sRGB);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 700);
    EXPECT_EQ(picture->height(), 100);
    EXPECT_EQ(picture->format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(picture->colorSpace(), QColorSpace(QColorSpace::SRgb));

    EXPECT_FALSE(Controller::quickPreview(ImageBuffer(300, 200), DisplayColorSpace::sRGB));
    EXPECT_FALSE(Controller::quickPreview(ImageBuffer(), DisplayColorSpace::sRGB));
    // 3000 / 1024 rounds up to 3, and 2 rows hold no block of 3, so no picture results although
    // the pixels are not dark.
    ImageBuffer thin(3000, 2);
    for (auto& v : thin.pixels) v = 0.3f;
    EXPECT_FALSE(Controller::quickPreview(thin, DisplayColorSpace::sRGB));
}

TEST(CropPixels, CutsTheRectangleAndRefusesOneOutsideThePicture) {
    // A 4 × 3 picture whose values name their pixel: 10 × y + x.
    std::vector<float> values;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(10 * y + x));
    // Pixel (x, y) starts at (y × 4 + x) × 3, so the cut takes 11 and 12, then 21 and 22.
    const auto cut = Controller::cropPixels(values, 4, PixelRect{1, 1, 2, 2});
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, (std::vector<float>{11, 11, 11, 12, 12, 12, 21, 21, 21, 22, 22, 22}));
    EXPECT_EQ(Controller::cropPixels(values, 4, PixelRect{0, 0, 4, 3})->size(), values.size());
    // In turn: past the right edge (3 + 2 > 4), past the bottom (2 + 2 > 3), a negative start, no
    // width, a negative height.
    for (const PixelRect& outside : {PixelRect{3, 0, 2, 1}, PixelRect{0, 2, 1, 2}, PixelRect{-1, 0, 1, 1},
                                     PixelRect{0, 0, 0, 1}, PixelRect{0, 0, 1, -1}})
        EXPECT_FALSE(Controller::cropPixels(values, 4, outside)) << outside.x << "," << outside.y;
    // The height is not passed in and has to follow from the number of values, 36 / (4 × 3) = 3,
    // so a width of 0 would divide by zero.
    EXPECT_FALSE(Controller::cropPixels(values, 0, PixelRect{0, 0, 1, 1}));
}

TEST(Picture, SharesTheDisplayBytesAsPremultipliedArgb) {
    const auto display = DisplayImage::displayImage(std::vector<float>{1, 0, 0, 0, 0.5f, 1}, 2, 1, DisplayColorSpace::sRGB,
                                                    Parallelism::single);
    const QImage image = Controller::picture(display);
    ASSERT_EQ(image.width(), 2);
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    // 0.5 × 255 = 127.5 rounds up to 128, and qRgb sets alpha 255, so the pixel must be opaque
    // too.
    EXPECT_EQ(image.pixel(1, 0), qRgb(0, 128, 255));
}
